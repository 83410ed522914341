// What the application core needs of its neighbours: the data store, sign-in,
// capture, recording, hotkey and permissions, the menu-bar shell, the windows,
// the updater and the developer tools. Each is a virtual with a small default,
// so the start-up and construction order run for real before a neighbour
// lands; main.cpp plugs the real parts in, tests plug fakes.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "data/murvex_cloud.hpp"

namespace murvex::daemon::capture::supervisor {
class SupervisedCaptureProvider;
}  // namespace murvex::daemon::capture::supervisor

namespace murvex::daemon {
class MurvexDaemon;
namespace recovery {
class PermissionRecoveryState;
}
namespace hotkey {
class HotkeyController;
}
}  // namespace murvex::daemon

namespace murvex::daemon::services {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;

// The flavour and the paths the start-up relies on, fixed once per process.
struct Flavor {
    bool is_dev = false;
    std::string bundle_id;              // "com.murvex.app" or "com.murvex.app.dev"
    std::string prod_bundle_id = "com.murvex.app";
    std::string url_scheme;             // "murvex" or "murvex-dev"
    stdfs::path library_root;
    stdfs::path user_data_dir;          // <Library>/Application Support/Murvex
    stdfs::path logs_dir;               // <Library>/Logs/Murvex (or Murvex-Dev)
    stdfs::path log_path;               // logs_dir/daemon.log
    stdfs::path config_path;            // user_data_dir/config.json
    stdfs::path prod_active_pid_path;   // user_data_dir/.prod-active.pid
    stdfs::path legacy_plist_path;      // <Library>/LaunchAgents/<bundle_id>.plist
    std::string launchd_plist;          // <bundle_id>.keepalive.plist
    std::string launchd_legacy_login_plist;  // <bundle_id>.plist
};

// Reads the running bundle, MURVEX_DEV and the Library root.
Flavor current_flavor();

// The valid values of the settings the controller writes.
extern const std::vector<std::string> HOTKEY_NAMES;
extern const std::vector<std::string> HOTKEY_MODES;
extern const std::vector<std::string> OVERRIDE_MODES;
constexpr int MAX_TOGGLE_SEC_MIN = 30;
constexpr int MAX_TOGGLE_SEC_MAX = 3600;

// Text with non-blank content passes unchanged; anything else means "none".
std::optional<std::string> normalize_input_device_uid(const Json& raw);
std::optional<std::string> normalize_input_device_name(const Json& raw);

// The signed-in identity; none when signed out.
struct Identity {
    std::string uid;
    std::string email;
    std::string name;
    std::string picture;
    std::optional<bool> allowlisted;
    bool access_denied = false;
};
using MaybeIdentity = std::optional<Identity>;
using IdentityObserver = std::function<void(const MaybeIdentity&)>;
using Detach = std::function<void()>;
using UrlParams = std::map<std::string, std::vector<std::string>>;
using UrlCallback = std::function<void(const std::string& url, const UrlParams& params)>;

class AuthError : public std::runtime_error {
public:
    AuthError(const std::string& message, bool replay) : std::runtime_error(message), replay(replay) {}
    bool replay;
};

using CloudError = data::murvex_cloud::CloudError;
using CloudAuthError = data::murvex_cloud::CloudAuthError;
using CloudNoAccessError = data::murvex_cloud::CloudNoAccessError;

// The two database start-up errors that end the process through the fatal alert.
class DbStartupError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The recording flow's one mutable record; read here for the busy check, the
// overlay and the watchdog.
class RecordingState {
public:
    virtual ~RecordingState() = default;
    bool recording() const { return recording_.load(); }
    bool busy() const { return busy_.load(); }
    std::string phase() const {
        std::lock_guard lock(mu_);
        return phase_;
    }
    std::optional<double> error_deadline() const {
        std::lock_guard lock(mu_);
        return error_deadline_;
    }
    void set_recording(bool value) { recording_ = value; }
    void set_busy(bool value) { busy_ = value; }
    void set_phase(const std::string& value) {
        std::lock_guard lock(mu_);
        phase_ = value;
        if (value != "error") error_deadline_.reset();
    }
    void set_error_deadline(std::optional<double> value) {
        std::lock_guard lock(mu_);
        error_deadline_ = value;
    }

private:
    std::atomic<bool> recording_{false};
    std::atomic<bool> busy_{false};
    mutable std::mutex mu_;
    std::string phase_ = "idle";
    std::optional<double> error_deadline_;
};

// The application side of capture.
class CaptureProvider {
public:
    virtual ~CaptureProvider() = default;
    virtual void warm() {}
    virtual bool is_recording() { return false; }
    virtual bool retarget(const std::string& reason) { (void)reason; return false; }
    // The supervisor behind this provider, for the recording worker; null for a stand-in.
    virtual capture::supervisor::SupervisedCaptureProvider* supervisor() { return nullptr; }
};

// The press side of the recording lifecycle.
class RecordingController {
public:
    virtual ~RecordingController() = default;
    virtual bool recording_begin(const std::string& initial_mode, bool silent_start, bool persist);
    virtual void recording_end(bool transcribe, bool silent) { (void)transcribe; (void)silent; }
    virtual bool recording_escalate_to_toggle();
};

struct HotkeyCallbacks {
    std::function<bool(const std::string& mode, bool silent_start)> on_begin;
    std::function<void(bool transcribe, bool silent)> on_end;
    std::function<bool()> on_escalate;
};

class HotkeyController {
public:
    explicit HotkeyController(HotkeyCallbacks callbacks) : callbacks(std::move(callbacks)) {}
    virtual ~HotkeyController() = default;
    virtual void start() {}
    virtual void rebind() {}
    // The HID-backed controller behind this one, for the watchdog's stuck-hold release.
    virtual hotkey::HotkeyController* hid_controller() { return nullptr; }
    HotkeyCallbacks callbacks;
};

// Every neighbour call the core makes. The defaults are the least each
// neighbour must do for the core to run; main.cpp and tests override.
class Services {
public:
    Services();
    explicit Services(Flavor flavor);
    virtual ~Services();

    const Flavor& flavor() const { return flavor_; }

    // Local data store.
    virtual bool bootstrap_user_data();
    virtual Json load_config();
    virtual void update_config(const Json& changes);
    virtual bool show_in_dock();
    virtual void set_show_in_dock(bool value);
    virtual bool onboarding_completed();
    virtual void set_onboarding_step(int step);
    virtual void init_db();
    virtual bool plist_installed();
    virtual bool legacy_login_plist_registered();
    virtual void invalidate_plist_status_cache();
    virtual void prime_plist_status_cache();
    virtual void account_scope_set_current(const std::optional<std::string>& uid);
    virtual void claim_history(const std::string& uid);

    // Login items: the system's record of launch agents, by plist name.
    // Status 1 means enabled. Register and unregister answer none on success
    // or the service's error text; a missing service throws.
    virtual int login_item_status(const std::string& plist_name);
    virtual std::optional<std::string> login_item_register(const std::string& plist_name);
    virtual std::optional<std::string> login_item_unregister(const std::string& plist_name);

    // Telemetry and crash reports.
    virtual void install_log_scrub_filter();
    virtual void telemetry_init();
    virtual void crash_reports_ingest();
    virtual void record_exception(const std::string& name, const std::string& reason);

    // Build provenance (development tools).
    virtual std::optional<stdfs::path> provenance_bundle_root(const stdfs::path& path);
    virtual std::optional<Json> provenance_read(const stdfs::path& bundle_root);
    virtual std::optional<std::string> provenance_mismatch(const std::optional<Json>& record, const stdfs::path& tree);
    virtual void debug_url_handle(MurvexDaemon& daemon, const std::string& url, const UrlParams& params);

    // Sign-in and session.
    virtual void url_install();
    virtual void url_register(const std::string& host, UrlCallback callback);
    virtual void url_deliver(const std::string& url);  // a URL of our scheme arrived
    virtual MaybeIdentity load_from_keychain();
    virtual MaybeIdentity current_identity();
    virtual Detach observe(IdentityObserver observer);
    virtual std::string generate_state();
    virtual Identity complete_signin(const std::string& id_token, const std::string& refresh_token,
                                     const std::string& state);
    virtual std::optional<std::string> current_bearer();
    virtual bool is_signed_in();
    // Starts the background refresh of the account's access flag; returns at once.
    virtual void fetch_allowlisted_async();
    // Opens the sign-in route after a press refused signed out; returns at once.
    virtual void signin_offer(MurvexDaemon& daemon);
    virtual void open_url(const std::string& url);

    // Cloud client.
    virtual std::string rewrite_prompt(const std::string& text, const std::optional<std::string>& bearer);
    virtual void transcript_retry_register(MurvexDaemon& daemon);

    // Capture, recording, encoder and archive.
    virtual std::unique_ptr<RecordingState> make_recording_state();
    virtual std::unique_ptr<RecordingController> make_recording_controller(MurvexDaemon& daemon);
    virtual std::unique_ptr<CaptureProvider> make_capture_provider();
    virtual void audio_encoder_warm();
    virtual void audio_archive_sweep();
    virtual void install_sleep_wake_observers(MurvexDaemon& daemon);

    // Hotkey, paste and permissions.
    virtual std::unique_ptr<HotkeyController> make_hotkey_controller(HotkeyCallbacks callbacks);
    virtual bool accessibility_trusted_with_prompt();
    virtual bool microphone_granted();
    virtual bool check_input_monitoring();
    virtual void restart_self();
    virtual void recovery_evaluate(MurvexDaemon& daemon);
    virtual std::string pane_for_missing(const recovery::PermissionRecoveryState& state);
    virtual bool open_settings(const std::string& category);
    virtual void repaste_register();
    virtual void watchdog_tick(MurvexDaemon& daemon);
    virtual void repaste_unregister();

    // Menu-bar shell.
    // The status item's icons and the cue sounds; installs the output keep-alive.
    virtual void build_icons(MurvexDaemon& daemon, const Json& raw_settings);
    virtual void build_menu(MurvexDaemon& daemon);
    virtual void refresh_identity(MurvexDaemon& daemon) { (void)daemon; }
    virtual void refresh_paste_last(MurvexDaemon& daemon) { (void)daemon; }
    virtual void paste_last(MurvexDaemon& daemon) { (void)daemon; }
    virtual void refresh_version_label_async(MurvexDaemon& daemon) { (void)daemon; }
    virtual void project_notice_separator(MurvexDaemon& daemon) { (void)daemon; }
    virtual void install_edit_menu() {}
    virtual void install_app_menu(MurvexDaemon& daemon) { (void)daemon; }
    virtual void install_view_menu(MurvexDaemon& daemon) { (void)daemon; }
    virtual void install_help_menu(MurvexDaemon& daemon) { (void)daemon; }
    virtual void set_base_policy(bool regular) { (void)regular; }
    virtual void notify_user(MurvexDaemon& daemon, const std::string& subtitle, const std::string& message);
    [[noreturn]] virtual void fatal_db_alert(const DbStartupError& error);
    virtual void reopen_handler_install(std::function<void()> callback);
    virtual void reopen_deliver();  // a reopen request arrived
    virtual void overlay_drive(const std::string& phase) { (void)phase; }
    // A dictation's outcome for the overlay, and a card shown straight away.
    virtual void overlay_deliver(const std::string& outcome) { (void)outcome; }
    virtual void overlay_show_card(const std::string& outcome) { (void)outcome; }
    // Plays the cue sound "start", "end", "ding" or "lost" on the calling thread.
    virtual void play_cue(MurvexDaemon& daemon, const std::string& name) { (void)daemon; (void)name; }
    // The status item: the icon state last painted, painting, verification.
    virtual std::string icon_current() { return icon_; }
    virtual void apply_icon_state(MurvexDaemon& daemon, const std::string& name);
    virtual void verify_icon(MurvexDaemon& daemon) { (void)daemon; }
    virtual void show_fix_permissions(MurvexDaemon& daemon, bool visible) { (void)daemon; (void)visible; }
    // The recovery alert with "Open Settings" and "Not now"; true for "Open Settings".
    virtual bool run_action_alert(const std::string& subtitle, const std::string& message);
    virtual bool nsapp_ready() { return app_running_.load(); }
    virtual void install_status_item(MurvexDaemon& daemon) { (void)daemon; }
    void mark_app_running() { app_running_ = true; }

    // Main window and setup wizard.
    virtual bool open_window(const std::string& section, MurvexDaemon& daemon);
    virtual bool is_window_visible() { return false; }
    virtual void show_onboarding(std::function<void()> on_finish, CaptureProvider* provider, MurvexDaemon& daemon);

    // Updater.
    virtual bool updater_init() { return false; }
    virtual void set_busy_check(std::function<bool()> check) { busy_check_ = std::move(check); }

protected:
    Flavor flavor_;
    std::function<bool()> busy_check_;

private:
    std::atomic<bool> app_running_{false};
    std::string icon_;
    std::mutex mu_;
    std::function<void()> reopen_;
    int pending_reopens_ = 0;
    double last_alert_ts_ = 0.0;
};

// Parses a URL's query into key -> list of values (blank values kept).
UrlParams parse_query(const std::string& url);
// The host of a custom-scheme URL, lower-cased; empty when there is none.
std::string url_host(const std::string& url);
// The URL with every query value replaced by "***".
std::string mask_query(const std::string& url);

}  // namespace murvex::daemon::services
