// test-tsan: yes
#include <gtest/gtest.h>

#include <thread>

#include "daemon/permissions.hpp"
#include "daemon/recovery.hpp"
#include "platform/desktop_headless.hpp"
#include "fake_daemon.hpp"
#include "log_capture.hpp"

using namespace murvex;
using namespace murvex::daemon::recovery;
using namespace std::chrono_literals;
namespace desktop = platform::desktop;

namespace {

// Fixture that wires a manual clock into the main loop and installs a headless desktop as the
// current one, so each test sets permission states and time itself. The FakeDaemon host stands in
// for the application and records fix-row changes, restarts and alerts.
class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        platform::runloop::main_loop().reset_for_testing(clock);
        desk = std::make_shared<desktop::HeadlessDesktop>();
        desktop::set_current(desk);
    }
    void TearDown() override {
        // Both globals are cleared so that no later test sees this desktop or clock.
        desktop::set_current(nullptr);
        platform::runloop::main_loop().reset_for_testing(nullptr);
    }
    std::vector<std::string> shown_notifications() {
        std::vector<std::string> out;
        // Only titles are kept, because the notification assertions compare titles alone.
        for (auto& n : desk->notifications()) out.push_back(n.title);
        return out;
    }
    // This member must stay declared before host: members are initialized in declaration order,
    // and host is built from clock.
    std::shared_ptr<platform::runloop::ManualClock> clock = std::make_shared<platform::runloop::ManualClock>();
    std::shared_ptr<desktop::HeadlessDesktop> desk;
    testkit::FakeDaemon host{clock};
};

}  // namespace

TEST_F(Recovery, MissingListAndPane) {
    // With every permission granted nothing is missing, and a recovery that was never evaluated
    // still points at the accessibility pane.
    EXPECT_TRUE(current_missing().empty());
    EXPECT_EQ(pane_for_missing(host.recovery), "accessibility");

    desk->set_microphone_status(desktop::MIC_DENIED);
    desk->set_accessibility(false);
    desk->set_input_monitoring_access(desktop::HID_ACCESS_DENIED);
    desk->set_unavailable("IOHIDCheckAccess");  // not required here: never read
    testkit::LogCapture logs;
    EXPECT_EQ(current_missing(), (std::vector<std::string>{"microphone", "accessibility"}));
    // With the default OS version the input-monitoring check is skipped altogether, so the
    // unavailable probe is never called and nothing about it is logged, even though access is
    // denied.
    EXPECT_FALSE(logs.contains("IOHIDCheckAccess"));
    desk->set_unavailable("IOHIDCheckAccess", false);

    // On major version 15 input monitoring is checked, and it joins the list after the other two.
    desk->set_os_major_version(15);
    EXPECT_EQ(current_missing(), (std::vector<std::string>{"microphone", "accessibility", "input_monitoring"}));
    evaluate(host);
    // The pane prefers accessibility, then input monitoring, then microphone, and the three
    // evaluations below step through that order as each one is granted.
    EXPECT_EQ(pane_for_missing(host.recovery), "accessibility");
    // Entering the degraded state logs a single line that lists every missing permission.
    EXPECT_EQ(logs.messages("murvex.recovery"),
              std::vector<std::string>{
                  "permission revoked, entering degraded state: ('microphone', 'accessibility', 'input_monitoring')"});
    desk->set_accessibility(true);
    evaluate(host);
    EXPECT_EQ(pane_for_missing(host.recovery), "input_monitoring");
    desk->set_input_monitoring_access(desktop::HID_ACCESS_GRANTED);
    evaluate(host);
    EXPECT_EQ(pane_for_missing(host.recovery), "microphone");
    // A single item keeps a trailing comma, like a one-element tuple.
    EXPECT_EQ(format_missing({"microphone"}), "('microphone',)");
}

TEST_F(Recovery, EdgesShowTheRowNotifyAndRestartOncePerEpisode) {
    desk->set_accessibility(false);
    evaluate(host);
    reconcile_ui(host);
    EXPECT_TRUE(host.fix_row_visible);
    EXPECT_EQ(host.recovery.ui_missing, std::vector<std::string>{"accessibility"});
    // A second reconcile with no change in between must not toggle the row again, so the count
    // stays at one.
    reconcile_ui(host);  // nothing changed: nothing happens
    EXPECT_EQ(host.fix_row_changes, 1);

    desk->set_accessibility(true);
    evaluate(host);
    reconcile_ui(host);
    reconcile_ui(host);
    EXPECT_FALSE(host.fix_row_visible);
    // Recovery brings one restart and one "Murvex is back" notification, even though reconcile
    // runs twice.
    EXPECT_EQ(host.restarts, 1);
    EXPECT_EQ(shown_notifications(), std::vector<std::string>{"Murvex is back"});
    EXPECT_TRUE(host.recovery.ui_missing.empty());
}

TEST_F(Recovery, MicrophoneOnlyEpisodeDoesNotRestartEvenIfAccessibilityFollows) {
    desk->set_microphone_status(desktop::MIC_DENIED);
    evaluate(host);
    reconcile_ui(host);
    desk->set_accessibility(false);  // joins `missing`, not the set captured on entry
    evaluate(host);
    reconcile_ui(host);
    EXPECT_EQ(host.recovery.missing(), (std::vector<std::string>{"microphone", "accessibility"}));
    // ui_missing keeps the set seen when the episode began, and that set decides the restart. Here
    // the episode began with the microphone alone, so recovery brings no restart, although the
    // notification still shows.
    EXPECT_EQ(host.recovery.ui_missing, std::vector<std::string>{"microphone"});
    desk->set_microphone_status(desktop::MIC_GRANTED);
    desk->set_accessibility(true);
    evaluate(host);
    reconcile_ui(host);
    EXPECT_EQ(host.restarts, 0);
    EXPECT_EQ(shown_notifications(), std::vector<std::string>{"Murvex is back"});
}

TEST_F(Recovery, RevokeAndRestoreBetweenTwoReconcilesLeaveNoTrace) {
    testkit::LogCapture logs;
    desk->set_accessibility(false);
    evaluate(host);
    desk->set_accessibility(true);
    // Both transitions happen before the UI reconciles, so the UI never sees an episode. Only the
    // two state-change log lines remain.
    evaluate(host);
    reconcile_ui(host);
    EXPECT_EQ(host.fix_row_changes, 0);
    EXPECT_EQ(host.restarts, 0);
    EXPECT_TRUE(desk->notifications().empty());
    EXPECT_EQ(logs.messages("murvex.recovery").size(), 2u);
}

TEST_F(Recovery, ActionModalIsDebouncedAcrossBothKinds) {
    testkit::LogCapture logs;
    desk->set_accessibility(false);
    host.alert_answers = {true};
    // The alert is queued on the main loop, so nothing shows until the loop is drained. The one
    // queued answer accepts it, which opens the accessibility settings pane.
    report_accessibility_failure(host);
    EXPECT_TRUE(host.alerts.empty());  // shown on the main thread, later
    platform::runloop::main_loop().run_until_idle();
    EXPECT_EQ(host.alerts, std::vector<std::string>{"Murvex can't type right now"});
    EXPECT_EQ(desk->opened_urls(),
              std::vector<std::string>{"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"});
    EXPECT_TRUE(host.recovery.degraded());  // evaluated at use time

    // One 60-second debounce window covers both failure kinds. A microphone report 59 s after the
    // accessibility alert is dropped and logged by kind.
    clock->advance(59s);
    report_microphone_failure(host);
    platform::runloop::main_loop().run_until_idle();
    EXPECT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(logs.count("recovery modal debounced (microphone)"), 1u);

    clock->advance(1s);  // 60 s after the last one let through
    report_microphone_failure(host);
    platform::runloop::main_loop().run_until_idle();
    EXPECT_EQ(host.alerts.back(), "Murvex can't hear you right now");
    // Only one answer was queued, so this second alert is declined and opens no URL.
    EXPECT_EQ(desk->opened_urls().size(), 1u);  // "Not now" opens nothing
}

TEST_F(Recovery, CaptureStartNotificationOnRisingEdgesOnly) {
    // The notification shows only when a reconcile sees the value rise from not failed to failed.
    // The repeat, the fall, and the rise that ends before the next reconcile add nothing. A
    // capture failure neither degrades recovery nor touches the fix row.
    host.capture_failed = true;
    reconcile_capture_start_failed(host);
    reconcile_capture_start_failed(host);
    host.capture_failed = false;
    reconcile_capture_start_failed(host);
    host.capture_failed = true;  // rises and falls between two reconciles
    host.capture_failed = false;
    reconcile_capture_start_failed(host);
    EXPECT_EQ(shown_notifications(), std::vector<std::string>{"Microphone could not start"});
    EXPECT_FALSE(host.recovery.degraded());
    EXPECT_EQ(host.fix_row_changes, 0);
}

// A snapshot is torn if degraded disagrees with whether missing is empty. Three evaluators race a
// flipper that toggles accessibility 300 times, while a reader keeps taking snapshots.
TEST_F(Recovery, ConcurrentEvaluationsPublishWholeSnapshots) {
    std::atomic<bool> go{true};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (go) {
            const Evaluation e = host.recovery.evaluation();
            if (e.degraded == e.missing.empty()) ++torn;
        }
    });
    std::thread flipper([&] {
        for (int i = 0; i < 300; ++i) desk->set_accessibility(i % 2 == 0);
    });
    std::vector<std::thread> evaluators;
    for (int t = 0; t < 3; ++t)
        evaluators.emplace_back([&] {
            for (int i = 0; i < 200; ++i) evaluate(host);
        });
    flipper.join();
    for (auto& t : evaluators) t.join();
    // The reader is stopped only after all writers have joined, so its checks cover the whole run.
    go = false;
    reader.join();
    EXPECT_EQ(torn, 0);
}
