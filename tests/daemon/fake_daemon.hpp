// The application object as the watchdog and recovery see it: its records,
// the status item's painter and every surface they touch, written down.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/watchdog.hpp"
#include "platform/runloop.hpp"

namespace murvex::testkit {

// Every host call is written to public fields that tests preset or read back, and mu guards only
// last_dirty.
class FakeDaemon : public daemon::watchdog::WatchdogHost {
public:
    // now() reads this ManualClock, so the test controls the time the watchdog sees by driving the
    // clock.
    explicit FakeDaemon(std::shared_ptr<platform::runloop::ManualClock> clock) : clock_(std::move(clock)) {}

    daemon::recovery::PermissionRecoveryState& recovery_state() override { return recovery; }
    bool capture_start_failed() override { return capture_failed; }
    bool& capture_start_failed_ui() override { return capture_failed_ui; }
    void show_fix_permissions(bool visible) override {
        fix_row_visible = visible;
        ++fix_row_changes;
    }
    // Each subtitle is recorded. Answers are taken front first from alert_answers, and an empty
    // queue answers false.
    bool run_action_alert(const std::string& subtitle, const std::string&) override {
        alerts.push_back(subtitle);
        if (alert_answers.empty()) return false;
        bool a = alert_answers.front();
        alert_answers.pop_front();
        return a;
    }
    void restart() override { ++restarts; }
    double now() override { return std::chrono::duration<double>(clock_->now().time_since_epoch()).count(); }

    std::string icon_current() override { return current; }
    // With paint_completes false, the paint is recorded but current keeps its old value, so
    // icon_current() disagrees with the last requested state.
    void apply_icon_state(const std::string& name) override {
        paints.push_back(name);
        if (paint_completes) current = name;
    }
    void verify_icon() override { ++verifies; }
    // std::exchange returns the flag and clears it in one step under mu, so each set_last_dirty is
    // taken at most once.
    bool take_last_dirty() override {
        std::lock_guard lock(mu);
        return std::exchange(last_dirty, false);
    }
    void set_last_dirty() {
        std::lock_guard lock(mu);
        last_dirty = true;
    }
    void refresh_paste_last() override { ++refreshes; }
    void publish(const std::string& event) override { published.push_back(event); }
    daemon::hotkey::HotkeyController* hotkey_ctrl() override { return ctrl; }

    daemon::recovery::PermissionRecoveryState recovery;
    std::atomic<bool> capture_failed{false};
    bool capture_failed_ui = false;
    bool fix_row_visible = false;
    int fix_row_changes = 0;
    std::vector<std::string> alerts;
    std::deque<bool> alert_answers;
    int restarts = 0;
    std::string current;
    bool paint_completes = true;
    std::vector<std::string> paints;
    int verifies = 0;
    std::mutex mu;
    bool last_dirty = false;
    int refreshes = 0;
    std::vector<std::string> published;
    // This is null until a test assigns one, so hotkey_ctrl() reports no controller by default.
    daemon::hotkey::HotkeyController* ctrl = nullptr;

private:
    std::shared_ptr<platform::runloop::ManualClock> clock_;
};

// The recording state, with each reset step written down in order.
class FakeRecordingState : public daemon::watchdog::RecordingStateView {
public:
    std::string phase() override { return phase_; }
    std::optional<double> error_deadline() override { return deadline; }
    bool recording() override { return recording_; }
    std::optional<bool> record_thread_running() override { return thread_running; }
    // Each setter appends a step string, so a test can compare the exact order of a reset against
    // steps.
    void set_recording(bool v) override { recording_ = v; steps.push_back(std::string("recording=") + (v ? "1" : "0")); }
    void set_discard(bool v) override { steps.push_back(std::string("discard=") + (v ? "1" : "0")); }
    void advance_record_seq() override { ++seq; steps.push_back("seq+1"); }
    void set_busy(bool v) override { steps.push_back(std::string("busy=") + (v ? "1" : "0")); }
    void signal_stop_event() override { steps.push_back("stop_event"); }
    // This resets thread_running to empty, which record_thread_running() then reports as empty
    // rather than false.
    void clear_record_thread() override { thread_running.reset(); steps.push_back("record_thread=none"); }
    // Changing the phase also drops any error deadline, so error_deadline() is empty after every
    // set_phase.
    void set_phase(const std::string& p) override {
        phase_ = p;
        deadline.reset();
        steps.push_back("phase=" + p);
    }

    // Defaults: idle phase, no deadline, not recording and no record thread.
    std::string phase_ = "idle";
    std::optional<double> deadline;
    bool recording_ = false;
    std::optional<bool> thread_running;
    int seq = 0;
    std::vector<std::string> steps;
};

}  // namespace murvex::testkit
