// The 50 ms supervisor on the main thread: publishes history changes,
// re-reads revoked permissions, paints the status item from the owned state,
// has the status item verified, releases a stuck hold and recovers a dead
// recording worker. It also owns the self-heal escalation marker.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "daemon/recovery.hpp"

namespace murvex::daemon::hotkey {
class HotkeyController;
}  // namespace murvex::daemon::hotkey

namespace murvex::daemon::watchdog {

inline constexpr double ICON_CHECK_INTERVAL = 2.0;
inline constexpr double DEGRADED_RECHECK_INTERVAL = 2.0;
inline constexpr double HOLD_UP_DEBOUNCE_SEC = 0.25;

struct WatchdogState {
    double last_icon_check = 0.0;
    std::optional<double> hold_up_since;
    double last_degraded_recheck = 0.0;
};

// The recording state's fields that the tick reads, and the steps of the
// dead-worker reset (the recording lifecycle owns the record).
class RecordingStateView {
public:
    virtual ~RecordingStateView() = default;
    virtual std::string phase() = 0;  // "idle", "starting", "recording", "transcribing", "error"
    virtual std::optional<double> error_deadline() = 0;
    virtual bool recording() = 0;
    // None while no worker is stored; else whether it still runs. Never blocks.
    virtual std::optional<bool> record_thread_running() = 0;
    virtual void set_recording(bool value) = 0;
    virtual void set_discard(bool value) = 0;
    virtual void advance_record_seq() = 0;
    virtual void set_busy(bool value) = 0;
    virtual void signal_stop_event() = 0;  // when one is set
    virtual void clear_record_thread() = 0;
    virtual void set_phase(const std::string& phase) = 0;  // also sets or clears the error deadline
};

// What the tick needs of the application object and the menu-bar shell.
class WatchdogHost : public recovery::RecoveryHost {
public:
    virtual std::string icon_current() = 0;                   // the state last painted ("" at first)
    virtual void apply_icon_state(const std::string& name) = 0;  // paints; records it when painted
    virtual void verify_icon() = 0;
    virtual bool take_last_dirty() = 0;  // reads and clears the history-changed flag under its lock
    virtual void refresh_paste_last() = 0;
    virtual void publish(const std::string& event) = 0;
    virtual hotkey::HotkeyController* hotkey_ctrl() = 0;
};

std::string project(const std::string& phase, bool degraded, bool capture_failed,
                    std::optional<double> error_deadline, double now);
void tick(WatchdogHost& daemon, WatchdogState& state, RecordingStateView& recording_state);
std::optional<bool> hotkey_physically_down(WatchdogHost& daemon);
void recover_dead_thread(WatchdogHost& daemon, RecordingStateView& recording_state);

// The marker carries "this loss already used its relaunch" across a restart.
std::filesystem::path selfheal_escalation_marker_path();
void mark_selfheal_escalation();
bool consume_selfheal_escalation_marker();
void clear_selfheal_escalation_marker();

}  // namespace murvex::daemon::watchdog
