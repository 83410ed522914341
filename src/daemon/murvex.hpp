// The application object and the process start-up. One MurvexDaemon exists per
// application process; it is built on the main thread, handed to the other
// subsystems as `daemon`, and lives until the process ends.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/hotkey.hpp"
#include "daemon/recovery.hpp"
#include "daemon/services.hpp"
#include "daemon/watchdog.hpp"
#include "daemon/settings_controller.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon {

inline constexpr int APPLY_BASE_POLICY_MAX_ATTEMPTS = 50;

// What the start-up learned before the application object is built.
struct StartupState {
    bool fresh_install = false;
    std::optional<std::string> provenance_error;
};

// A shell timer: first fire due when started, repeats every interval until
// stopped, callback on the main thread with the timer; an escape is reported
// and the timer keeps firing. A one-shot stops itself in its callback.
std::shared_ptr<platform::runloop::Timer> start_shell_timer(double interval_sec,
                                                            std::function<void(platform::runloop::Timer&)> fn);

class MurvexDaemon : public watchdog::WatchdogHost {
public:
    MurvexDaemon(services::Services& services, StartupState startup);
    MurvexDaemon(const MurvexDaemon&) = delete;
    MurvexDaemon& operator=(const MurvexDaemon&) = delete;

    services::Services& svc() { return svc_; }
    const services::Flavor& flavor() const { return svc_.flavor(); }

    // Creates the shared application object and runs the event loop.
    int run();

    void _start_listeners();

    // Recording operations, forwarded to the recording controller.
    bool recording_begin(const std::string& initial_mode, bool silent_start = false, bool persist = true);
    void recording_end(bool transcribe, bool silent);
    bool recording_escalate_to_toggle();

    // Settings operations, forwarded to the settings controller.
    void set_format_enabled(bool enabled) { _settings->set_format_enabled(enabled); }
    void set_format_prompt(const services::Json& prompt) { _settings->set_format_prompt(prompt); }
    void set_app_override(const std::string& bundle_id, const std::string& mode,
                          const std::optional<services::Json>& prompt = std::nullopt,
                          const std::optional<std::string>& name = std::nullopt) {
        _settings->set_app_override(bundle_id, mode, prompt, name);
    }
    PromptRewriteResult rewrite_prompt_with_ai(const services::Json& raw) { return _settings->rewrite_prompt_with_ai(raw); }
    void remove_app_override(const std::string& bundle_id) { _settings->remove_app_override(bundle_id); }
    void set_launch_at_login(bool enabled) { _settings->set_launch_at_login(enabled); }
    void set_show_in_dock(bool enabled) { _settings->set_show_in_dock(enabled); }
    void set_hotkey(const std::string& key) { _settings->set_hotkey(key); }
    void set_hotkey_mode(const std::string& mode) { _settings->set_hotkey_mode(mode); }
    void set_max_toggle_sec(const services::Json& sec) { _settings->set_max_toggle_sec(sec); }
    void set_input_device(const services::Json& uid, const services::Json& name = nullptr) {
        _settings->set_input_device(uid, name);
    }

    // Restart and menu commands.
    void restart_daemon();
    void _restart();
    void _open_stats_section(const std::string& section);
    void _handle_debug_url(const std::string& url, const services::UrlParams& params);
    void _on_dock_reopen();
    void _open_home() { _open_stats_section("home"); }
    void _open_usage() { _open_stats_section("usage"); }
    void _open_transcripts() { _open_stats_section("transcripts"); }
    void _open_settings() { _open_stats_section("settings"); }
    void _open_account_settings() { _open_stats_section("settings"); }
    void _open_feedback() { _open_stats_section("feedback"); }
    void _open_help() { _open_stats_section("help"); }
    void _fix_permissions();
    void _open_setup_wizard();
    void _paste_last();
    void _refresh_paste_last();
    void _refresh_version_label_async();

    // Sign-in edge.
    void _sign_in_clicked();
    void _on_auth_change(const services::MaybeIdentity& snapshot);
    void _refresh_identity();

    // Timers and the history-changed flag.
    void _set_last_dirty();
    bool _consume_last_dirty();  // the watchdog's read-and-clear
    void _tick();
    void _apply_base_policy_once(platform::runloop::Timer& timer);
    void _install_edit_menu();
    void _install_app_menu();
    void _install_view_menu();
    void _install_help_menu();

    // What the watchdog and permission recovery need of the application object.
    recovery::PermissionRecoveryState& recovery_state() override { return _recovery_state; }
    bool capture_start_failed() override { return _capture_start_failed.load(); }
    bool& capture_start_failed_ui() override { return _capture_start_failed_ui; }
    void show_fix_permissions(bool visible) override { svc_.show_fix_permissions(*this, visible); }
    bool run_action_alert(const std::string& subtitle, const std::string& message) override {
        return svc_.run_action_alert(subtitle, message);
    }
    void call_on_main(std::function<void()> fn) override;
    void restart() override { svc_.restart_self(); }
    std::string icon_current() override { return svc_.icon_current(); }
    void apply_icon_state(const std::string& name) override { svc_.apply_icon_state(*this, name); }
    void verify_icon() override { svc_.verify_icon(*this); }
    bool take_last_dirty() override { return _consume_last_dirty(); }
    void refresh_paste_last() override { _refresh_paste_last(); }
    void publish(const std::string& event) override;
    hotkey::HotkeyController* hotkey_ctrl() override { return _hotkey_ctrl ? _hotkey_ctrl->hid_controller() : nullptr; }

    // Fields other subsystems read (see the construction order).
    std::unique_ptr<SettingsController> _settings;
    std::atomic<bool> format_enabled{false};
    std::unique_ptr<services::RecordingState> _recording_state;
    std::unique_ptr<services::RecordingController> _recording_ctl;
    std::unique_ptr<services::CaptureProvider> _capture_provider;
    watchdog::WatchdogState _watchdog_state;
    recovery::PermissionRecoveryState _recovery_state;
    std::atomic<bool> _capture_start_failed{false};
    bool _capture_start_failed_ui = false;
    std::optional<std::string> _auth_uid;
    services::Detach _auth_detach;
    int _apply_base_policy_attempts = 0;
    std::unique_ptr<services::HotkeyController> _hotkey_ctrl;
    bool _listeners_started = false;
    std::vector<std::shared_ptr<platform::runloop::Timer>> _timers;

private:
    void start_timers();
    void start_sweep_thread();

    services::Services& svc_;
    StartupState startup_;
    std::mutex _lock;            // guards _last_dirty only
    bool _last_dirty = false;
    std::mutex _auth_edge_lock;  // serialises the account-edge comparison
};

// --- process entry --------------------------------------------------------------

bool has_capture_child_switch(int argc, char** argv);

// The first argument that is a URL of this flavour's scheme.
std::optional<std::string> url_argument(int argc, char** argv, const std::string& scheme);

// The development provenance complaint.
std::optional<std::string> provenance_error(services::Services& svc, const std::optional<services::Json>& record,
                                            const std::optional<std::filesystem::path>& bundle_root,
                                            const std::filesystem::path& project_root);

// Runs the application's start-up in order and then the event loop; returns
// the exit status. The daemon it builds is leaked on purpose: it lives until exit.
int run_application(int argc, char** argv, services::Services& svc);

// The start-up steps up to and including the construction, without the event
// loop (tests run the loop themselves). Ends the process where the start-up would.
MurvexDaemon* start_application(int argc, char** argv, services::Services& svc);

}  // namespace murvex::daemon
