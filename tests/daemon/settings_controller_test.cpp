// The settings operations against a real settings file: what each saves,
// applies and logs, and what each ignores.
#include <gtest/gtest.h>

#include "daemon/fake_services.hpp"
#include "daemon/murvex.hpp"
#include "platform/fs.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon {
namespace {

namespace rl = platform::runloop;
using Json = services::Json;

// Fixture that runs a real MurvexDaemon on fake services against a temporary library, with a
// manual clock and DEBUG logging captured. User data is bootstrapped before the daemon is built,
// and setup waits for the encoder warm-up to finish.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        rl::main_loop().reset_for_testing(std::make_shared<rl::ManualClock>());
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        logs = testkit::LogCapture::install();
        services = std::make_unique<testkit::FakeServices>(false);
        services->onboarded = false;
        services->bootstrap_user_data();
        daemon = std::make_unique<MurvexDaemon>(*services, StartupState{});
        // Waiting here keeps warm-up effects out of each test's logs and call lists.
        testkit::wait_until([&] { return services->encoder_warmed.load(); });
    }
    void TearDown() override {
        rl::main_loop().reset_for_testing(nullptr);
        // Like the real one, the application object is never destroyed:
        // detached threads (sweeps, warm-up, device switch) may still use it and its fakes.
        (void)daemon.release();
        (void)services.release();
        platform::log::reset_for_testing();
    }
    // Replaces the file atomically, then clears the logs and recorded calls, so each case sees
    // only the effects of its own operation.
    void write_config(const Json& value) {
        platform::fs::atomic_write(services->flavor().config_path, value.dump(2));
        logs->clear();
        services->calls.clear();
    }
    Json config() { return Json::parse(*platform::fs::read_file(services->flavor().config_path)); }
    // Only messages from the "murvex" logger count as the info lines of the settings operations.
    std::vector<std::string> info_lines() {
        std::vector<std::string> out;
        for (auto& r : logs->records())
            if (r.logger == "murvex") out.push_back(r.message);
        return out;
    }

    testkit::TempLibrary library;
    std::shared_ptr<testkit::LogCapture> logs;
    std::unique_ptr<testkit::FakeServices> services;
    std::unique_ptr<MurvexDaemon> daemon;
};

TEST_F(SettingsTest, OperationsSaveApplyAndLogOrIgnore) {
    struct Case {
        const char* name;
        Json before;
        std::function<void(MurvexDaemon&)> op;
        Json after;  // the whole file afterwards
        std::vector<std::string> lines;
        std::vector<std::string> calls;
    };
    // base carries an unknown key so that every case also checks that saves keep fields they don't
    // recognize.
    const Json base = {{"hotkey", "right_shift"}, {"unknown_key", 1}};
    // Copies base and sets each extra key at the top level, replacing any value already there.
    auto with = [&](Json extra) {
        Json out = base;
        for (auto& [k, v] : extra.items()) out[k] = v;
        return out;
    };
    // The override cases replace the whole entry: off keeps the name but drops the prompt, custom
    // without a prompt stores "", and a malformed mapping is replaced on set but left alone on
    // remove. A non-text prompt, a bad mode, an empty bundle or a hotkey outside the allowed set
    // changes nothing. Hotkey and show in dock act even when the value is unchanged.
    const std::vector<Case> cases = {
        {"format prompt empty text is stored", base, [](auto& d) { d.set_format_prompt(""); },
         with({{"format_prompt", ""}}), {"post-processing prompt updated"}, {}},
        {"format prompt not text is ignored", base, [](auto& d) { d.set_format_prompt(12); }, base, {}, {}},
        {"override custom without prompt stores empty prompt", base,
         [](auto& d) { d.set_app_override("com.x", "custom"); },
         with({{"format_overrides", {{"com.x", {{"mode", "custom"}, {"prompt", ""}}}}}}), {"app override com.x: custom"}, {}},
        {"override off drops the prompt", base, [](auto& d) { d.set_app_override("com.x", "off", Json("p"), "X"); },
         with({{"format_overrides", {{"com.x", {{"mode", "off"}, {"name", "X"}}}}}}), {"app override com.x: off"}, {}},
        {"override replaces the entry whole",
         with({{"format_overrides", {{"com.x", {{"mode", "custom"}, {"prompt", "p"}, {"name", "X"}}}, {"com.y", {{"mode", "off"}}}}}}),
         [](auto& d) { d.set_app_override("com.x", "default"); },
         with({{"format_overrides", {{"com.x", {{"mode", "default"}}}, {"com.y", {{"mode", "off"}}}}}}),
         {"app override com.x: default"}, {}},
        {"override of a malformed mapping starts afresh", with({{"format_overrides", "junk"}}),
         [](auto& d) { d.set_app_override("com.x", "off"); },
         with({{"format_overrides", {{"com.x", {{"mode", "off"}}}}}}), {"app override com.x: off"}, {}},
        {"override with a bad mode is ignored", base, [](auto& d) { d.set_app_override("com.x", "loud"); }, base, {}, {}},
        {"override with no bundle is ignored", base, [](auto& d) { d.set_app_override("", "off"); }, base, {}, {}},
        {"remove of a missing entry saves nothing", with({{"format_overrides", Json::object()}}),
         [](auto& d) { d.remove_app_override("com.x"); }, with({{"format_overrides", Json::object()}}), {}, {}},
        {"remove of a malformed mapping changes nothing", with({{"format_overrides", "junk"}}),
         [](auto& d) { d.remove_app_override("com.x"); }, with({{"format_overrides", "junk"}}), {}, {}},
        {"remove drops one entry", with({{"format_overrides", {{"com.x", {{"mode", "off"}}}, {"com.y", {{"mode", "off"}}}}}}),
         [](auto& d) { d.remove_app_override("com.x"); },
         with({{"format_overrides", {{"com.y", {{"mode", "off"}}}}}}), {"app override removed: com.x"}, {}},
        {"hotkey saves again and rebinds", base, [](auto& d) { d.set_hotkey("right_shift"); }, base,
         {"hotkey: right_shift"}, {"hotkey.rebind"}},
        {"hotkey outside the set is ignored", base, [](auto& d) { d.set_hotkey("caps_lock"); }, base, {}, {}},
        {"hotkey mode saves and rebinds", base, [](auto& d) { d.set_hotkey_mode("toggle"); },
         with({{"hotkey_mode", "toggle"}}), {"hotkey mode: toggle"}, {"hotkey.rebind"}},
        {"max toggle 10 stores 30", base, [](auto& d) { d.set_max_toggle_sec(10); }, with({{"max_toggle_sec", 30}}),
         {"max toggle sec: 30"}, {}},
        {"max toggle 5000 stores 3600", base, [](auto& d) { d.set_max_toggle_sec(5000); },
         with({{"max_toggle_sec", 3600}}), {"max toggle sec: 3600"}, {}},
        {"max toggle text 120", base, [](auto& d) { d.set_max_toggle_sec(" +120 "); }, with({{"max_toggle_sec", 120}}),
         {"max toggle sec: 120"}, {}},
        {"max toggle 45.9 truncates", base, [](auto& d) { d.set_max_toggle_sec(45.9); }, with({{"max_toggle_sec", 45}}),
         {"max toggle sec: 45"}, {}},
        {"max toggle huge real clamps", base, [](auto& d) { d.set_max_toggle_sec(1e300); },
         with({{"max_toggle_sec", 3600}}), {"max toggle sec: 3600"}, {}},
        {"max toggle none is ignored", base, [](auto& d) { d.set_max_toggle_sec(nullptr); }, base, {}, {}},
        {"max toggle word is ignored", base, [](auto& d) { d.set_max_toggle_sec("two"); }, base, {}, {}},
        {"show in dock saves and applies every time", with({{"show_in_dock", false}}),
         [](auto& d) { d.set_show_in_dock(false); }, with({{"show_in_dock", false}}), {"show in dock: OFF"},
         {"set_base_policy:accessory"}},
        {"input device blank stores null for both", with({{"input_device_uid", "mic-1"}, {"input_device_name", "Mic"}}),
         [](auto& d) { d.set_input_device("   ", "Name"); },
         with({{"input_device_uid", nullptr}, {"input_device_name", nullptr}}), {"input device: system default"}, {}},
        {"input device equal uid changes nothing", with({{"input_device_uid", "mic-1"}, {"input_device_name", "Mic"}}),
         [](auto& d) { d.set_input_device("mic-1", "Other name"); },
         with({{"input_device_uid", "mic-1"}, {"input_device_name", "Mic"}}), {}, {}},
    };
    // Worked max-toggle numbers: values clamp to 30..3600, so 10 gives 30, while 5000 and 1e300
    // give 3600. The text " +120 " parses to 120 and 45.9 truncates to 45. A blank device uid
    // nulls both fields, and an equal uid ignores the new name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.before);
        c.op(*daemon);
        // The whole file is compared, so any stray key written by an operation fails the case.
        EXPECT_EQ(config(), c.after);
        EXPECT_EQ(info_lines(), c.lines);
        auto calls = services->calls_snapshot();
        std::erase(calls, "load_config");  // reads are not effects
        EXPECT_EQ(calls, c.calls);
    }
}

// The no-op check compares against the daemon's live switch, which is already off here, so the
// first call logs nothing. Turning it on sets the switch, saves true and logs.
TEST_F(SettingsTest, FormatEnabledComparesWithTheLiveSwitch) {
    write_config({{"format_enabled", false}});
    daemon->set_format_enabled(false);
    EXPECT_TRUE(info_lines().empty());
    daemon->set_format_enabled(true);
    EXPECT_TRUE(daemon->format_enabled.load());
    EXPECT_EQ(config()["format_enabled"], true);
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"post-processing: ON"}));
}

TEST_F(SettingsTest, InputDeviceSwitchesOnlyOutsideARecording) {
    write_config(Json::object());
    // While recording, the device is saved and logged, but capture is not switched.
    services->capture->recording = true;
    daemon->set_input_device("mic-1", "Mic");
    EXPECT_EQ(config()["input_device_uid"], "mic-1");
    EXPECT_EQ(info_lines(), (std::vector<std::string>{"input device: mic-1"}));
    services->capture->recording = false;
    daemon->set_input_device("mic-2", nullptr);
    // The retarget runs off the calling thread, so the test polls under the fake's mutex. Exactly
    // one retarget shows that the call made during recording made none.
    EXPECT_TRUE(testkit::wait_until([&] {
        std::lock_guard lock(services->capture->mu);
        return services->capture->retargets.size() == 1;
    }));
    std::lock_guard lock(services->capture->mu);
    EXPECT_EQ(services->capture->retargets, (std::vector<std::string>{"picker"}));
}

TEST_F(SettingsTest, LaunchAtLoginUsesTheRegistrationStatus) {
    testkit::TestBundle bundle;
    const auto& f = services->flavor();
    // Only the older login-only record: already on.
    ASSERT_FALSE(services->login_item_register(f.launchd_legacy_login_plist));
    write_config(Json::object());
    // Enabling logs nothing, since the older record already counts as on, and the keep-alive
    // record stays unregistered (status 0).
    daemon->set_launch_at_login(true);
    EXPECT_TRUE(info_lines().empty());
    EXPECT_EQ(services->login_item_status(f.launchd_plist), 0);
    // Off: the keep-alive record (not registered) and then the older one.
    daemon->set_launch_at_login(false);
    EXPECT_EQ(services->login_item_status(f.launchd_legacy_login_plist), 0);
    EXPECT_EQ(logs->count("launch at login: OFF"), 1);
    // Enabling now registers the keep-alive record (status 1).
    daemon->set_launch_at_login(true);
    EXPECT_EQ(services->login_item_status(f.launchd_plist), 1);
    EXPECT_EQ(logs->count("launch at login: ON"), 1);
    EXPECT_EQ(config(), Json::object());  // nothing is written to the settings file
}

// A raw value that isn't non-blank text returns the default result without any request. Auth,
// no-access and other errors map to the reasons "auth", "blocked" and "network". An empty answer
// gives empty text with no reason.
TEST_F(SettingsTest, RewriteMapsEveryOutcomeToAReason) {
    struct Case {
        const char* name;
        Json raw;
        std::optional<std::string> bearer;
        std::function<std::string(const std::string&, const std::optional<std::string>&)> cloud;
        PromptRewriteResult expected;
        int requests;
    };
    auto answer = [](std::string text) {
        return [text](const std::string&, const std::optional<std::string>&) { return text; };
    };
    // Each call throws a copy of the captured error with its own type, so the daemon sees the
    // concrete exception class.
    auto fail = [](auto error) {
        return [error](const std::string&, const std::optional<std::string>&) -> std::string { throw error; };
    };
    const std::vector<Case> cases = {
        {"not text", nullptr, "t", answer("x"), {}, 0},
        {"number", 5, "t", answer("x"), {}, 0},
        {"blank", "   ", "t", answer("x"), {}, 0},
        {"signed out", "p", std::nullopt, fail(services::CloudAuthError("Not signed in.")), {"", "auth"}, 1},
        {"blocked", "p", "t", fail(services::CloudNoAccessError("Access blocked", 403, "not_on_allowlist")), {"", "blocked"}, 1},
        {"server error", "p", "t", fail(data::murvex_cloud::CloudTransientError("Murvex server error (503).", 503)), {"", "network"}, 1},
        {"not a JSON object", "p", "t", fail(std::runtime_error("bad body")), {"", "network"}, 1},
        {"empty answer", "p", "t", answer(""), {"", std::nullopt}, 1},
        {"success", "draft", "t", answer("Better prompt"), {"Better prompt", std::nullopt}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services->rewrite_requests = 0;
        services->bearer = c.bearer;
        services->rewrite = c.cloud;
        EXPECT_EQ(daemon->rewrite_prompt_with_ai(c.raw), c.expected);
        EXPECT_EQ(services->rewrite_requests, c.requests);
    }
    // "draft" has 5 characters and "Better prompt" has 13, hence 5->13. The no-access case logs
    // its code and the server error logs its message.
    EXPECT_EQ(logs->count("prompt rewritten (5->13 chars)"), 1);
    EXPECT_EQ(logs->count("prompt rewrite: no access code=not_on_allowlist"), 1);
    EXPECT_EQ(logs->count("prompt rewrite error: Murvex server error (503)."), 1);
}

}  // namespace
}  // namespace murvex::daemon
