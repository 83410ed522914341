// test-label: integration
// test-tsan: yes
// The child provider over real pipes to a real (scripted) child process:
// the launch, the open report, device events, recording cycles, kill and
// shutdown.
#include "daemon/capture/devices.hpp"
#include "daemon/capture/provider.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture_fakes.hpp"
#include "data/config.hpp"
#include "scripted_child.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon::capture::provider {
namespace {

using testkit::wait_until;
using testkit::capture::Recorders;
using testkit::capture::ScriptedBundle;
using Json = nlohmann::ordered_json;

// The temporary stream writes and closes at the end of the statement, so the file is complete
// before the provider reads it.
void write_config(const std::string& text) {
    const auto path = data::config::CONFIG_PATH();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Reads the JSON file the scripted child writes at the path its "record" entry names.
Json read_json(const std::filesystem::path& path) {
    std::ifstream in(path);
    return Json::parse(in);
}

class ChildProviderTest : public ::testing::Test {
protected:
    testkit::TempLibrary library;
    ScriptedBundle bundle;
    Recorders rec;
    testkit::TempDir scratch;

    // The script must be set before warm(), because warm() launches the child that reads it.
    std::shared_ptr<ChildCaptureProvider> warm(const Json& script) {
        bundle.script(script);
        auto p = std::make_shared<ChildCaptureProvider>();
        p->warm();
        return p;
    }
};

// Only a non-empty JSON string counts, and it is passed through untouched, blanks included. A
// missing file, a missing key, an empty string, null, a number, an array or a bool all give
// nullopt.
TEST_F(ChildProviderTest, ConfiguredDeviceUidIsTheRawStoredText) {
    struct Case {
        std::optional<std::string> file;  // none: no settings file
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {R"({"input_device_uid": "usb-1"})", "usb-1"},
        {R"({"input_device_uid": "  "})", "  "},  // blanks pass unchanged
        {R"({"input_device_uid": ""})", std::nullopt},
        {R"({"input_device_uid": null})", std::nullopt},
        {R"({"input_device_uid": 5})", std::nullopt},
        {R"({"input_device_uid": ["usb-1"]})", std::nullopt},
        {R"({"input_device_uid": true})", std::nullopt},
        {R"({"other": "x"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("(no file)"));
        // The file is removed on every case so the previous case's settings do not carry over. The
        // first case then runs with no file at all.
        std::filesystem::remove(data::config::CONFIG_PATH());
        if (c.file) write_config(*c.file);
        EXPECT_EQ(configured_device_uid(), c.expected);
    }
}

// The child gets argv "--capture-child 3 4 5" and holds exactly descriptors 0 to 5. A configured
// pin overrides MURVEX_CAPTURE_DEVICE_UID in the child. Without a pin, the application's own value
// passes through unchanged, and a non-string pin counts as none.
TEST_F(ChildProviderTest, LaunchHandsOverExactlyThreeDescriptorsAndThePin) {
    struct Case {
        const char* name;
        std::optional<std::string> config;
        std::optional<std::string> inherited;  // MURVEX_CAPTURE_DEVICE_UID of the application
        Json expected_uid;
    };
    const std::vector<Case> cases = {
        {"no pin", std::nullopt, std::nullopt, nullptr},
        {"configured pin", R"({"input_device_uid": "usb-1"})", std::nullopt, "usb-1"},
        {"configured pin replaces an inherited one", R"({"input_device_uid": "usb-1"})", "other", "usb-1"},
        {"no pin: the application's own value reaches the child", R"({"input_device_uid": ""})", "inherited", "inherited"},
        {"a number is no pin", R"({"input_device_uid": 7})", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(data::config::CONFIG_PATH());
        if (c.config) write_config(*c.config);
        // The variable is set before warm() so the launched child inherits it, and unset straight
        // after so it does not reach the next case.
        if (c.inherited) ::setenv("MURVEX_CAPTURE_DEVICE_UID", c.inherited->c_str(), 1);
        const auto record = scratch.path() / "seen.json";
        std::filesystem::remove(record);
        auto p = warm({{"record", record.string()}});
        ::unsetenv("MURVEX_CAPTURE_DEVICE_UID");
        ASSERT_TRUE(p->wait_ready(10.0));
        const auto seen = read_json(record);
        // The child is the application's own executable, started with the capture-child flag and
        // the three descriptor numbers.
        EXPECT_EQ(seen["argv"], Json::array({app_executable().front(), "--capture-child", "3", "4", "5"}));
        EXPECT_EQ(seen["fds"], Json::array({0, 1, 2, 3, 4, 5}));
        EXPECT_EQ(seen["uid"], c.expected_uid);
        p->shutdown();
        EXPECT_FALSE(p->is_alive());
    }
}

// The first report decides the open. A ready report sets readiness, the open latency and the
// device status, with device_index dropped, and a later open_error is ignored. An error report
// leaves the provider not ready and the child then exits. A first report of an unknown kind counts
// as ready with its latency. A report that is not a map is skipped, so the next report decides.
TEST_F(ChildProviderTest, OnlyTheFirstOpenReportCounts) {
    const Json device = {{"device_uid", "mic-a"},       {"device_index", 3},
                         {"device_fell_back", false},   {"device_requested", nullptr},
                         {"available_uids", {"mic-a"}}};
    const Json second_error = {{"kind", "open_error"}, {"exc", "late"}, {"latency_ms", 1.0}};
    struct Case {
        const char* name;
        Json script;
        bool ready;
        bool error;
        std::optional<double> open_ms;
        Json status;
    };
    const std::vector<Case> cases = {
        {"ready, device index dropped, a later error ignored",
         {{"open", "ready"}, {"open_ms", 2500.5}, {"device", device}, {"after_open", {second_error}}},
         true,
         false,
         2500.5,
         {{"device_uid", "mic-a"}, {"device_fell_back", false}, {"device_requested", nullptr}, {"available_uids", {"mic-a"}}}},
        {"ready without available_uids", {{"open", "ready"}, {"device", {{"device_uid", nullptr}}}}, true, false, 12.5,
         {{"device_uid", nullptr}}},
        {"open error", {{"open", "error"}}, false, true, 31.0, Json::object()},
        {"a first report of another kind resolves as ready",
         {{"open", "none"}, {"after_open", {{{"kind", "mystery"}, {"latency_ms", 5.0}}}}},
         true,
         false,
         5.0,
         Json::object()},
        {"a report that is not a map is skipped",
         {{"open", "none"}, {"after_open", {Json::array({1, 2}), {{"latency_ms", 6.0}}}}},
         true,
         false,
         6.0,
         Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = warm(c.script);
        ASSERT_TRUE(p->wait_ready(10.0));
        // Once the open is resolved, a zero wait returns true at once.
        EXPECT_TRUE(p->wait_ready(0.0));
        EXPECT_EQ(p->is_ready(), c.ready);
        EXPECT_EQ(p->first_open_ms(), c.open_ms);
        EXPECT_EQ(p->device_status(), c.status);
        ASSERT_EQ(p->open_error().has_value(), c.error);
        if (c.error) {
            EXPECT_EQ(*p->open_error(),
                      (Json{{"kind", "open_error"}, {"exc", "PortAudioError('busy', -9985)"}, {"latency_ms", 31.0}}));
            // The child ends itself after an open error.
            EXPECT_TRUE(wait_until([&] { return !p->is_alive(); }));
        }
        // Each case kills its child, so children do not pile up across cases.
        p->kill();
    }
}

// When no open is ever reported, the provider stays unready, with an empty status and no latency.
// A repeated kill is harmless. A child that dies before reporting never becomes ready. A provider
// that was never warmed has no process, and its calls do nothing.
TEST_F(ChildProviderTest, UnresolvedOpenAndEarlyDeath) {
    auto silent = warm({{"open", "none"}});
    EXPECT_FALSE(silent->wait_ready(0.0));
    EXPECT_FALSE(silent->wait_ready(0.05));
    EXPECT_FALSE(silent->is_ready());
    EXPECT_EQ(silent->device_status(), Json::object());
    EXPECT_EQ(silent->first_open_ms(), std::nullopt);
    silent->kill();
    EXPECT_FALSE(silent->is_alive());
    silent->kill();  // a second kill only finds the process gone

    auto dying = warm({{"open", "die"}});
    EXPECT_TRUE(wait_until([&] { return !dying->is_alive(); }));
    EXPECT_FALSE(dying->wait_ready(0.05));

    ChildCaptureProvider never_warmed;
    EXPECT_FALSE(never_warmed.is_alive());
    never_warmed.request_diag_snapshot();  // no channel: nothing happens
    never_warmed.kill();
}

TEST_F(ChildProviderTest, DeviceEventsReachTheHandlerAndEverythingIsLogged) {
    const Json devices = {{"kind", "diag"}, {"event", "devices_changed"}, {"available_uids", {"a"}}, {"default_uid", "a"}};
    const Json restart = {{"kind", "diag"}, {"event", "service_restarted"}};
    const Json dead = {{"kind", "diag"}, {"event", "device_dead"}, {"available_uids", nullptr}, {"default_uid", nullptr}};
    bundle.script({{"after_open", {devices, restart, dead}}});
    auto p = std::make_shared<ChildCaptureProvider>();
    std::mutex mu;
    std::vector<std::pair<std::string, Json>> seen;
    // The handler runs on the provider's reader thread, so `seen` is guarded by a mutex.
    p->set_event_handler([&](const std::string& event, const Json& payload) {
        std::lock_guard lock(mu);
        seen.emplace_back(event, payload);
    });
    p->warm();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mu);
        return seen.size() == 2;
    }));
    // The snapshot reply appears only as a log line, never as a handler event.
    p->request_diag_snapshot();
    ASSERT_TRUE(wait_until([&] { return !rec.logs->starting("capture child diag snapshot").empty(); }));
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(seen[0].first, "devices_changed");
        EXPECT_EQ(seen[0].second, (Json{{"available_uids", {"a"}}, {"default_uid", "a"}}));
        EXPECT_EQ(seen[1].first, "device_dead");
        EXPECT_EQ(seen.size(), 2u);  // neither the restart nor the snapshot reached it
    }
    // Log lines show uids only as uid_tag values, in a dict-like text with None for null. Handler
    // payloads drop kind and event.
    EXPECT_EQ(rec.logs->starting("capture child diag devices_changed")[0].message,
              "capture child diag devices_changed {'available_uids': ['" + devices::uid_tag("a") + "'], 'default_uid': '" +
                  devices::uid_tag("a") + "'}");
    EXPECT_EQ(rec.logs->starting("capture child diag service_restarted")[0].message,
              "capture child diag service_restarted {}");
    EXPECT_EQ(rec.logs->starting("capture child diag device_dead")[0].message,
              "capture child diag device_dead {'available_uids': None, 'default_uid': None}");
    p->shutdown();
}

// In each cycle, the live callback runs once, just after the first frame. The scripted child
// numbers its frames in the first sample, and the check below shows the numbering runs on across
// all three cycles. Each cycle logs one start line and one stop line.
TEST_F(ChildProviderTest, CyclesDeliverEveryFrameToTheirOwnHandler) {
    auto p = warm({{"period_ms", 2}});
    ASSERT_TRUE(p->wait_ready(10.0));
    int expected_next = 1;
    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE(cycle);
        std::mutex mu;
        std::vector<int> numbers;
        std::atomic<int> live{0};
        std::atomic<bool> live_after_frame{false};
        p->record_start(
            [&](const CaptureFrame& frame) {
                EXPECT_EQ(frame.rows(), 1024u);
                std::lock_guard lock(mu);
                // The first sample carries the frame's running number from the scripted child.
                numbers.push_back(frame.samples.front());
            },
            [&] {
                std::lock_guard lock(mu);
                live_after_frame = numbers.size() == 1;
                ++live;
            });
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mu);
            return numbers.size() >= 20;
        }));
        const auto stop_began = std::chrono::steady_clock::now();
        p->record_stop();
        // The stop ends on the child's end-of-cycle mark, not on a time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - stop_began, std::chrono::milliseconds(500));
        std::lock_guard lock(mu);
        // Reading the atomic under the same lock suits the thread-sanitizer run.
        EXPECT_EQ(live, 1);
        EXPECT_TRUE(live_after_frame);
        // A clean stop loses nothing and keeps nothing for the next cycle:
        // the numbers run on without a gap from cycle to cycle.
        for (int n : numbers) EXPECT_EQ(n, expected_next++);
    }
    EXPECT_EQ(rec.logs->starting("child stream start() issued").size(), 3u);
    auto stops = rec.logs->starting("child stream stop() issued delivered_frames=");
    EXPECT_EQ(stops.size(), 3u);
    p->shutdown();
    EXPECT_FALSE(p->is_alive());
}

// After kill(), starting a cycle, requesting a snapshot and stopping all return without effect,
// and no frames arrive.
TEST_F(ChildProviderTest, KilledChildEndsItsReadersAndSwallowsSends) {
    auto p = warm(Json::object());
    ASSERT_TRUE(p->wait_ready(10.0));
    std::atomic<int> frames{0};
    p->record_start([&](const CaptureFrame&) { ++frames; });
    ASSERT_TRUE(wait_until([&] { return frames.load() > 0; }));
    p->kill();
    EXPECT_FALSE(p->is_alive());
    // A start on the dead child: the send is swallowed and nothing arrives.
    const int before = frames.load();
    p->record_start([&](const CaptureFrame&) { ++frames; });
    p->request_diag_snapshot();
    p->record_stop();
    EXPECT_LE(frames.load() - before, 0);
}

// shutdown() blocks until the child exits. With hang_on_shutdown, it has still not returned after
// 200 ms, and a kill() from this thread releases it.
TEST_F(ChildProviderTest, ShutdownWaitsForTheChildAndKillReleasesAHang) {
    auto clean = warm(Json::object());
    ASSERT_TRUE(clean->wait_ready(10.0));
    clean->shutdown();
    EXPECT_FALSE(clean->is_alive());

    auto stuck = warm({{"hang_on_shutdown", true}});
    ASSERT_TRUE(stuck->wait_ready(10.0));
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        stuck->shutdown();
        returned = true;
    });
    EXPECT_FALSE(wait_until([&] { return returned.load(); }, std::chrono::milliseconds(200)));
    stuck->kill();
    closer.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(stuck->is_alive());
}

}  // namespace
}  // namespace murvex::daemon::capture::provider
