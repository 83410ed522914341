/*
 * Runs one supervision pass per tick call and maps recording phases to status-item states. Each
 * tick takes the history-changed flag and rechecks a degraded recovery state at most every
 * DEGRADED_RECHECK_INTERVAL seconds. It then reconciles the UI and, when the icon differs from
 * project's result, paints it. While recording, it watches for a hold whose key is physically up
 * and for a worker thread that died. WatchdogState carries the timers from one tick to the next,
 * and the marker functions log failures instead of throwing them.
 */
#include "daemon/watchdog.hpp"

#include "daemon/hotkey.hpp"

#include <fmt/format.h>

#include "data/config.hpp"
#include "platform/desktop.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace murvex::daemon::watchdog {
namespace {

const platform::log::Logger& logger() {
    static const platform::log::Logger l = platform::log::get_logger("murvex.watchdog");
    return l;
}

std::string phase_icon(const std::string& phase) {
    // Only "transcribing" maps to a different name; any unknown phase shows as idle.
    if (phase == "starting") return "starting";
    if (phase == "recording") return "recording";
    if (phase == "transcribing") return "transcription";
    return "idle";
}

}  // namespace

std::string project(const std::string& phase, bool degraded, bool capture_failed,
                    std::optional<double> error_deadline, double now) {
    // Example: phase "error" with deadline 10 shows "error" at now 9. At now 11 it shows
    // "attention" if degraded or capture failed, else "idle". Active phases ignore the ambient
    // flags.
    const bool ambient = degraded || capture_failed;
    if (phase == "error") {
        if (error_deadline && now < *error_deadline) return "error";
        return ambient ? "attention" : "idle";
    }
    if (phase == "idle") return ambient ? "attention" : "idle";
    return phase_icon(phase);
}

std::optional<bool> hotkey_physically_down(WatchdogHost& daemon) {
    try {
        auto* ctrl = daemon.hotkey_ctrl();
        // A missing controller is turned into an exception so it takes the same logged path as a
        // failed poll and yields nullopt.
        if (!ctrl) throw std::runtime_error("no hotkey controller");
        const std::uint64_t flags = platform::desktop::current().modifier_flags();
        return (flags & ctrl->hotkey_mask()) != 0;
    } catch (...) {
        logger().log_exc(platform::log::Level::INFO, std::current_exception(), "physical hotkey poll failed");
        return std::nullopt;
    }
}

void recover_dead_thread(WatchdogHost& daemon, RecordingStateView& rs) {
    logger().warning("recording stuck: worker thread dead, forcing recovery");
    // The steps run in this order, and the phase goes to idle last, after the flags, sequence,
    // hotkey machine, stop event and stored thread are reset.
    rs.set_recording(false);
    rs.set_discard(true);
    rs.advance_record_seq();
    if (auto* ctrl = daemon.hotkey_ctrl()) ctrl->force_idle();
    rs.set_busy(false);
    rs.signal_stop_event();
    rs.clear_record_thread();
    rs.set_phase("idle");
}

void tick(WatchdogHost& daemon, WatchdogState& state, RecordingStateView& rs) {
    // Taken at the start of every tick, so the flag is cleared even on ticks that return early.
    const bool last_dirty = daemon.take_last_dirty();
    const double now = daemon.now();

    auto& recovery_state = daemon.recovery_state();
    // Example: with the last recheck at 0, a tick at 1.5 skips it and one at 2.0 evaluates.
    if (recovery_state.degraded() && now - state.last_degraded_recheck >= DEGRADED_RECHECK_INTERVAL) {
        state.last_degraded_recheck = now;
        recovery::evaluate(daemon);
    }
    recovery::reconcile_ui(daemon);
    recovery::reconcile_capture_start_failed(daemon);

    const std::string desired =
        project(rs.phase(), recovery_state.degraded(), daemon.capture_start_failed(), rs.error_deadline(), now);
    // The icon is painted only on change, so steady ticks do no repaint.
    if (desired != daemon.icon_current()) daemon.apply_icon_state(desired);

    if (last_dirty) {
        daemon.refresh_paste_last();
        daemon.publish("transcripts.dirty");
    }
    if (now - state.last_icon_check >= ICON_CHECK_INTERVAL) {
        state.last_icon_check = now;
        daemon.verify_icon();
    }

    if (!rs.recording()) {
        state.hold_up_since.reset();
        return;
    }
    auto* ctrl = daemon.hotkey_ctrl();
    if (ctrl && ctrl->state() == hotkey::HK_HOLD) {
        const std::optional<bool> down = hotkey_physically_down(daemon);
        // nullopt from a failed poll compares unequal to false and falls to the reset below, so a
        // failing poll never forces a release.
        if (down == false) {
            if (!state.hold_up_since) {
                state.hold_up_since = now;
            } else if (now - *state.hold_up_since > HOLD_UP_DEBOUNCE_SEC) {
                const double press_time = ctrl->press_time();
                logger().warning("recording stuck: {} physically up but FSM in HOLD, forcing release mode={} held_ms={}",
                                 ctrl->hotkey(), ctrl->mode(), fmt::format("{:.0f}", (now - press_time) * 1000.0));
                // The release runs on the machine's own sequence, after any key
                // event already queued there, and only for this same hold.
                ctrl->release_stuck_hold(press_time);
                state.hold_up_since.reset();
                // Returning skips the dead-thread check for this tick.
                return;
            }
        } else {
            state.hold_up_since.reset();
        }
    } else {
        state.hold_up_since.reset();
    }

    // Only an explicit false triggers recovery; nullopt, meaning no worker is stored, does not.
    if (rs.record_thread_running() == false) recover_dead_thread(daemon, rs);
}

// ---- the self-heal escalation marker ----------------------------------------------

std::filesystem::path selfheal_escalation_marker_path() {
    return data::config::SELFHEAL_ESCALATION_MARKER_PATH();
}

void mark_selfheal_escalation() {
    try {
        // A false return becomes an exception so both kinds of failure are logged in one place and
        // nothing propagates.
        if (!platform::fs::atomic_write(selfheal_escalation_marker_path(), "1"))
            throw std::runtime_error("write failed");
    } catch (...) {
        logger().exception("self-heal-escalation marker write failed");
    }
}

bool consume_selfheal_escalation_marker() {
    try {
        const auto path = selfheal_escalation_marker_path();
        // Returns true only when the file existed and was removed, so each escalation is consumed
        // once.
        if (!std::filesystem::exists(path)) return false;
        std::filesystem::remove(path);
        return true;
    } catch (...) {
        logger().exception("self-heal-escalation marker consume failed");
        return false;
    }
}

void clear_selfheal_escalation_marker() {
    try {
        // Removing an absent file returns false without throwing, so clearing with no marker logs
        // nothing.
        std::filesystem::remove(selfheal_escalation_marker_path());
    } catch (...) {
        logger().exception("self-heal-escalation marker clear failed");
    }
}

}  // namespace murvex::daemon::watchdog
