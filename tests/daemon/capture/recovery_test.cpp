// test-tsan: yes
#include "daemon/capture/devices.hpp"
#include "daemon/capture/recovery.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "capture_fakes.hpp"
#include "support/wait.hpp"

namespace murvex::daemon::capture::recovery {
namespace {

using testkit::capture::ChildScript;
using testkit::capture::FakeChild;
using testkit::capture::Recorders;
using platform::log::Level;
using platform::runloop::ManualClock;

// The build fails if the retarget budget moves away from 4.0 seconds.
static_assert(RETARGET_READY_BUDGET_SEC == 4.0, "the device switch waits twice the slow-open threshold");

// A timed wait that never succeeds on its own: it records each slice and
// moves the manual clock by it, and can set the abort flag at a chosen slice.
struct SlicedWait {
    // Each slice moves this manual clock, so wait_abortable sees time pass without any real
    // sleeping.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::vector<double> slices;
    int succeed_on = 0;   // 1-based slice that reports success; 0: never
    int abort_on = 0;     // 1-based slice during which abort is set; 0: never
    Event* abort = nullptr;
    // Each slice is recorded first, then the abort may be set, then the clock advances, and only
    // then is success reported. An abort set during slice n is therefore seen after that slice
    // returns.
    bool operator()(double t) {
        slices.push_back(t);
        if (abort_on == static_cast<int>(slices.size()) && abort) abort->set();
        clock->advance(platform::runloop::seconds(t));
        return succeed_on == static_cast<int>(slices.size());
    }
};

// With an abort event, the wait runs in slices of 0.01 s. A budget of 0.025 therefore gives 0.01,
// 0.01 and a final 0.005. Without an abort event, it is one wait for the whole budget. A zero
// budget with abort waits not at all; without abort, it makes one wait of 0.0.
TEST(WaitAbortable, SlicesAbortsAndBudgets) {
    struct Case {
        const char* name;
        double budget;
        bool with_abort;
        bool abort_at_entry;
        int abort_on;
        int succeed_on;
        bool expected;
        std::vector<double> slices;
    };
    const std::vector<Case> cases = {
        {"abort already set: no wait at all", 1.0, true, true, 0, 0, false, {}},
        {"abort during the third slice", 1.0, true, false, 3, 0, false, {0.01, 0.01, 0.01}},
        {"success in the first slice", 1.0, true, false, 0, 1, true, {0.01}},
        {"budget runs out, last slice shorter", 0.025, true, false, 0, 0, false, {0.01, 0.01, 0.005}},
        {"no abort: one unsliced wait, false", 4.0, false, false, 0, 0, false, {4.0}},
        {"no abort: one unsliced wait, true", 4.0, false, false, 0, 1, true, {4.0}},
        {"zero budget with abort: no wait", 0.0, true, false, 0, 0, false, {}},
        {"zero budget without abort: one wait", 0.0, false, false, 0, 1, true, {0.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Event abort;
        if (c.abort_at_entry) abort.set();
        SlicedWait wait;
        wait.abort = &abort;
        wait.abort_on = c.abort_on;
        wait.succeed_on = c.succeed_on;
        const auto start = seconds_of(*wait.clock);
        const bool result =
            wait_abortable(std::ref(wait), c.budget, c.with_abort ? &abort : nullptr, *wait.clock);
        EXPECT_EQ(result, c.expected);
        ASSERT_EQ(wait.slices.size(), c.slices.size());
        for (std::size_t i = 0; i < c.slices.size(); ++i) EXPECT_NEAR(wait.slices[i], c.slices[i], 1e-9);
        // No wait starts after the deadline.
        if (c.with_abort) {
            // With an abort event, the slices together never go past the budget.
            EXPECT_LE(seconds_of(*wait.clock) - start, c.budget + 1e-9);
        }
    }
}

// On the real clock, an abort set after 30 ms ends a 5 s wait well within 500 ms, because slices
// are short.
TEST(WaitAbortable, RealAbortIsNoticedWithinASlice) {
    Event never, abort;
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // stands in for a key release
        abort.set();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_abortable([&](double t) { return never.wait(t); }, 5.0, &abort));
    const auto waited = std::chrono::steady_clock::now() - start;
    releaser.join();
    EXPECT_LT(waited, std::chrono::milliseconds(500));
}

// A set event makes first_frame_healthy true at once. A silent one waits close to the start
// deadline, then returns false. An abort that is already set ends the wait within 100 ms.
TEST(SupervisorClock, StartAndStopVerdicts) {
    SupervisorClock clock;
    EXPECT_EQ(clock.start_deadline(), START_DEADLINE_SEC);
    EXPECT_EQ(clock.stop_budget(), STOP_BUDGET_SEC);

    Event first_frame;
    first_frame.set();
    EXPECT_TRUE(clock.first_frame_healthy(first_frame));

    Event silent;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.first_frame_healthy(silent));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));

    Event abort;
    abort.set();
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.first_frame_healthy(silent, &abort));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    // A stop that completes too late (0.6 s against a 0.5 s budget) fails.
    Event stopped;
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the slow clean stop under test
        stopped.set();
    });
    start = std::chrono::steady_clock::now();
    // stopped_clean gives up near its budget and returns false before the event is set at 600 ms.
    EXPECT_FALSE(clock.stopped_clean(stopped));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(490));
    EXPECT_LT(waited, std::chrono::milliseconds(600));
    stopper.join();
    // By now the event is already set, so the check passes at once.
    EXPECT_TRUE(clock.stopped_clean(stopped));
}

// The 2.0 s start deadline is measured on the manual clock. Steps of 0.5 s end the wait after
// about four advances, while real time alone never does.
TEST(SupervisorClock, ManualTimeSourceDrivesTheDeadline) {
    auto manual = std::make_shared<ManualClock>();
    SupervisorClock clock(2.0, STOP_BUDGET_SEC, manual);
    Event silent;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_FALSE(clock.first_frame_healthy(silent));
        done = true;
    });
    // Real time alone never ends the wait; moving the manual clock does.
    EXPECT_FALSE(testkit::wait_until([&] { return done.load(); }, std::chrono::milliseconds(100)));
    while (!done) {
        manual->advance(platform::runloop::seconds(0.5));
        testkit::wait_until([&] { return done.load(); }, std::chrono::milliseconds(5));
    }
    waiter.join();
}

// FALL_TO_DEFAULT results only when a pinned uid is missing from a readable list, even an empty
// one. Everything else is CONTENTION, including an unreadable list.
TEST(ClassifyOpenError, NamesTheAbandon) {
    using List = std::optional<std::vector<std::string>>;
    struct Case {
        std::optional<std::string> selected;
        List available;
        std::optional<std::string> def;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, List{{"a", "b"}}, "a", CONTENTION},
        {std::nullopt, List{std::vector<std::string>{}}, std::nullopt, CONTENTION},
        {"b", List{{"a", "b"}}, "a", CONTENTION},
        {"a", List{{"a", "b"}}, "a", CONTENTION},  // present and the default
        {"gone", List{{"a", "b"}}, "a", FALL_TO_DEFAULT},
        {"gone", List{std::vector<std::string>{}}, std::nullopt, FALL_TO_DEFAULT},
        {"a", std::nullopt, std::nullopt, CONTENTION},  // no enumeration: cause unknown
    };
    for (const auto& c : cases) EXPECT_EQ(classify_open_error(c.selected, c.available, c.def), c.expected);
}

class RoutingTest : public ::testing::Test {
protected:
    Recorders rec;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Every child shares the fixture's manual clock and is warmed before its open status is
    // routed.
    std::shared_ptr<FakeChild> child(ChildScript script) {
        auto c = std::make_shared<FakeChild>(1, std::move(script), clock);
        c->warm();
        return c;
    }
};

TEST_F(RoutingTest, MissingReportTimesOut) {
    ChildScript s;
    s.open = ChildScript::Open::Never;
    // With no open status ever reported, one ERROR line is logged and no fault is recorded.
    route_open_status(*child(s), false, 0.0);
    auto lines = rec.logs->starting("capture child open timed out (no open status reported)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Level::ERROR);
    EXPECT_TRUE(rec.faults->calls().empty());
}

TEST_F(RoutingTest, OpenErrorIsOneLineAndOneWedge) {
    ChildScript s;
    s.open = ChildScript::Open::Error;
    // An open error gives one ERROR line and one warning-level open_error wedge with respawn count
    // 0. The 40.0 latency and the exception text come from the script's error outcome. No device
    // or using line follows.
    route_open_status(*child(s), true, 1.0);
    auto lines = rec.logs->starting("capture child open");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "capture child open_error latency_ms=40.0");
    EXPECT_EQ(lines[0].level, Level::ERROR);
    auto wedges = rec.faults->named("wedge", "open_error");
    ASSERT_EQ(wedges.size(), 1u);
    EXPECT_EQ(wedges[0].respawn_count, 0);
    EXPECT_EQ(wedges[0].level, "warning");
    EXPECT_EQ(wedges[0].data, (nlohmann::json{{"exc", "OSError('busy')"}, {"latency_ms", 40.0}}));
    EXPECT_TRUE(rec.logs->starting("capture child device").empty());
    EXPECT_TRUE(rec.logs->starting("capture child using").empty());
}

// A latency above 2000.0 ms counts as slow, so 2000.0 does not and 2000.1 does. `felt` raises the
// slow line from INFO to WARNING and the breadcrumb from info to warning. A missing latency prints
// None and never counts as slow. Each slow open adds one tag and one breadcrumb.
TEST_F(RoutingTest, SlowOpenThresholdAndFeltLevels) {
    struct Case {
        std::optional<double> latency;
        bool felt;
        bool slow;
        Level level;
        const char* ready_line;
    };
    const std::vector<Case> cases = {
        {2000.0, false, false, Level::INFO, "capture child open_ready latency_ms=2000.0"},
        {2000.1, false, true, Level::INFO, "capture child open_ready latency_ms=2000.1"},
        {2000.1, true, true, Level::WARNING, "capture child open_ready latency_ms=2000.1"},
        {std::nullopt, true, false, Level::INFO, "capture child open_ready latency_ms=None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ready_line);
        // Each case uses its own Recorders, so the counts below cover only this case.
        Recorders local;
        ChildScript s;
        s.open_ms = c.latency;
        route_open_status(*child(s), c.felt, 1.0);
        auto ready = local.logs->starting("capture child open_ready");
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_EQ(ready[0].message, c.ready_line);
        auto slow = local.logs->starting("capture child slow open");
        auto tags = local.faults->named("tag", "capture.first_open_ms");
        auto crumbs = local.faults->named("breadcrumb", "slow open");
        if (!c.slow) {
            EXPECT_TRUE(slow.empty());
            EXPECT_TRUE(tags.empty());
            EXPECT_TRUE(crumbs.empty());
            continue;
        }
        ASSERT_EQ(slow.size(), 1u);
        EXPECT_EQ(slow[0].level, c.level);
        EXPECT_EQ(slow[0].message,
                  std::string("capture child slow open latency_ms=2000.1 felt=") + (c.felt ? "True" : "False"));
        ASSERT_EQ(tags.size(), 1u);
        ASSERT_EQ(crumbs.size(), 1u);
        EXPECT_EQ(crumbs[0].level, c.felt ? "warning" : "info");
        EXPECT_EQ(crumbs[0].data, (nlohmann::json{{"first_open_ms", 2000.1}, {"felt", c.felt}}));
    }
}

// The returned diagnosis holds the mode, child cycle and attempts. Setting attempts to 99
// afterwards leaves the breadcrumb's 2 untouched. No give-up wedge is written.
TEST(StartDiagnosis, RespawnNoteIsABreadcrumbWithItsOwnCopy) {
    Recorders rec;
    auto diag = note_start_respawn(0.5, 2, 7, "no_first_frame");
    EXPECT_EQ(diag, (StartDiag{{"mode", "no_first_frame"}, {"child_cycle", 7}, {"attempts", 2}}));
    diag["attempts"] = 99;
    auto crumbs = rec.faults->named("breadcrumb", "start respawn");
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].data["attempts"], 2);
    EXPECT_EQ(crumbs[0].level, "info");
    auto lines = rec.logs->starting("start unhealthy");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "start unhealthy: no first frame in 0.5s, respawn attempt 2 child_cycle=7 mode=no_first_frame");
    EXPECT_EQ(lines[0].level, Level::INFO);
    EXPECT_TRUE(rec.faults->named("wedge", "start_giveup").empty());
}

// When the stored epoch (4) is not the current one (5), its fields print as None and the detail is
// marked superseded, with attempts taken from the last argument. A current diagnosis supplies its
// own fields, and the child adds its device status. A current but empty diagnosis prints None and
// gives respawn count 0.
TEST(StartDiagnosis, GiveUpUsesOnlyItsOwnCyclesDiagnosis) {
    auto manual = std::make_shared<ManualClock>();
    auto child = std::make_shared<FakeChild>(1, ChildScript{}, manual);
    child->warm();
    const StartDiag stored{{"mode", "open_not_ready"}, {"child_cycle", 3}, {"attempts", 4}};
    struct Case {
        const char* name;
        StoredDiag diag;
        bool with_child;
        const char* line;
        int respawn_count;
        nlohmann::json detail;
    };
    const std::vector<Case> cases = {
        {"superseded diagnosis",
         {4, stored},
         false,
         "record_start cycle=5 no first frame (start unhealthy) mode=None child_cycle=None attempts=4",
         4,
         {{"attempts", 4}, {"diag_superseded", true}, {"epoch", 5}}},
        {"current diagnosis with a child",
         {5, stored},
         true,
         "record_start cycle=5 no first frame (start unhealthy) mode=open_not_ready child_cycle=3 attempts=4",
         4,
         {{"mode", "open_not_ready"},
          {"child_cycle", 3},
          {"attempts", 4},
          {"epoch", 5},
          {"device_uid", "mic-a"},
          {"device_requested", nullptr},
          {"device_fell_back", false},
          {"available_uid_count", 2},
          {"open_error", false}}},
        {"current but empty diagnosis",
         {5, StartDiag::object()},
         false,
         "record_start cycle=5 no first frame (start unhealthy) mode=None child_cycle=None attempts=None",
         0,
         {{"epoch", 5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorders rec;
        note_start_giveup(5, c.diag, c.with_child ? child.get() : nullptr, 4);
        auto lines = rec.logs->starting("record_start cycle=5");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.line);
        EXPECT_EQ(lines[0].level, Level::INFO);
        auto wedges = rec.faults->named("wedge", "start_giveup");
        ASSERT_EQ(wedges.size(), 1u);
        EXPECT_EQ(wedges[0].level, "error");
        EXPECT_EQ(wedges[0].respawn_count, c.respawn_count);
        EXPECT_EQ(wedges[0].data, c.detail);
    }
}

// No line is logged when there was no fallback. A fallback with a missing, null or empty available
// list gives the WARNING fell-back line. A requested uid absent from the list gives the INFO
// system-default line. A requested uid that is present gives the WARNING bind-failed line.
TEST(DeviceFallback, LineFollowsTheChildsOwnDeviceSet) {
    struct Case {
        provider::DeviceStatus status;
        std::optional<Level> level;
        const char* prefix;
    };
    const provider::DeviceStatus base = {{"device_uid", "builtin"}, {"device_fell_back", true},
                                         {"device_requested", "usb-mic"}};
    auto with = [&](nlohmann::ordered_json available) {
        auto s = base;
        s["available_uids"] = std::move(available);
        return s;
    };
    // UIDs reach the log only as tags.
    const std::string uids = "requested_uid=" + devices::uid_tag("usb-mic") + " bound_uid=" + devices::uid_tag("builtin");
    const std::string fallback_line = "capture child device fell back opened=system_default " + uids;
    const std::string default_line =
        "capture child using system default: pinned device not connected opened=system_default " + uids;
    ASSERT_EQ(fallback_line.find("usb-mic"), std::string::npos);
    const std::vector<Case> cases = {
        {provider::DeviceStatus::object(), std::nullopt, ""},
        {{{"device_fell_back", false}, {"available_uids", {"a"}}}, std::nullopt, ""},
        {base, Level::WARNING, fallback_line.c_str()},
        {with(nullptr), Level::WARNING, "capture child device fell back"},
        {with(nlohmann::ordered_json::array()), Level::WARNING, "capture child device fell back"},
        {with({"builtin"}), Level::INFO, default_line.c_str()},
        {with({"builtin", "usb-mic"}), Level::WARNING,
         "capture child device bind failed: requested device is connected but did not resolve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status.dump());
        Recorders rec;
        log_device_fallback(c.status);
        auto lines = rec.logs->starting("capture child");
        if (!c.level) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, *c.level);
        // rfind(prefix, 0) == 0 checks that the message starts with the expected text.
        EXPECT_EQ(lines[0].message.rfind(c.prefix, 0), 0u) << lines[0].message;
    }
}

}  // namespace
}  // namespace murvex::daemon::capture::recovery
