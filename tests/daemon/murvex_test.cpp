// test-tsan: yes
// The application object: construction order through fakes, the timers at the
// first pass, the 50 ms tick, the account edge and the menu commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/boot.hpp"
#include "daemon/events.hpp"
#include "daemon/instance_lock.hpp"
#include "platform/fs.hpp"
#include "daemon/mainthread.hpp"
#include "daemon/murvex.hpp"
#include "daemon/output_keepalive.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"
#include "daemon/fake_services.hpp"

namespace murvex::daemon {
namespace {

namespace rl = platform::runloop;
using testkit::FakeServices;

// Threads of this process whose name starts with `prefix`.
int threads_named(const std::string& prefix) {
    int count = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.starts_with(prefix)) ++count;
    }
    return count;
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock = std::make_shared<rl::ManualClock>();
        rl::main_loop().reset_for_testing(clock);
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        logs = testkit::LogCapture::install();
    }
    void TearDown() override {
        if (daemon) testkit::wait_until([&] { return services->encoder_warmed.load(); });
        rl::main_loop().reset_for_testing(nullptr);
        // Like the real one, the application object is never destroyed:
        // detached threads (sweeps, warm-up, device switch) may still use it and its fakes.
        (void)daemon.release();
        (void)services.release();
        platform::log::reset_for_testing();
    }
    MurvexDaemon& build(bool is_dev = false, bool onboarded = true, StartupState startup = {}) {
        services = std::make_unique<FakeServices>(is_dev);
        services->onboarded = onboarded;
        services->bootstrap_user_data();
        services->calls.clear();
        configure(*services);
        daemon = std::make_unique<MurvexDaemon>(*services, startup);
        return *daemon;
    }
    std::function<void(FakeServices&)> configure = [](FakeServices&) {};

    testkit::TempLibrary library;
    std::shared_ptr<rl::ManualClock> clock;
    std::shared_ptr<testkit::LogCapture> logs;
    std::unique_ptr<FakeServices> services;
    std::unique_ptr<MurvexDaemon> daemon;
};

TEST_F(DaemonTest, ConstructionRunsInItsFixedOrder) {
    struct Case {
        const char* name;
        bool is_dev;
        bool onboarded;
        std::optional<std::string> provenance_error;
        std::vector<std::string> expected;
    };
    const std::vector<std::string> core = {
        "load_from_keychain", "load_config", "make_recording_state", "make_recording_controller",
        "make_capture_provider", "build_icons", "init_db", "current_identity", "account_scope_set_current:None",
        "observe", "transcript_retry_register", "updater_init", "set_busy_check", "build_menu",
        "make_hotkey_controller", "onboarding_completed"};
    auto join = [](std::vector<std::string> head, const std::vector<std::string>& mid, std::vector<std::string> tail) {
        head.insert(head.end(), mid.begin(), mid.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<Case> cases = {
        {"production, onboarded", false, true, std::nullopt,
         join({"url_install", "url_register:auth"}, core, {"capture.warm", "hotkey.start", "repaste_register"})},
        {"production ignores a provenance error", false, true, "foreign",
         join({"url_install", "url_register:auth"}, core, {"capture.warm", "hotkey.start", "repaste_register"})},
        {"development with a provenance error", true, true, "built elsewhere",
         join({"url_install", "url_register:auth", "url_register:debug",
               "notify_user:Murvex Dev bundle runs foreign code:built elsewhere"},
              core, {"hotkey.start", "repaste_register"})},
        {"not onboarded arms no listener", false, false, std::nullopt,
         join({"url_install", "url_register:auth"}, core, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        if (c.is_dev) instance_lock::set_prod_query_for_testing([] { return std::optional<bool>(true); });
        build(c.is_dev, c.onboarded, StartupState{false, c.provenance_error});
        EXPECT_EQ(services->calls_snapshot(), c.expected);
        EXPECT_EQ(daemon->_listeners_started, c.onboarded);
        EXPECT_EQ(logs->count("daemon started - listeners gated on onboarding completion"), c.onboarded ? 0 : 1);
        // Nothing fires before the event loop's first pass.
        EXPECT_EQ(services->watchdog_ticks, 0);
        instance_lock::set_prod_query_for_testing(nullptr);
        TearDown();
        SetUp();
    }
}

TEST_F(DaemonTest, StartListenersRunsOnce) {
    auto& d = build(false, false);
    services->calls.clear();
    d._start_listeners();
    d._start_listeners();
    EXPECT_EQ(services->calls, (std::vector<std::string>{"capture.warm", "hotkey.start", "repaste_register"}));
}

TEST_F(DaemonTest, SignedInAtStartScopesAndClaimsTheHistory) {
    configure = [](FakeServices& s) { s.identity = testkit::svc::Identity{.uid = "u-1", .email = "a@b.c"}; };
    auto& d = build();
    EXPECT_EQ(d._auth_uid, std::optional<std::string>("u-1"));
    const auto calls = services->calls_snapshot();
    auto at = [&](const std::string& name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
    EXPECT_LT(at("account_scope_set_current:u-1"), at("claim_history:u-1"));
    EXPECT_LT(at("claim_history:u-1"), at("observe"));
}

TEST_F(DaemonTest, FormatEnabledIsTheRawSettingsTruthValue) {
    struct Case {
        const char* json;
        bool expected;
    };
    for (const Case& c : std::vector<Case>{{"{}", false}, {R"({"format_enabled": true})", true},
                                           {R"({"format_enabled": 0})", false}, {R"({"format_enabled": "yes"})", true}}) {
        SCOPED_TRACE(c.json);
        configure = [&](FakeServices& s) { platform::fs::atomic_write(s.flavor().config_path, c.json); };
        EXPECT_EQ(build().format_enabled.load(), c.expected);
        TearDown();
        SetUp();
    }
}

TEST_F(DaemonTest, NewerDatabaseEndsTheProcessWithStatus1BeforeAnyListener) {
    EXPECT_EXIT(
        {
            configure = [](FakeServices& s) { s.db_error = "schema 9 is newer than 2"; };
            build();
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(DaemonTest, FirstPassFiresEveryTimerOnce) {
    auto& d = build();
    services->calls.clear();
    rl::main_loop().run_until_idle();
    const auto calls = services->calls_snapshot();
    EXPECT_EQ(calls, (std::vector<std::string>{"menu:edit", "menu:app", "menu:view", "menu:help",
                                               "set_base_policy:regular", "reopen_handler_install"}));
    EXPECT_EQ(services->identity_refreshes, 1);
    EXPECT_EQ(services->watchdog_ticks, 1);
    EXPECT_TRUE(testkit::wait_until([&] { return services->sweeps.load() == 2; }));
    // Later only the tick repeats (and the daily sweep, a day later).
    rl::main_loop().advance(rl::seconds(1.0));
    EXPECT_EQ(services->calls_snapshot(), calls);
    EXPECT_EQ(services->watchdog_ticks, 21);
    EXPECT_EQ(d._apply_base_policy_attempts, 0);
}

TEST_F(DaemonTest, AFailingAppMenuLeavesViewAndHelpOutButEditIn) {
    configure = [](FakeServices& s) { s.app_menu_throws = true; };
    build();
    services->calls.clear();
    rl::main_loop().run_until_idle();
    rl::main_loop().advance(rl::seconds(0.5));
    const auto calls = services->calls_snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "menu:edit"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "menu:app"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "menu:view"), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "menu:help"), 0);
}

TEST_F(DaemonTest, ActivationPolicyWaitsForTheApplicationObject) {
    struct Case {
        int ready_after;  // not-ready firings before it exists; -1: never
        int attempts;
        int policies;
        int warnings;
    };
    for (const Case& c : std::vector<Case>{{9, 9, 1, 0}, {-1, 50, 0, 1}}) {
        SCOPED_TRACE(c.ready_after);
        configure = [&](FakeServices& s) { s.nsapp_ready_after = c.ready_after; };
        auto& d = build();
        rl::main_loop().run_until_idle();
        rl::main_loop().advance(rl::seconds(10.0));
        const auto calls = services->calls_snapshot();
        EXPECT_EQ(d._apply_base_policy_attempts, c.attempts);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "set_base_policy:regular"), c.policies);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "reopen_handler_install"), c.policies);
        EXPECT_EQ(logs->count("apply_base_policy: NSApp never became ready, giving up"), c.warnings);
        EXPECT_EQ(services->nsapp_queries, c.attempts + c.policies);
        testkit::wait_until([&] { return services->sweeps.load() == 2; });
        TearDown();
        SetUp();
    }
}

TEST_F(DaemonTest, TickPublishesTranscriptsDirtyOnceForSeveralMarks) {
    auto& d = build();
    rl::main_loop().run_until_idle();
    int published = 0;
    auto detach = events::subscribe("transcripts.dirty", [&](const events::Args& args) {
        EXPECT_TRUE(args.positional.empty());
        EXPECT_TRUE(args.named.empty());
        ++published;
    });
    const int refreshes = services->paste_last_refreshes;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) d._set_last_dirty();
    });
    worker.join();
    rl::main_loop().advance(rl::seconds(0.05));
    EXPECT_EQ(published, 1);
    EXPECT_EQ(services->paste_last_refreshes, refreshes + 1);
    rl::main_loop().advance(rl::seconds(0.2));  // no marks: no publication
    EXPECT_EQ(published, 1);
    detach();
    testkit::wait_until([&] { return services->sweeps.load() == 2; });
}

TEST_F(DaemonTest, AnExceptionInTheTickSkipsOnlyThatFiring) {
    mainthread::install_stderr_capture();
    build();
    rl::main_loop().run_until_idle();
    const int overlay = services->overlay_drives, separator = services->separator_projections;
    services->watchdog_throws = true;
    rl::main_loop().advance(rl::seconds(0.05));
    EXPECT_EQ(services->overlay_drives, overlay);
    EXPECT_EQ(services->separator_projections, separator);
    rl::main_loop().advance(rl::seconds(0.05));
    EXPECT_EQ(services->overlay_drives, overlay + 1);
    EXPECT_EQ(services->separator_projections, separator + 1);
    auto record = logs->find("watchdog broke");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->logger, "murvex.stderr");
    EXPECT_EQ(record->level, platform::log::Level::WARNING);
    EXPECT_TRUE(record->message.starts_with("stderr: "));
    testkit::wait_until([&] { return services->sweeps.load() == 2; });
}

TEST_F(DaemonTest, AccountEdgesMoveTheScopeOnce) {
    auto& d = build(false);
    auto edge = [&](testkit::svc::MaybeIdentity id) {
        services->set_identity(id);
        services->calls.clear();
        d._on_auth_change(id);
        rl::main_loop().run_until_idle();
        return services->calls_snapshot();
    };
    auto has = [](const std::vector<std::string>& calls, const std::string& name) {
        return std::count(calls.begin(), calls.end(), name);
    };
    auto calls = edge(testkit::svc::Identity{.uid = "A"});
    EXPECT_EQ(has(calls, "account_scope_set_current:A"), 1);
    EXPECT_EQ(has(calls, "claim_history:A"), 1);
    calls = edge(testkit::svc::Identity{.uid = "A", .allowlisted = true});  // status only: no edge
    EXPECT_EQ(has(calls, "account_scope_set_current:A"), 0);
    EXPECT_EQ(has(calls, "claim_history:A"), 0);
    calls = edge(testkit::svc::Identity{.uid = "B"});
    EXPECT_EQ(has(calls, "account_scope_set_current:B"), 1);
    EXPECT_EQ(has(calls, "claim_history:B"), 1);
    calls = edge(std::nullopt);
    EXPECT_EQ(has(calls, "account_scope_set_current:None"), 1);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("claim_history"); }), 0);
    EXPECT_EQ(d._auth_uid, std::nullopt);

    // Two notifications about one new account on two threads: one edge.
    services->set_identity(testkit::svc::Identity{.uid = "C"});
    services->calls.clear();
    const int refreshes = services->identity_refreshes;
    std::thread a([&] { d._on_auth_change(std::nullopt); });
    std::thread b([&] { d._on_auth_change(std::nullopt); });
    a.join();
    b.join();
    rl::main_loop().run_until_idle();
    calls = services->calls_snapshot();
    EXPECT_EQ(has(calls, "claim_history:C"), 1);
    EXPECT_EQ(has(calls, "account_scope_set_current:C"), 1);
    EXPECT_EQ(services->identity_refreshes, refreshes + 2);
    testkit::wait_until([&] { return services->sweeps.load() == 2; });
}

TEST_F(DaemonTest, SetupWizardFromTheMenuBeforeOnboardingStillRestartsIntoTheListeners) {
    for (bool onboarded : {false, true}) {
        SCOPED_TRACE(onboarded);
        auto& d = build(false, onboarded);
        services->calls.clear();
        d._open_setup_wizard();
        ASSERT_TRUE(services->wizard_finish);
        services->wizard_finish();
        const auto calls = services->calls_snapshot();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "restart_self"), onboarded ? 0 : 1);
        EXPECT_EQ(services->load_config().value("onboarding_step", -1), 0);
        TearDown();
        SetUp();
    }
}

TEST_F(DaemonTest, DeferredWizardOpensAtTheFirstPassAndItsFinishRegistersAndRestarts) {
    testkit::TestBundle bundle;
    build(false, false);
    services->calls.clear();
    rl::main_loop().run_until_idle();  // nothing scheduled it yet: start-up does
    boot::bootstrap_onboarding_after_run(*daemon);
    rl::main_loop().run_until_idle();
    rl::main_loop().advance(rl::seconds(1.0));
    auto calls = services->calls_snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "show_onboarding"), 1);
    services->calls.clear();
    EXPECT_FALSE(services->plist_installed());
    services->wizard_finish();
    EXPECT_TRUE(services->plist_installed());
    EXPECT_EQ(services->calls_snapshot(), (std::vector<std::string>{"restart_self"}));
    EXPECT_EQ(logs->count("onboarding finish: registered login item"), 1);
    testkit::wait_until([&] { return services->sweeps.load() == 2; });
}

TEST_F(DaemonTest, ForwardingCallbacksAndBusyCheck) {
    auto& d = build();
    // The hotkey's begin passes a refused press's verdict back unchanged.
    services->recording->verdict = false;
    EXPECT_FALSE(services->hotkey->callbacks.on_begin("hold", true));
    EXPECT_EQ(services->recording->last_begin, "hold silent persist");
    services->recording->verdict = true;
    EXPECT_TRUE(d.recording_begin("hold"));
    EXPECT_EQ(services->recording->last_begin, "hold persist");
    services->hotkey->callbacks.on_end(false, true);
    EXPECT_EQ(services->recording->last_end, "discard silent");

    EXPECT_FALSE(services->busy());
    d._recording_state->set_recording(true);
    EXPECT_TRUE(services->busy());
    d._recording_state->set_recording(false);
    d._recording_state->set_busy(true);  // released, still transcribing
    EXPECT_TRUE(services->busy());
}

TEST_F(DaemonTest, MenuCommands) {
    auto& d = build();
    services->calls.clear();
    d._recovery_state.publish({true, {"microphone", "input_monitoring"}});
    d._fix_permissions();
    d._recovery_state.publish({false, {}});
    d._fix_permissions();
    services->window_visible = true;
    d._on_dock_reopen();
    services->window_visible = false;
    d._on_dock_reopen();
    EXPECT_EQ(services->calls_snapshot(),
              (std::vector<std::string>{"open_window:settings", "open_settings:input_monitoring", "open_window:settings",
                                        "open_settings:accessibility", "open_window:home"}));
    services->window_throws = true;
    d._open_help();
    EXPECT_EQ(logs->count("stats window error: no window"), 1);
}

TEST_F(DaemonTest, SignInClickOpensTheBridgeWithAFreshNonce) {
    for (bool dev : {false, true}) {
        SCOPED_TRACE(dev);
        instance_lock::set_prod_query_for_testing([] { return std::optional<bool>(false); });
        auto& d = build(dev);
        services->calls.clear();
        d._sign_in_clicked();
        d._sign_in_clicked();
        const auto calls = services->calls_snapshot();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_NE(calls[0], calls[1]);
        for (const auto& call : calls) {
            EXPECT_TRUE(call.starts_with("open_url:https://murvex.app/auth/desktop?state=")) << call;
            EXPECT_EQ(call.ends_with("&target=dev"), dev) << call;
        }
        instance_lock::set_prod_query_for_testing(nullptr);
        TearDown();
        SetUp();
    }
}

// The application's own icon set-up installs the output keep-alive; each new
// application retires the last one's thread, so start-ups never pile them up.
TEST_F(DaemonTest, IconSetUpKeepsOneOutputKeepAliveThread) {
    const std::string name = "output-keepali";  // the thread name, cut to Linux's limit
    auto& d = build();
    EXPECT_EQ(threads_named(name), 0);  // the fakes install none
    for (int i = 0; i < 3; ++i) services->Services::build_icons(d, services::Json::object());
    EXPECT_TRUE(testkit::wait_until([&] { return threads_named(name) == 1; }));
    output_keepalive::shutdown();
    EXPECT_TRUE(testkit::wait_until([&] { return threads_named(name) == 0; }));
}

}  // namespace
}  // namespace murvex::daemon
