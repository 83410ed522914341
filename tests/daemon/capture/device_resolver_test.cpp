// test-tsan: yes
// The device resolver: seeding, switching, the recording deferral, the
// unbindable memo and the debounce, on a scripted supervisor; then wired into
// the real supervisor over fake children.
#include "daemon/capture/device_resolver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture_fakes.hpp"
#include "daemon/capture/device_events.hpp"
#include "daemon/capture/devices.hpp"
#include "daemon/log_capture.hpp"
#include "data/config.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon::capture::device_resolver {
namespace {

using namespace std::chrono_literals;
using testkit::capture::ChildScript;
using testkit::capture::FakeChild;
using Json = nlohmann::ordered_json;

// Writes a config holding only input_device_uid. A null value means no pin, and the fixture starts
// every test that way.
void write_pin(const Json& pin) {
    const auto path = data::config::CONFIG_PATH();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << Json{{"input_device_uid", pin}}.dump();
}

// A nullopt list marks an unreadable enumeration, and a nullopt default means there is no default
// device.
Json payload(std::optional<std::vector<std::string>> available, std::optional<std::string> default_uid) {
    return devices::to_json({std::move(available), std::move(default_uid)});
}

// Builds the status a child reports at open: the uid it bound, whether it fell back from the
// requested uid, and the list it saw.
Json report(Json device_uid, bool fell_back, Json requested, Json available) {
    return {{"device_uid", device_uid}, {"device_fell_back", fell_back}, {"device_requested", requested},
            {"available_uids", available}};
}

// The supervisor's side, scripted: the current child, the recording and
// shut-down flags, and what each retarget does.
class ScriptedSupervisor : public Supervisor {
public:
    explicit ScriptedSupervisor(std::shared_ptr<platform::runloop::ManualClock> clock) : clock_(std::move(clock)) {}

    ChildPtr current_child() override {
        std::lock_guard lock(mu_);
        return child_;
    }
    bool recording() override { return recording_; }
    bool shutting_down() override { return shutting_down_; }
    // Every call records its reason first, so refused and throwing retargets are counted too. With
    // swap_ false it reports a refusal and keeps the current child.
    bool retarget(const std::string& reason) override {
        Json next;
        {
            std::lock_guard lock(mu_);
            reasons_.push_back(reason);
            if (retarget_throws_) throw std::runtime_error("spawn refused");
            if (!swap_) return false;
            next = fresh_report_;
        }
        // As the supervisor does: make the fresh child current and re-baseline
        // the resolver from its report under the swap lock.
        auto fresh = make_child(next);
        std::lock_guard lock(mu_);
        child_ = fresh;
        // reset_target runs while mu_ is held, so another thread sees the new child and the
        // re-baselined target change together. resolver must already be set by make.
        resolver->reset_target(fresh->device_status());
        return true;
    }

    // Children get ids 1, 2, … in creation order and are warmed before they are returned.
    std::shared_ptr<FakeChild> make_child(const Json& device_report) {
        ChildScript script;
        script.device_status = device_report;
        auto child = std::make_shared<FakeChild>(++made_, script, clock_);
        child->warm();
        return child;
    }
    void set_child(ChildPtr child) {
        std::lock_guard lock(mu_);
        child_ = std::move(child);
    }
    // Sets the report the next swapping retarget's child will give. The defaults are to swap, with
    // an empty report.
    void script_retarget(bool swap, Json fresh_report = Json::object()) {
        std::lock_guard lock(mu_);
        swap_ = swap;
        fresh_report_ = std::move(fresh_report);
    }
    void retarget_throws(bool v) {
        std::lock_guard lock(mu_);
        retarget_throws_ = v;
    }
    std::vector<std::string> reasons() {
        std::lock_guard lock(mu_);
        return reasons_;
    }

    // Tests flip these flags directly between events.
    std::atomic<bool> recording_{false}, shutting_down_{false};
    DeviceResolver* resolver = nullptr;  // owned by the test

private:
    std::shared_ptr<platform::runloop::ManualClock> clock_;
    std::mutex mu_;
    ChildPtr child_;
    bool swap_ = true, retarget_throws_ = false;
    Json fresh_report_ = Json::object();
    std::vector<std::string> reasons_;
    int made_ = 0;
};

class ResolverTest : public ::testing::Test {
protected:
    ResolverTest() {
        device_events::_reset_for_tests();
        // Records every payload the resolver passes on. The registry is reset first, so this is
        // the only observer.
        detach_ = device_events::observe([this](const Json& p) {
            std::lock_guard lock(heard_mu_);
            heard_.push_back(p);
        });
        write_pin(nullptr);
    }
    ~ResolverTest() override {
        // Waits for the worker before resetting, so it no longer calls the observer that captures
        // this fixture.
        if (resolver) wait_idle();
        device_events::_reset_for_tests();
    }

    // A ResolverClock built with 0.0 handles events without the debounce wait that the
    // default-constructed clock uses in the burst test.
    void make(std::shared_ptr<ResolverClock> clock = std::make_shared<ResolverClock>(0.0)) {
        resolver = std::make_shared<DeviceResolver>(sup, std::move(clock));
        sup->resolver = resolver.get();
    }
    // A live child that reported `device_report` at its open.
    std::shared_ptr<FakeChild> live_child(const Json& device_report) {
        auto child = sup->make_child(device_report);
        sup->set_child(child);
        return child;
    }
    // The test fails if the worker is still busy after 10 s.
    void wait_idle() { ASSERT_TRUE(testkit::wait_until([&] { return !resolver->worker_running(); }, 10s)); }
    // One event from the current child, handled to the end.
    void event(const Json& p) {
        resolver->on_event(sup->current_child(), p);
        wait_idle();
    }
    std::vector<Json> heard() {
        std::lock_guard lock(heard_mu_);
        return heard_;
    }
    // Builds a seeded target, where nullopt means bound to no device.
    DeviceResolver::Target target(std::optional<std::string> uid) { return {true, std::move(uid)}; }

    testkit::TempLibrary library;
    testkit::LogCapture logs;
    std::shared_ptr<ScriptedSupervisor> sup =
        std::make_shared<ScriptedSupervisor>(std::make_shared<platform::runloop::ManualClock>());
    std::shared_ptr<DeviceResolver> resolver;

private:
    device_events::Detach detach_;
    std::mutex heard_mu_;
    std::vector<Json> heard_;
};

// The first readable payload only records what the child bound (A), even though its default is B.
// A later change of default with no pin retargets once, with reason device_event. Repeating it
// does nothing because the target now matches. All four payloads reach the observers.
TEST_F(ResolverTest, FirstPayloadOnlySeedsThenDefaultChangesSwitch) {
    make();
    live_child(report("A", false, nullptr, {"A", "B"}));
    event(payload({{"A", "B"}}, "B"));  // differs from the bound A, but only seeds
    EXPECT_EQ(resolver->open_target(), target("A"));
    EXPECT_TRUE(sup->reasons().empty());

    event(payload({{"A", "B"}}, "A"));  // stable: nothing
    EXPECT_TRUE(sup->reasons().empty());

    sup->script_retarget(true, report("B", false, nullptr, {"A", "B"}));
    event(payload({{"A", "B"}}, "B"));  // a new OS default, no pin
    EXPECT_EQ(sup->reasons(), std::vector<std::string>{"device_event"});
    EXPECT_EQ(resolver->open_target(), target("B"));
    event(payload({{"A", "B"}}, "B"));  // idempotent
    EXPECT_EQ(sup->reasons().size(), 1u);
    EXPECT_EQ(heard().size(), 4u);  // every settled payload reached the observers
}

TEST_F(ResolverTest, EffectiveTargetTable) {
    struct Case {
        const char* what;
        Json pin;
        Json bound;  // what the live child reported binding
        Json event;
        bool switches;
    };
    // Example row "pin missing, default moved": pin C is not listed, so the target falls to the
    // default B while A is bound, and the resolver switches. A pin of 42 or "  " counts as no pin.
    const Case cases[] = {
        {"pin listed, equal to the default", "A", "B", payload({{"A", "B"}}, "A"), true},
        {"pin listed, bound already", "A", "A", payload({{"A", "B"}}, "B"), false},
        {"pin missing: the default", "C", "A", payload({{"A", "B"}}, "A"), false},
        {"pin missing, default moved", "C", "A", payload({{"A", "B"}}, "B"), true},
        {"empty list is readable: pin missing", "A", "A", payload(std::vector<std::string>{}, "B"), true},
        {"blank pin is no pin", "  ", "A", payload({{"A"}}, "A"), false},
        {"pin that is not text is no pin", 42, "A", payload({{"A", "B"}}, "B"), true},
        {"bound none, no pin, no default", nullptr, nullptr, payload({{"A"}}, std::nullopt), false},
        {"bound none, a default appears", nullptr, nullptr, payload({{"A"}}, "A"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sup = std::make_shared<ScriptedSupervisor>(std::make_shared<platform::runloop::ManualClock>());
        make();
        write_pin(c.pin);
        live_child(report(c.bound, false, nullptr, {"A", "B"}));
        // The default Z is not listed, which shows that seeding takes the child's reported bind
        // and not the payload.
        event(payload({{"A", "B"}}, "Z"));  // seeds from the child's report
        ASSERT_TRUE(resolver->open_target().seeded);
        event(c.event);
        // The ScriptedSupervisor's defaults swap with an empty report, so each row sees either one
        // retarget or none.
        EXPECT_EQ(sup->reasons().size(), c.switches ? 1u : 0u);
    }
}

TEST_F(ResolverTest, UnseededWhileTheChildHasNotReported) {
    make();
    // An empty status object leaves the resolver unseeded, while a report with a null device_uid
    // seeds it to none.
    live_child(Json::object());  // open not reported yet
    event(payload({{"A"}}, "A"));
    EXPECT_FALSE(resolver->open_target().seeded);
    live_child(report(nullptr, false, nullptr, {"A"}));  // a bind of none is a seed
    event(payload({{"A"}}, std::nullopt));
    EXPECT_EQ(resolver->open_target(), target(std::nullopt));
    event(payload({{"A"}}, std::nullopt));
    EXPECT_TRUE(sup->reasons().empty());
}

TEST_F(ResolverTest, EventsFromAnotherChildAreDropped) {
    make();
    live_child(report("A", false, nullptr, {"A"}));
    auto stranger = sup->make_child(report("B", false, nullptr, {"B"}));
    // A payload from a child that is not current is dropped before seeding and before the
    // observers hear it.
    resolver->on_event(stranger, payload({{"B"}}, "B"));
    wait_idle();
    EXPECT_TRUE(heard().empty());
    EXPECT_FALSE(resolver->open_target().seeded);
}

TEST_F(ResolverTest, UnreadableListNeverMovesOffThePin) {
    make();
    write_pin("A");
    live_child(report("A", false, "A", {"A", "B"}));
    // With pin A bound and listed, a default that moves to B does not switch.
    event(payload({{"A", "B"}}, "B"));
    event(payload(std::nullopt, "B"));  // a passing read failure
    EXPECT_EQ(logs.count("device payload carries no readable enumeration - ignored"), 1u);
    EXPECT_EQ(heard().size(), 2u);  // the observers still hear it
    EXPECT_TRUE(sup->reasons().empty());
    // The replay uses the last readable payload, not the unreadable one.
    resolver->reevaluate();
    wait_idle();
    EXPECT_EQ(heard().back(), payload({{"A", "B"}}, "B"));
    EXPECT_TRUE(sup->reasons().empty());
}

TEST_F(ResolverTest, RecordingDefersTheSwitchToTheRecordEnd) {
    make();
    // Before any payload there is nothing to replay, so the observers hear nothing.
    resolver->reevaluate();  // nothing handled yet: no-op
    wait_idle();
    EXPECT_TRUE(heard().empty());
    live_child(report("A", false, nullptr, {"A", "B"}));
    event(payload({{"A", "B"}}, "A"));
    // While recording, the resolver holds the switch, and a reevaluate after recording ends
    // applies it.
    sup->recording_ = true;
    sup->script_retarget(true, report("B", false, nullptr, {"A", "B"}));
    event(payload({{"A", "B"}}, "B"));
    EXPECT_TRUE(sup->reasons().empty());
    sup->recording_ = false;
    resolver->reevaluate();
    wait_idle();
    EXPECT_EQ(sup->reasons().size(), 1u);
    resolver->reevaluate();  // already switched: never twice
    wait_idle();
    EXPECT_EQ(sup->reasons().size(), 1u);
}

TEST_F(ResolverTest, RefusedSwitchChangesNothingAndIsTriedAgain) {
    make();
    live_child(report("A", false, nullptr, {"A", "B"}));
    event(payload({{"A", "B"}}, "A"));
    // A refused retarget keeps target A and leaves no memo, so the same payload is retried later.
    sup->script_retarget(false);
    event(payload({{"A", "B"}}, "B"));
    EXPECT_EQ(resolver->open_target(), target("A"));
    EXPECT_EQ(resolver->unbindable(), std::nullopt);
    sup->script_retarget(true, report("B", false, nullptr, {"A", "B"}));
    event(payload({{"A", "B"}}, "B"));
    EXPECT_EQ(sup->reasons().size(), 2u);
    EXPECT_EQ(resolver->open_target(), target("B"));
}

TEST_F(ResolverTest, ShuttingDownRecordsButNeverSwitches) {
    make();
    live_child(report("A", false, nullptr, {"A", "B"}));
    event(payload({{"A", "B"}}, "A"));
    sup->shutting_down_ = true;
    event(payload({{"A", "B"}}, "B"));
    EXPECT_TRUE(sup->reasons().empty());
    EXPECT_EQ(heard().size(), 2u);
}

TEST_F(ResolverTest, UnbindablePinIsRememberedPerDeviceSet) {
    make();
    write_pin("P");
    live_child(report("A", false, nullptr, {"A"}));
    event(payload({{"A"}}, "A"));  // seed: A
    // P appears; the fresh child cannot bind it and falls back to A.
    sup->script_retarget(true, report("A", true, "P", {"P", "A"}));
    event(payload({{"A", "P"}}, "A"));
    ASSERT_EQ(sup->reasons().size(), 1u);
    // The memo pairs the pin with the set it failed under. A later payload with the same members,
    // in any order or repeated, matches it.
    const DeviceResolver::Memo memo{"P", {"A", "P"}};
    EXPECT_EQ(resolver->unbindable(), memo);

    // Same set, any order: suppressed and logged, without the UID itself.
    logs.clear();
    event(payload({{"P", "A", "P"}}, "A"));
    EXPECT_EQ(sup->reasons().size(), 1u);
    const auto lines = logs.messages("murvex.capture");
    // The log names the pin through uid_tag. The loop below checks that no line contains the raw
    // "=P ".
    ASSERT_EQ(logs.count("device switch suppressed: uid=" + devices::uid_tag("P") +
                         " proven unbindable under current device set"),
              1u);
    for (const auto& line : lines) EXPECT_EQ(line.find("=P "), std::string::npos) << line;

    // A changed set may let the pin bind: tried again.
    sup->script_retarget(false);
    // B joins the set, so the memo no longer matches and the switch is attempted again. It is
    // refused by the script.
    event(payload({{"A", "P", "B"}}, "A"));
    EXPECT_EQ(sup->reasons().size(), 2u);
}

TEST_F(ResolverTest, ResetTargetTable) {
    make();
    struct Case {
        const char* what;
        Json status;
        bool seeded;
        bool memo_kept;
    };
    // An empty report unseeds the resolver but keeps the memo. Falling back again keeps the memo,
    // and a clean bind of P clears it.
    const Case cases[] = {
        {"hard respawn: empty report", Json::object(), false, true},
        {"fell back again", report("A", true, "P", {"A"}), true, true},
        {"clean bind", report("P", false, "P", {"A", "P"}), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Arm the memo through a landed switch.
        sup = std::make_shared<ScriptedSupervisor>(std::make_shared<platform::runloop::ManualClock>());
        make();
        write_pin("P");
        live_child(report("A", false, nullptr, {"A"}));
        event(payload({{"A"}}, "A"));
        sup->script_retarget(true, report("A", true, "P", {"A", "P"}));
        event(payload({{"A", "P"}}, "A"));
        ASSERT_TRUE(resolver->unbindable());
        resolver->reset_target(c.status);
        EXPECT_EQ(resolver->open_target().seeded, c.seeded);
        EXPECT_EQ(resolver->unbindable().has_value(), c.memo_kept);
    }
}

TEST_F(ResolverTest, MemoTestComesBeforeSeeding) {
    make();
    write_pin("P");
    live_child(report("A", false, nullptr, {"A"}));
    event(payload({{"A"}}, "A"));
    sup->script_retarget(true, report("A", true, "P", {"A", "P"}));
    event(payload({{"A", "P"}}, "A"));
    resolver->reset_target(Json::object());  // a hard respawn: unseeded, memo kept
    logs.clear();
    // The memo still matches after the hard respawn, so the payload is suppressed before it can
    // seed the unseeded resolver.
    event(payload({{"A", "P"}}, "A"));
    EXPECT_EQ(logs.count("device switch suppressed"), 1u);
    EXPECT_FALSE(resolver->open_target().seeded);
}

TEST_F(ResolverTest, FailedApplyIsLoggedAndTheWorkerGoesOn) {
    make();
    live_child(report("A", false, nullptr, {"A", "B"}));
    event(payload({{"A", "B"}}, "A"));
    sup->retarget_throws(true);
    // A throwing retarget is logged and drops the payload. The worker stays usable, and reevaluate
    // later replays that same payload.
    event(payload({{"A", "B"}}, "B"));
    EXPECT_EQ(logs.count("device resolve failed - dropping this payload"), 1u);
    sup->retarget_throws(false);
    sup->script_retarget(true, report("B", false, nullptr, {"A", "B"}));
    resolver->reevaluate();  // the failed payload is the one replayed
    wait_idle();
    EXPECT_EQ(resolver->open_target(), target("B"));
}

TEST_F(ResolverTest, BurstSettlesToItsLastPayload) {
    make(std::make_shared<ResolverClock>());  // the real 0.2 s debounce
    live_child(report("A", false, nullptr, {"A", "B", "C", "D"}));
    // Four payloads in quick succession under the debounce collapse into the last one, so the
    // observers hear only default D.
    for (const char* uid : {"A", "B", "C", "D"}) resolver->on_event(sup->current_child(), payload({{"A", "B", "C", "D"}}, uid));
    wait_idle();
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard()[0]["default_uid"], "D");
}

// Every settle sees a newer payload and a quarter second passes.
class StormClock : public ResolverClock {
public:
    // Each settle adds 0.25 s and reports that a newer payload arrived. The 2.0 passed here caps
    // the total time spent settling.
    StormClock() : ResolverClock(0.25, 2.0) {}
    bool settle(const provider::Event&) const override {
        t_ += 0.25;
        ++settles;
        return true;
    }
    double now() const override { return t_; }
    mutable std::atomic<int> settles{0};

private:
    mutable std::atomic<double> t_{0.0};
};

TEST_F(ResolverTest, StormCannotPostponeTheSwitchForEver) {
    auto clock = std::make_shared<StormClock>();
    make(clock);
    live_child(report("A", false, nullptr, {"A", "B"}));
    resolver->on_event(sup->current_child(), payload({{"A", "B"}}, "A"));
    wait_idle();
    EXPECT_EQ(heard().size(), 1u);
    // With 0.25 s per settle and a 2.0 s cap, 2.0 / 0.25 = 8 settles happen before the payload is
    // handled anyway.
    EXPECT_EQ(clock->settles, 8);  // 2.0 s of settling, then handled
}

// ---- wired into the real supervisor ----

TEST(ResolverInSupervisor, DeviceEventSwitchesTheLiveChild) {
    using testkit::capture::FakeFactory;
    testkit::TempLibrary library;
    testkit::capture::Recorders rec;
    write_pin(nullptr);
    std::shared_ptr<DeviceResolver> resolver;
    // The supervisor calls this factory while it is constructed, which is why resolver is already
    // set when checked below.
    supervisor::set_resolver_factory([&](supervisor::SupervisedCaptureProvider& s) {
        resolver = std::make_shared<DeviceResolver>(std::make_shared<SupervisorLink>(s),
                                                    std::make_shared<ResolverClock>(0.0));
        return resolver;
    });
    auto manual = std::make_shared<platform::runloop::ManualClock>();
    FakeFactory children{manual};
    ChildScript first, second;
    first.device_status = report("A", false, nullptr, {"A", "B"});
    second.device_status = report("B", false, nullptr, {"A", "B"});
    // Children are handed out in push order: child 1 reports A and child 2 reports B.
    children.push(first);
    children.push(second);
    const auto idle = [&] { return testkit::wait_until([&] { return !resolver->worker_running(); }, 10s); };
    {
        supervisor::SupervisedCaptureProvider sup(children.factory(),
                                                  std::make_shared<testkit::capture::ScriptedClock>(manual));
        ASSERT_TRUE(resolver);
        sup.warm();
        auto child = children.child(1);
        ASSERT_TRUE(child);
        child->emit_device_event("devices_changed", payload({{"A", "B"}}, "A"));  // the boot baseline
        ASSERT_TRUE(idle());
        EXPECT_EQ(resolver->open_target(), (DeviceResolver::Target{true, "A"}));
        // A new default B with no pin makes the supervisor spawn child 2 and make it current.
        child->emit_device_event("default_input_changed", payload({{"A", "B"}}, "B"));
        ASSERT_TRUE(idle());
        EXPECT_EQ(sup.current_child(), children.child(2));
        EXPECT_EQ(resolver->open_target(), (DeviceResolver::Target{true, "B"}));
        // The retired child's late events are not live state any more.
        child->emit_device_event("device_dead", payload({{"A"}}, "A"));
        ASSERT_TRUE(idle());
        // The retired child's event caused no third spawn.
        EXPECT_EQ(children.count(), 2u);
        sup.shutdown();
    }
    // Cleared so that later tests build supervisors without this factory.
    supervisor::set_resolver_factory(nullptr);
}

}  // namespace
}  // namespace murvex::daemon::capture::device_resolver
