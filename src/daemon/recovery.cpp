/*
 * Tracks whether required permissions are missing and drives the degraded-state UI from that.
 * evaluate checks the permissions live and publishes an Evaluation into the host's
 * PermissionRecoveryState under its mutex, logging only when the degraded flag flips. reconcile_ui
 * later compares the published value with the main-thread-only ui_ fields, then shows or hides the
 * fix row, and on recovery notifies and possibly restarts. The report_ functions evaluate first
 * and then go through present_action_modal, whose 60-second stamp gates the alert before it is
 * posted to the main thread.
 */
#include "daemon/recovery.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "daemon/permissions.hpp"
#include "platform/log.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::recovery {
namespace {

// Function-local static, so the logger is created on first use and that initialization is
// thread-safe.
const platform::log::Logger& logger() {
    static const platform::log::Logger l = platform::log::get_logger("murvex.recovery");
    return l;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

// Returns a copy taken under the lock, so the flag and list in the result always come from the
// same publish.
Evaluation PermissionRecoveryState::evaluation() const {
    std::lock_guard lock(mu_);
    return eval_;
}

Evaluation PermissionRecoveryState::publish(Evaluation next) {
    std::lock_guard lock(mu_);
    return std::exchange(eval_, std::move(next));
}

// Check and stamp happen under one lock, so of two callers racing within the window only one gets
// true. Example: stamped at 100, a call at 130 returns false and keeps 100; a call at 160 returns
// true and stamps 160.
bool PermissionRecoveryState::try_stamp_modal(double now) {
    std::lock_guard lock(mu_);
    if (now - last_modal_ts_ < MODAL_DEBOUNCE_SEC) return false;
    last_modal_ts_ = now;
    return true;
}

double PermissionRecoveryState::last_modal_ts() const {
    std::lock_guard lock(mu_);
    return last_modal_ts_;
}

void RecoveryHost::call_on_main(std::function<void()> fn) { platform::runloop::call_after(std::move(fn)); }

void RecoveryHost::restart() { permissions::restart_self(); }

double RecoveryHost::now() {
    // Reads the main run loop's clock and converts its time since epoch to fractional seconds.
    return std::chrono::duration<double>(platform::runloop::main_loop().now().time_since_epoch()).count();
}

// Renders like a tuple literal: an empty list gives "()", {"a"} gives "('a',)" with the trailing
// comma, {"a","b"} gives "('a', 'b')".
std::string format_missing(const std::vector<std::string>& missing) {
    std::string out = "(";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i) out += ", ";
        out += "'" + missing[i] + "'";
    }
    if (missing.size() == 1) out += ",";
    return out + ")";
}

// Each permission is checked live on every call. Input monitoring counts as missing only when
// im_required() says it is needed, and the order of entries follows the order of the checks.
std::vector<std::string> current_missing() {
    std::vector<std::string> missing;
    if (!permissions::microphone_granted()) missing.push_back(permissions::PermissionCategory::MICROPHONE);
    if (!permissions::check_accessibility()) missing.push_back(permissions::PermissionCategory::ACCESSIBILITY);
    if (permissions::im_required() && !permissions::input_monitoring_granted())
        missing.push_back(permissions::PermissionCategory::INPUT_MONITORING);
    return missing;
}

void evaluate(RecoveryHost& host) {
    Evaluation next;
    next.missing = current_missing();
    next.degraded = !next.missing.empty();
    // Copied before next is moved into publish, because next cannot be used for logging after the
    // move.
    const auto missing = next.missing;
    const bool now_degraded = next.degraded;
    // One step: a concurrent evaluation sees either the old pair or this one,
    // and only the one that flips the flag logs the edge.
    const Evaluation before = host.recovery_state().publish(std::move(next));
    if (before.degraded == now_degraded) return;
    if (now_degraded) logger().info("permission revoked, entering degraded state: {}", format_missing(missing));
    else logger().info("permission restored, leaving degraded state");
}

// Edge-triggered against ui_degraded, which only this function changes, so repeated calls with no
// change do nothing. The ui_ fields assume the main thread.
void reconcile_ui(RecoveryHost& host) {
    auto& state = host.recovery_state();
    const Evaluation eval = state.evaluation();
    if (eval.degraded == state.ui_degraded) return;
    if (eval.degraded) {
        state.ui_degraded = true;
        // Captured once on entering degraded. Later evaluations that change the list while still
        // degraded do not update it, so the restart decision below uses this list.
        state.ui_missing = eval.missing;
        host.show_fix_permissions(true);
        return;
    }
    // Taken before the clear so the restart check below still sees what was missing.
    const auto was_missing = std::move(state.ui_missing);
    state.ui_degraded = false;
    state.ui_missing.clear();
    host.show_fix_permissions(false);
    permissions::notify("Murvex is back", "Permissions are restored - dictation works again.");
    // Only a recovered accessibility or input-monitoring permission triggers the restart. A
    // recovered microphone alone only hides the row and notifies.
    if (contains(was_missing, permissions::PermissionCategory::ACCESSIBILITY) ||
        contains(was_missing, permissions::PermissionCategory::INPUT_MONITORING))
        host.restart();
}

void reconcile_capture_start_failed(RecoveryHost& host) {
    // Compares the host's flag with the last value acted on. Only a false-to-true change notifies;
    // a true-to-false change just updates the remembered value.
    const bool failed = host.capture_start_failed();
    bool& shown = host.capture_start_failed_ui();
    if (failed == shown) return;
    shown = failed;
    if (failed)
        permissions::notify("Microphone could not start", "Murvex couldn't open the microphone. Try recording again.");
}

std::string pane_for_missing(const PermissionRecoveryState& state) {
    // Checks in a fixed priority, not in list order. With microphone and input monitoring both
    // missing, input monitoring is returned; with nothing missing it falls back to accessibility.
    const auto missing = state.missing();
    for (const char* pane : {permissions::PermissionCategory::ACCESSIBILITY,
                             permissions::PermissionCategory::INPUT_MONITORING,
                             permissions::PermissionCategory::MICROPHONE})
        if (contains(missing, pane)) return pane;
    return permissions::PermissionCategory::ACCESSIBILITY;
}

void report_accessibility_failure(RecoveryHost& host) {
    // Evaluates first so the published state reflects the revocation before the modal is offered.
    evaluate(host);
    present_action_modal(host, permissions::PermissionCategory::ACCESSIBILITY, "Murvex can't type right now",
                         "Accessibility is off, so transcripts can't land in your apps. Turn it back on and Murvex "
                         "will restart to re-arm.");
}

void report_microphone_failure(RecoveryHost& host) {
    evaluate(host);
    present_action_modal(host, permissions::PermissionCategory::MICROPHONE, "Murvex can't hear you right now",
                         "Microphone access is off, so Murvex can't record. Turn it back on and Murvex will restart "
                         "to re-arm.");
}

void present_action_modal(RecoveryHost& host, const std::string& pane, const std::string& subtitle,
                          const std::string& message) {
    // The stamp is taken on the calling thread before posting, so repeated failures within 60
    // seconds post nothing and only log.
    if (!host.recovery_state().try_stamp_modal(host.now())) {
        logger().info("recovery modal debounced ({})", pane);
        return;
    }
    // The strings are captured by value for the posted call, but host is captured by reference and
    // must still exist when the call runs.
    host.call_on_main([&host, pane, subtitle, message] { run_action_modal(host, pane, subtitle, message); });
}

void run_action_modal(RecoveryHost& host, const std::string& pane, const std::string& subtitle,
                      const std::string& message) {
    // Opens the settings pane only when the alert reports that "Open Settings" was chosen.
    if (host.run_action_alert(subtitle, message)) permissions::open_settings(pane);
}

bool microphone_granted() { return permissions::microphone_granted(); }

bool open_settings(const std::string& category) { return permissions::open_settings(category); }

}  // namespace murvex::daemon::recovery
