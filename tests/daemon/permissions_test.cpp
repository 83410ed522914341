// test-label: integration
// test-tsan: yes
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <thread>

#include "daemon/permissions.hpp"
#include "platform/bundle.hpp"
#include "platform/desktop_headless.hpp"
#include "platform/process.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"
#include "log_capture.hpp"

using namespace murvex;
using namespace murvex::daemon::permissions;
using namespace std::chrono_literals;
namespace desktop = platform::desktop;

namespace {

// Each test gets a fresh headless desktop installed as the current desktop and a production
// flavour whose config directory lives in a temporary directory. SetUp and TearDown both clear
// MURVEX_FORCE_IM_REQUIRED, so a value left in the environment or by a test cannot decide whether
// input monitoring is required.
class Permissions : public ::testing::Test {
protected:
    void SetUp() override {
        desk = std::make_shared<desktop::HeadlessDesktop>();
        desktop::set_current(desk);
        // The first field false gives the production flavour; the bundle id is the one settings
        // links carry, and tests that need development behaviour replace the whole flavour.
        set_flavour(Flavour{false, dir.path() / "Murvex", "com.murvex.app"});
        ::unsetenv("MURVEX_FORCE_IM_REQUIRED");
    }
    void TearDown() override {
        // Undoes SetUp so this test's flavour and desktop do not reach later tests.
        set_flavour(std::nullopt);
        desktop::set_current(nullptr);
        ::unsetenv("MURVEX_FORCE_IM_REQUIRED");
    }
    // The same object is handed to desktop::set_current; tests script its answers through set_*
    // calls and read back what it recorded.
    std::shared_ptr<desktop::HeadlessDesktop> desk;
    testkit::TempDir dir;
};

}  // namespace

TEST_F(Permissions, UnavailableCallsFallBackEachTheirOwnWay) {
    struct Case {
        std::string call;
        std::function<bool()> read;
        bool fallback;
        std::string warning;
    };
    // Each case names the desktop call made unavailable, the read under test, the value that read
    // must fall back to, and the start of the warning it must log.
    const std::vector<Case> cases = {
        {"authorizationStatusForMediaType", [] { return check_microphone() == 3 && microphone_granted(); }, true,
         "AVCaptureDevice.authorizationStatus unavailable: "},
        {"AXIsProcessTrusted", [] { return check_accessibility(); }, false, "AXIsProcessTrusted unavailable: "},
        {"CGPreflightListenEventAccess", [] { return check_input_monitoring(); }, true,
         "CGPreflightListenEventAccess unavailable: "},
        {"IOHIDCheckAccess", [] { return input_monitoring_granted(); }, false, "IOHIDCheckAccess unavailable: "},
    };
    // Every iteration first sets all four answers to the opposite of their case's fallback:
    // microphone denied against true, accessibility true against false, preflight false against
    // true, HID granted against false. A matching result can then only come from the fallback
    // path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        desk->set_microphone_status(MicStatus::DENIED);
        desk->set_accessibility(true);
        desk->set_listen_event_preflight(false);
        desk->set_input_monitoring_access(desktop::HID_ACCESS_GRANTED);
        desk->set_unavailable(c.call);
        testkit::LogCapture logs;
        EXPECT_EQ(c.read(), c.fallback);
        EXPECT_GE(logs.count(c.warning), 1u);
        // Restoring the call leaves exactly one unavailable call for the next case.
        desk->set_unavailable(c.call, false);
    }
    // The prompting forms fall back to the plain reads.
    desk->set_unavailable("AXIsProcessTrustedWithOptions");
    // With AXIsProcessTrustedWithOptions gone, prompt_accessibility returns the plain
    // accessibility answer, here true.
    desk->set_accessibility(true);
    EXPECT_TRUE(prompt_accessibility());
    // Likewise request_input_monitoring returns the plain HID check, which is denied here, so
    // false.
    desk->set_unavailable("IOHIDRequestAccess");
    desk->set_input_monitoring_access(desktop::HID_ACCESS_DENIED);
    EXPECT_FALSE(request_input_monitoring());
}

TEST_F(Permissions, InputMonitoringAccessTypesAndTheCombinedAnswer) {
    // An access value of 0 counts as granted; 1 and 2 do not.
    for (auto [access, granted] : {std::pair{0, true}, {1, false}, {2, false}}) {
        desk->set_input_monitoring_access(access);
        EXPECT_EQ(input_monitoring_granted(), granted) << access;
    }
    desk->set_input_monitoring_access(desktop::HID_ACCESS_DENIED);
    // On OS major version 26 input monitoring is not required, so all_permissions_granted is true
    // despite the denied HID access. It must not even read IOHIDCheckAccess, because making that
    // call unavailable would otherwise log a warning.
    desk->set_os_major_version(26);
    desk->set_unavailable("IOHIDCheckAccess");  // a read would log a warning
    testkit::LogCapture logs;
    EXPECT_TRUE(all_permissions_granted());
    EXPECT_FALSE(logs.contains("IOHIDCheckAccess"));
    desk->set_unavailable("IOHIDCheckAccess", false);
    // On 15 the requirement applies again, so the denied access fails the combined answer until it
    // is granted. A microphone that is NOT_DETERMINED fails it too.
    desk->set_os_major_version(15);
    EXPECT_FALSE(all_permissions_granted());
    desk->set_input_monitoring_access(desktop::HID_ACCESS_GRANTED);
    EXPECT_TRUE(all_permissions_granted());
    desk->set_microphone_status(MicStatus::NOT_DETERMINED);
    EXPECT_FALSE(all_permissions_granted());
}

TEST_F(Permissions, InputMonitoringRequirementAndItsDevelopmentOverride) {
    struct Case {
        std::string name;
        bool dev;
        std::optional<std::string> env;
        bool sentinel;
        std::optional<int> os;
        bool expected;
    };
    // Production ignores both MURVEX_FORCE_IM_REQUIRED and the force_im_required sentinel and lets
    // the OS version decide. In development a set variable wins: only the exact string "1" forces
    // it on, while "0", empty and "true" force it off even with the sentinel on OS 15. Without the
    // variable the sentinel forces it on, and otherwise the OS decides. Of the versions tried only
    // 15 requires it, and an unreadable version counts as not required.
    const std::vector<Case> cases = {
        {"production, macOS 15", false, "0", true, 15, true},
        {"production ignores the override", false, "1", true, 26, false},
        {"dev: 1 forces on", true, "1", false, 26, true},
        {"dev: 0 forces off", true, "0", true, 15, false},
        {"dev: empty forces off", true, "", true, 15, false},
        {"dev: true is not 1", true, "true", true, 15, false},
        {"dev: sentinel forces on", true, std::nullopt, true, 26, true},
        {"dev: no sentinel, OS decides", true, std::nullopt, false, 26, false},
        {"OS 15", false, std::nullopt, false, 15, true},
        {"OS 16", false, std::nullopt, false, 16, false},
        {"OS 25", false, std::nullopt, false, 25, false},
        {"unreadable OS", false, std::nullopt, false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto config_dir = dir.path() / "Murvex-Dev";
        std::filesystem::create_directories(config_dir);
        // The sentinel is removed each time so a file written by an earlier case does not carry
        // over; create_directories lets the first case start from an empty temporary directory.
        std::filesystem::remove(config_dir / "force_im_required");
        if (c.sentinel) std::ofstream(config_dir / "force_im_required") << "";
        set_flavour(Flavour{c.dev, config_dir, c.dev ? "com.murvex.app.dev" : "com.murvex.app"});
        // setenv with overwrite 1 replaces any value an earlier case left.
        if (c.env) ::setenv("MURVEX_FORCE_IM_REQUIRED", c.env->c_str(), 1);
        else ::unsetenv("MURVEX_FORCE_IM_REQUIRED");
        desk->set_os_major_version(c.os);
        testkit::LogCapture logs;
        EXPECT_EQ(im_required(), c.expected);
        // Expects exactly one warning when the OS version cannot be read, and none otherwise.
        EXPECT_EQ(logs.count("operatingSystemVersion read failed: "), c.os ? 0u : 1u);
    }
}

TEST_F(Permissions, MicrophoneRequestAnswersOnAForeignThread) {
    desk->set_microphone_status(MicStatus::NOT_DETERMINED);
    desk->set_microphone_answer(false);
    std::mutex mu;
    std::optional<bool> answer;
    std::thread::id answered_on;
    // The completion is called from another thread, so the answer and its thread id are written
    // and read only under mu.
    request_microphone([&](bool granted) {
        std::lock_guard lock(mu);
        answer = granted;
        answered_on = std::this_thread::get_id();
    });
    ASSERT_TRUE(testkit::wait_until([&] {
        std::lock_guard lock(mu);
        return answer.has_value();
    }));
    {
        std::lock_guard lock(mu);
        EXPECT_FALSE(*answer);
        EXPECT_NE(answered_on, std::this_thread::get_id());
    }
    // The refusal is kept: the status now reads DENIED.
    EXPECT_EQ(check_microphone(), MicStatus::DENIED);
    // A request without a completion still reaches the desktop, which counts both requests.
    request_microphone();  // no completion: the answer is dropped
    EXPECT_EQ(desk->microphone_requests(), 2);

    // Without the request call the completion runs at once on our thread.
    desk->set_unavailable("requestAccessForMediaType");
    desk->set_microphone_status(MicStatus::GRANTED);
    testkit::LogCapture logs;
    int calls = 0;
    const auto caller = std::this_thread::get_id();
    // With requestAccessForMediaType unavailable, the completion is called synchronously on the
    // caller's thread with the current status, GRANTED, so true. Its exception is caught and
    // logged rather than propagated, since the test goes on to the checks below with calls at 1.
    request_microphone([&](bool granted) {
        ++calls;
        EXPECT_TRUE(granted);
        EXPECT_EQ(std::this_thread::get_id(), caller);
        throw std::runtime_error("ui gone");
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(logs.count("requestAccessForMediaType_ unavailable: "), 1u);
    EXPECT_EQ(logs.count("mic permission callback failed"), 1u);
}

TEST_F(Permissions, OpenSettingsUsesTheFlavoursLinks) {
    testkit::LogCapture logs;
    // An unknown category returns false, is logged, and opens nothing.
    EXPECT_FALSE(open_settings("camera"));
    EXPECT_EQ(logs.count("unknown settings category: camera"), 1u);
    EXPECT_TRUE(desk->opened_urls().empty());

    // In the development flavour the notifications link carries that flavour's bundle id, and
    // input_monitoring opens the ListenEvent privacy pane.
    set_flavour(Flavour{true, dir.path(), "com.murvex.app.dev"});
    EXPECT_TRUE(open_settings("notifications"));
    EXPECT_TRUE(open_settings("input_monitoring"));
    EXPECT_EQ(desk->opened_urls(),
              (std::vector<std::string>{
                  "x-apple.systempreferences:com.apple.Notifications-Settings.extension?id=com.murvex.app.dev",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent"}));
    // A failing openURL is reported as false with one log line.
    desk->set_unavailable("openURL");
    EXPECT_FALSE(open_settings("microphone"));
    EXPECT_EQ(logs.count("open settings failed: "), 1u);
}

TEST_F(Permissions, NotificationSettingsAndRequests) {
    // Provisional and authorized statuses count as granted; not determined and denied do not.
    for (auto [status, granted] : {std::pair{desktop::NOTIFY_PROVISIONAL, true}, {desktop::NOTIFY_AUTHORIZED, true},
                                   {desktop::NOTIFY_NOT_DETERMINED, false}, {desktop::NOTIFY_DENIED, false}}) {
        desk->set_notification_status(status);
        EXPECT_EQ(check_notifications(), granted) << status;
    }
    // An answer that comes after the 1 s bound changes nothing the caller sees.
    desk->set_notification_status(desktop::NOTIFY_AUTHORIZED);
    // Held answers never reach check_notifications in time, so it gives up after its wait (at
    // least 900 ms pass) and returns false. Releasing them afterwards shows that a late answer
    // changes nothing the caller already has.
    desk->hold_notification_answers(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(check_notifications());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    desk->release_held_answers();

    testkit::LogCapture logs;
    desk->set_notification_status(desktop::NOTIFY_NOT_DETERMINED);
    desk->set_notification_answer(false);
    // Authorization requests answer asynchronously, so the logged result is awaited. The second
    // answer carries an error text, and that text is what gets logged.
    register_notifications();
    ASSERT_TRUE(testkit::wait_until([&] { return logs.contains("notification authorization granted=False"); }));
    desk->set_notification_answer(false, "denied by policy");
    register_notifications();
    ASSERT_TRUE(testkit::wait_until([&] { return logs.contains("requestAuthorization error: denied by policy"); }));

    // With the notification center unavailable, both check_notifications and notify log the same
    // warning, hence the count of two.
    desk->set_unavailable("UNUserNotificationCenter");
    EXPECT_FALSE(check_notifications());
    notify("a", "b");
    EXPECT_EQ(logs.count("UserNotifications unavailable: "), 2u);
}

TEST_F(Permissions, NotificationsAreSeparateAndSilentWhenOff) {
    testkit::LogCapture logs;
    // The same text is sent twice, then once more after the user has turned notifications off.
    notify("Murvex is back", "Permissions are restored - dictation works again.");
    notify("Murvex is back", "Permissions are restored - dictation works again.");
    desk->set_notification_status(desktop::NOTIFY_DENIED);
    notify("Microphone could not start", "x");
    const auto shown = desk->notifications();
    ASSERT_EQ(shown.size(), 3u);
    // Each notification gets its own identifier, a 36-character canonical UUID with version digit
    // 4, so two identical notifications do not replace each other.
    EXPECT_NE(shown[0].id, shown[1].id);
    EXPECT_EQ(shown[0].id.size(), 36u);
    EXPECT_EQ(shown[0].id[14], '4');
    EXPECT_TRUE(shown[0].shown && shown[1].shown);
    // The notification sent while denied still reaches the desktop but is not shown, and nothing
    // is logged to murvex.permissions.
    EXPECT_FALSE(shown[2].shown);
    EXPECT_TRUE(logs.messages("murvex.permissions").empty());
}

namespace {

// A program that writes a marker file when started.
std::filesystem::path marker_program(const std::filesystem::path& dir, const std::filesystem::path& marker) {
    const auto path = dir / "murvex";
    // The marker path is written between single quotes in the script, so it must not contain a
    // single quote itself. The chmod to 0755 that follows makes the script executable.
    std::ofstream(path) << "#!/bin/sh\necho started > '" << marker.string() << "'\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

TEST_F(Permissions, RelaunchHelperWaitsForTheOldProcessThenStartsTheBundle) {
    // A bundle path made of everything a shell would read as syntax.
    const auto app_dir = dir.path() / "My \"Murvex\" $HOME `id` 'x'.app";
    std::filesystem::create_directories(app_dir);
    const auto marker = dir.path() / "started";
    // The script sits inside app_dir, whose name holds double quotes, $HOME, backticks and single
    // quotes. The marker appears only if relaunch_helper_argv passes the path without a shell
    // reading any of it.
    const auto program = marker_program(app_dir, marker);

    platform::process::SpawnOptions old_process;
    // A sleeping process plays the old application, which the helper must wait for.
    old_process.argv = {"sleep", "30"};
    auto old = platform::process::spawn(old_process);
    ASSERT_TRUE(old);

    platform::process::SpawnOptions helper;
    helper.argv = relaunch_helper_argv(old->pid(), program.string());
    helper.new_session = true;
    auto relaunch = platform::process::spawn(helper);
    ASSERT_TRUE(relaunch);

    // While the old pid lives, the helper keeps waiting and the bundle has not started.
    EXPECT_FALSE(relaunch->wait_for(300ms));  // still waiting for the old pid
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Once the old process is killed and reaped, the helper must start the program and exit within
    // 5 s.
    old->kill(SIGKILL);
    old->wait();
    ASSERT_TRUE(relaunch->wait_for(5s));
    EXPECT_TRUE(std::filesystem::exists(marker));

    // An old process that is already gone: the bundle starts at once.
    std::filesystem::remove(marker);
    // old->pid() now names a process that has exited and been reaped, so the helper must not wait
    // at all.
    helper.argv = relaunch_helper_argv(old->pid(), program.string());
    auto quick = platform::process::spawn(helper);
    ASSERT_TRUE(quick);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(quick->wait_for(5s));
    // The helper is expected to finish in under 500 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms + 400ms);
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(Permissions, RestartSelfEndsTheApplicationOnlyWhenTheHelperStarted) {
    testkit::LogCapture logs;
    int terminated = 0;
    // Termination is replaced by a counter, so restart_self can run without ending the test
    // process.
    set_terminate_for_testing([&] { ++terminated; });

    // The bundle directory does not exist, so the helper cannot be spawned; restart_self logs the
    // failure and must not terminate.
    platform::bundle::Bundle missing{dir.path() / "Gone.app", nlohmann::ordered_json::object()};
    platform::bundle::set_main_bundle_for_testing(missing);
    restart_self();
    EXPECT_EQ(terminated, 0);
    EXPECT_EQ(logs.count("restart_self relaunch-helper spawn failed: "), 1u);

    // A bundle whose program only leaves a marker (the helper runs it once this test process ends).
    const auto app = dir.path() / "Murvex.app";
    // marker_program writes its script as Contents/MacOS/murvex and points the marker at
    // /dev/null, so the later run leaves nothing behind.
    std::filesystem::create_directories(app / "Contents" / "MacOS");
    marker_program(app / "Contents" / "MacOS", "/dev/null");
    platform::bundle::set_main_bundle_for_testing(platform::bundle::Bundle{app, nlohmann::ordered_json::object()});
    restart_self();
    EXPECT_EQ(terminated, 1);
    // The log line names this process's pid as the old pid, together with the bundle path.
    EXPECT_EQ(logs.count("restart_self: spawned relaunch helper (old_pid=" + std::to_string(::getpid()) +
                         ", bundle=" + app.string() + ")"),
              1u);
    // Restores the real main bundle and termination for later tests.
    platform::bundle::set_main_bundle_for_testing(std::nullopt);
    set_terminate_for_testing(nullptr);
}
