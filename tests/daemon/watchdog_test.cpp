/*
 * Tests the watchdog in two layers. The first is project, a pure mapping from recording phase,
 * degraded and capture-failed flags and an error deadline to an icon name. The second is tick, run
 * against a fake daemon, a fake recording state, a headless desktop and a manual clock. Each
 * tick_for runs one tick and then advances the clock, so elapsed times are exact sums of steps.
 * The cases cover repainting on change, periodic verification, a stuck hold released from the
 * physical key state, recovery of a dead worker, the permission-degraded cycle and the self-heal
 * escalation marker file.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/hotkey.hpp"
#include "daemon/watchdog.hpp"
#include "platform/desktop_headless.hpp"
#include "support/temp_library.hpp"
#include "fake_daemon.hpp"
#include "log_capture.hpp"

using namespace murvex;
using namespace murvex::daemon::watchdog;
using namespace std::chrono_literals;
namespace desktop = platform::desktop;
using daemon::hotkey::HkState;
using daemon::hotkey::HotkeyController;

// An error phase shows the error icon only while now is before its deadline; a deadline equal to
// now already counts as passed. After that, or with no deadline, it falls back to the resting
// icon: attention when degraded or capture failed, idle otherwise. starting, recording and
// transcribing keep their own icons (transcribing shows transcription) even with those flags set.
TEST(WatchdogProject, ProjectionTable) {
    struct Case {
        std::string phase;
        bool degraded;
        bool capture_failed;
        std::optional<double> deadline;
        std::string icon;
    };
    const double now = 100.0;
    const std::vector<Case> cases = {
        {"error", false, false, 100.5, "error"},
        {"error", true, false, 100.5, "error"},
        {"error", false, false, 100.0, "idle"},  // at the deadline: the resting icon
        {"error", true, false, 99.0, "attention"},
        {"error", false, false, std::nullopt, "idle"},
        {"error", false, true, std::nullopt, "attention"},
        {"idle", false, false, std::nullopt, "idle"},
        {"idle", true, false, std::nullopt, "attention"},
        {"idle", false, true, std::nullopt, "attention"},
        {"starting", true, true, std::nullopt, "starting"},
        {"recording", true, false, std::nullopt, "recording"},
        {"transcribing", false, true, std::nullopt, "transcription"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(project(c.phase, c.degraded, c.capture_failed, c.deadline, now), c.icon)
            << c.phase << " " << c.degraded << c.capture_failed;
}

namespace {

class Watchdog : public ::testing::Test {
protected:
    // The begin callback marks the fake recording live and records "begin <mode>". The end
    // callback records whether it transcribes or discards. The config callback reads mode on each
    // call, so changing mode and then calling rebind switches hold to toggle.
    void SetUp() override {
        platform::runloop::main_loop().reset_for_testing(clock);
        desk = std::make_shared<desktop::HeadlessDesktop>();
        desktop::set_current(desk);
        ctrl = std::make_unique<HotkeyController>(
            [this](const std::string& mode, bool) {
                rs.recording_ = true;
                rs.phase_ = "recording";
                requests.push_back("begin " + mode);
                return true;
            },
            [this](bool transcribe, bool silent) {
                rs.recording_ = false;
                requests.push_back(std::string("end ") + (transcribe ? "transcribe" : "discard") +
                                   (silent ? " silent" : ""));
            },
            [] { return true; }, [this] { return daemon::hotkey::HotkeyConfig{"right_shift", mode, 4}; }, clock);
        // Gives tick access to the controller, which it needs to force a stuck hold's release.
        host.ctrl = ctrl.get();
    }
    void TearDown() override {
        // The current desktop and the main loop are process-wide, so both are cleared to keep this
        // clock and desktop out of other tests.
        desktop::set_current(nullptr);
        platform::runloop::main_loop().reset_for_testing(nullptr);
    }
    // One tick, then the clock moves on by `step`.
    void tick_for(std::chrono::milliseconds step = 50ms) {
        tick(host, state, rs);
        clock->advance(step);
    }

    std::shared_ptr<platform::runloop::ManualClock> clock = std::make_shared<platform::runloop::ManualClock>();
    std::shared_ptr<desktop::HeadlessDesktop> desk;
    testkit::FakeDaemon host{clock};
    testkit::FakeRecordingState rs;
    WatchdogState state;
    std::string mode = "hold";
    std::vector<std::string> requests;
    std::unique_ptr<HotkeyController> ctrl;
};

}  // namespace

// The first tick paints idle and verifies once. Ten more ticks with nothing changed paint nothing.
TEST_F(Watchdog, PaintsOnChangeVerifiesEveryTwoSecondsAndPublishesOnce) {
    tick_for();
    EXPECT_EQ(host.paints, std::vector<std::string>{"idle"});
    EXPECT_EQ(host.verifies, 1);
    for (int i = 0; i < 10; ++i) tick_for();
    EXPECT_EQ(host.paints.size(), 1u);

    host.set_last_dirty();
    host.set_last_dirty();
    // The two dirty marks made before these ticks are coalesced into one refresh and one
    // transcripts.dirty publication.
    tick_for();
    tick_for();
    EXPECT_EQ(host.refreshes, 1);
    EXPECT_EQ(host.published, std::vector<std::string>{"transcripts.dirty"});

    for (int i = 0; i < 40; ++i) tick_for();  // 2.1 s more
    // The last of these ticks runs at 2.6 s on the manual clock, so exactly one more two-second
    // verify has come due since the first at 0.
    EXPECT_EQ(host.verifies, 2);

    // A paint that does not complete is asked for again on every tick.
    host.paint_completes = false;
    rs.phase_ = "transcribing";
    tick_for();
    tick_for();
    // idle is not repainted, because its paint completed. Each tick asks again for the
    // transcription paint that never completes.
    EXPECT_EQ(host.paints, (std::vector<std::string>{"idle", "transcription", "transcription"}));
}

// Timeline: the press happens at 0, and the key still reads down at the 1.0 s tick. The first up
// reading at 1.05 s only stamps the time. At 1.30 s the key has been up exactly 0.25 s and nothing
// happens. At 1.35 s it has been up 0.30 s, so the hold is released; held_ms 1350 is measured from
// the press.
TEST_F(Watchdog, StuckHoldIsReleasedAfterTheKeyReadsUpForMoreThanAQuarterSecond) {
    testkit::LogCapture logs;
    desk->set_modifier_flags(desktop::FLAG_DEVICE_RIGHT_SHIFT | desktop::FLAG_SHIFT);
    ctrl->on_press();  // a hold whose release never arrives
    ASSERT_EQ(ctrl->state(), HkState::Hold);
    clock->advance(1s);
    tick_for();
    desk->set_modifier_flags(0);  // the key is physically up
    tick_for(250ms);              // first up reading: stamp only
    tick_for();                   // exactly 0.25 s: nothing
    EXPECT_EQ(ctrl->state(), HkState::Hold);
    tick_for();                   // 0.30 s: released
    ASSERT_TRUE(ctrl->flush());
    EXPECT_EQ(ctrl->state(), HkState::Idle);
    // The forced release ends the hold with a transcribe request, as if the key had come up
    // normally.
    EXPECT_EQ(requests, (std::vector<std::string>{"begin hold", "end transcribe"}));
    EXPECT_EQ(logs.count("recording stuck: right_shift physically up but FSM in HOLD, forcing release mode=hold "
                         "held_ms=1350"),
              1u);
    ctrl->hid_callback({true, 7, 0xE5, 0});  // the late release ends nothing twice
    EXPECT_EQ(requests.size(), 2u);
}

// Each stamp is followed 0.2 s later by a reading that restarts the debounce: first a down key,
// then an unreadable flags source. The final stamp is still only 0.2 s old at the last tick, below
// the 0.25 s threshold.
TEST_F(Watchdog, DownOrUnreadableKeyRestartsTheDebounceAndToggleIsLeftAlone) {
    ctrl->on_press();
    desk->set_modifier_flags(0);
    tick_for(200ms);  // stamp
    desk->set_modifier_flags(desktop::FLAG_DEVICE_RIGHT_SHIFT);
    tick_for();       // down: debounce restarts
    desk->set_modifier_flags(0);
    tick_for(200ms);  // stamp again
    desk->set_unavailable("CGEventSourceFlagsState");
    tick_for();       // unreadable: restarts, never releases
    desk->set_unavailable("CGEventSourceFlagsState", false);
    tick_for(200ms);
    tick_for();
    ASSERT_TRUE(ctrl->flush());
    EXPECT_EQ(ctrl->state(), HkState::Hold);
    // The last stamp is still pending, which shows the debounce restarted rather than being
    // cleared for good.
    EXPECT_EQ(state.hold_up_since.has_value(), true);

    // In toggle mode, twenty ticks with the key up leave the recording running; only a hold is
    // released from the physical key state.
    mode = "toggle";
    ctrl->rebind();
    requests.clear();
    ctrl->on_press();
    for (int i = 0; i < 20; ++i) tick_for();
    ASSERT_TRUE(ctrl->flush());
    EXPECT_EQ(ctrl->state(), HkState::Toggle);
    EXPECT_EQ(requests, std::vector<std::string>{"begin toggle"});
}

// In the error phase with the worker flagged running, the tick changes nothing. Once
// thread_running turns false, a single recovery runs the listed steps in this order, returns the
// controller to Idle and the icon to idle. The second tick does not repeat it.
TEST_F(Watchdog, DeadWorkerIsRecoveredOnce) {
    testkit::LogCapture logs;
    mode = "toggle";
    ctrl->rebind();
    ctrl->on_press();
    rs.phase_ = "error";
    rs.deadline = 1e12;
    rs.thread_running = true;
    tick_for();
    EXPECT_TRUE(rs.steps.empty());

    rs.thread_running = false;
    tick_for();
    tick_for();
    EXPECT_EQ(rs.steps, (std::vector<std::string>{"recording=0", "discard=1", "seq+1", "busy=0", "stop_event",
                                                  "record_thread=none", "phase=idle"}));
    EXPECT_EQ(ctrl->state(), HkState::Idle);
    EXPECT_EQ(logs.count("recording stuck: worker thread dead, forcing recovery"), 1u);
    EXPECT_EQ(host.current, "idle");

    // A live recording whose worker is not stored yet is skipped.
    rs.recording_ = true;
    // nullopt stands for a worker not yet stored; with recording live, the tick must not treat
    // that as a dead worker.
    rs.thread_running.reset();
    rs.steps.clear();
    tick_for();
    EXPECT_TRUE(rs.steps.empty());
}

// While not degraded, the tick never reads permissions, so revoking them changes nothing on its
// own. Degraded mode starts only from report_accessibility_failure. Once the grant returns, ten
// seconds of ticks must restart exactly once, hide the fix row, show idle and post one
// notification.
TEST_F(Watchdog, RevokeAndRestoreLeadToExactlyOneRestart) {
    testkit::LogCapture logs;
    tick_for();
    desk->set_unavailable("IOHIDCheckAccess");
    desk->set_accessibility(false);
    for (int i = 0; i < 100; ++i) tick_for();  // not degraded: the tick never reads permissions
    EXPECT_FALSE(host.recovery.degraded());
    EXPECT_EQ(host.current, "idle");

    daemon::recovery::report_accessibility_failure(host);  // a paste found the grant off
    // Drains what report_accessibility_failure queued on the main loop, so the alert exists before
    // the next tick looks at the state.
    platform::runloop::main_loop().run_until_idle();
    EXPECT_EQ(host.alerts.size(), 1u);
    tick_for();
    EXPECT_TRUE(host.fix_row_visible);
    EXPECT_EQ(host.current, "attention");

    desk->set_accessibility(true);  // the user turns it back on
    for (int i = 0; i < 200; ++i) tick_for();  // 10 s of ticks
    EXPECT_EQ(host.restarts, 1);
    EXPECT_FALSE(host.fix_row_visible);
    EXPECT_EQ(host.current, "idle");
    ASSERT_EQ(desk->notifications().size(), 1u);
    EXPECT_EQ(desk->notifications()[0].title, "Murvex is back");
    EXPECT_EQ(logs.count("permission revoked, entering degraded state: ('accessibility',)"), 1u);
    EXPECT_EQ(logs.count("permission restored, leaving degraded state"), 1u);
}

// mark writes "1" and may repeat; consume returns whether the marker existed and deletes it; clear
// removes it without reporting; consuming or clearing with no marker is harmless. None of these
// calls logs under the watchdog's logger.
TEST(WatchdogMarker, ConsumeClearAndMark) {
    testkit::TempLibrary library;
    testkit::LogCapture logs;
    EXPECT_FALSE(consume_selfheal_escalation_marker());
    clear_selfheal_escalation_marker();
    mark_selfheal_escalation();
    mark_selfheal_escalation();
    std::ifstream in(selfheal_escalation_marker_path());
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "1");
    EXPECT_TRUE(consume_selfheal_escalation_marker());
    EXPECT_FALSE(std::filesystem::exists(selfheal_escalation_marker_path()));
    mark_selfheal_escalation();
    clear_selfheal_escalation_marker();
    EXPECT_FALSE(std::filesystem::exists(selfheal_escalation_marker_path()));
    EXPECT_TRUE(logs.messages("murvex.watchdog").empty());
}
