// Permission recovery: a required permission revoked while the application
// runs puts it into a visible degraded state (the attention icon, the "Fix
// permissions" row, an action modal at the point of failure); its return is
// confirmed by a notification and, when the keyboard permissions were among
// the missing, by a restart.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace murvex::daemon::recovery {

inline constexpr double MODAL_DEBOUNCE_SEC = 60.0;

// One evaluation's result. `degraded` and `missing` are always read and
// written together, so no reader sees one evaluation's flag with another's list.
struct Evaluation {
    bool degraded = false;
    std::vector<std::string> missing;  // in the order microphone, accessibility, input_monitoring
};

class PermissionRecoveryState {
public:
    Evaluation evaluation() const;
    bool degraded() const { return evaluation().degraded; }
    std::vector<std::string> missing() const { return evaluation().missing; }
    // Stores `next` and returns what it replaced, in one step.
    Evaluation publish(Evaluation next);
    // True (and stamps `now`) when no modal was let through in the last 60 s.
    bool try_stamp_modal(double now);
    double last_modal_ts() const;

    // Main thread only.
    bool ui_degraded = false;
    std::vector<std::string> ui_missing;

private:
    mutable std::mutex mu_;
    Evaluation eval_;
    double last_modal_ts_ = 0.0;
};

// What recovery needs of the application object.
class RecoveryHost {
public:
    virtual ~RecoveryHost() = default;
    virtual PermissionRecoveryState& recovery_state() = 0;
    // The capture child failed to start for the current cycle (written off the main thread).
    virtual bool capture_start_failed() = 0;
    // The value reconcile_capture_start_failed last acted on; main thread only.
    virtual bool& capture_start_failed_ui() = 0;
    // Shows or hides the dropdown's "Fix permissions" row; an application without the row ignores it.
    virtual void show_fix_permissions(bool visible) { (void)visible; }
    // Brings the application forward and runs the alert with "Open Settings"
    // (default) and "Not now"; true when "Open Settings" was chosen. Main thread.
    virtual bool run_action_alert(const std::string& subtitle, const std::string& message) = 0;
    // Hands `fn` to the main thread without waiting.
    virtual void call_on_main(std::function<void()> fn);
    // Starts a fresh instance and ends this one (the self-restart).
    virtual void restart();
    // Seconds on the monotonic clock.
    virtual double now();
};

std::vector<std::string> current_missing();
void evaluate(RecoveryHost& host);
void reconcile_ui(RecoveryHost& host);
void reconcile_capture_start_failed(RecoveryHost& host);
void report_accessibility_failure(RecoveryHost& host);
void report_microphone_failure(RecoveryHost& host);
std::string pane_for_missing(const PermissionRecoveryState& state);
void present_action_modal(RecoveryHost& host, const std::string& pane, const std::string& subtitle,
                          const std::string& message);
void run_action_modal(RecoveryHost& host, const std::string& pane, const std::string& subtitle,
                      const std::string& message);

// Offered under this module's name for the recording controller and the row's action.
bool microphone_granted();
bool open_settings(const std::string& category);

// "('microphone', 'accessibility')": how the log line shows a list.
std::string format_missing(const std::vector<std::string>& missing);

}  // namespace murvex::daemon::recovery
