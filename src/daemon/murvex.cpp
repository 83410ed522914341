/*
 * Builds and runs the daemon: start_application prepares logging, the single-instance check,
 * provenance, migrations and failure capture, then constructs a MurvexDaemon that lives for the
 * process, and run_application drives the main loop and runs exit handlers. The daemon hands
 * almost all work to the services object. Its constructor registers URL handlers, reads settings
 * and identity, starts the timers and, once onboarding is complete, the input listeners. Shell
 * timers wrap each callback so a throw is reported through standard error and the timer keeps
 * firing. Auth changes are reconciled under _auth_edge_lock, and the identity refresh is posted to
 * the main loop.
 */
#include "daemon/murvex.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

#include "daemon/boot.hpp"
#include "daemon/events.hpp"
#include "daemon/instance_lock.hpp"
#include "daemon/mainthread.hpp"
#include "daemon/single_instance.hpp"
#include "platform/bundle.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon {
namespace {

namespace plog = platform::log;
namespace rl = platform::runloop;
using services::Json;

const plog::Logger& log() {
    static const auto* l = new plog::Logger(plog::get_logger("murvex"));
    return *l;
}

// The one secure web origin of the sign-in bridge, shared with the Account
// card and the setup wizard's sign-in step.
constexpr const char* SIGN_IN_ORIGIN = "https://murvex.app";

// Renders a provenance field for the boot log: absent or null gives "None", booleans "True" or
// "False", strings their text unquoted, and any other value its JSON, so the number 3 gives "3".
std::string json_text(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "None";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
    return it->dump();
}

}  // namespace

// Each firing calls fn inside a catch-all; an exception becomes a "timer callback raised" line on
// std::cerr, and the timer is not stopped by it.
std::shared_ptr<rl::Timer> start_shell_timer(double interval_sec, std::function<void(rl::Timer&)> fn) {
    return rl::main_loop().add_timer(rl::seconds(interval_sec), [fn = std::move(fn)](rl::Timer& timer) {
        try {
            fn(timer);
        } catch (...) {
            // The timer keeps its schedule; the report reaches the log through
            // the standard-error capture.
            const auto [type, what] = plog::describe_exception(std::current_exception());
            std::cerr << "timer callback raised " << type << ": " << what << std::endl;
        }
    });
}

// --- construction -------------------------------------------------------------------

MurvexDaemon::MurvexDaemon(services::Services& services, StartupState startup)
    : svc_(services), startup_(std::move(startup)) {
    auto& f = flavor();
    // URL handling is installed before any handler is registered; the debug handler exists only in
    // the dev flavor.
    svc_.url_install();
    svc_.url_register("auth", [this](const std::string& url, const services::UrlParams& params) {
        boot::on_auth_callback(svc_, url, params);
    });
    if (f.is_dev) {
        svc_.url_register("debug", [this](const std::string& url, const services::UrlParams& params) {
            _handle_debug_url(url, params);
        });
        // A dev bundle whose provenance check failed notifies the user at start-up.
        if (startup_.provenance_error)
            svc_.notify_user(*this, "Murvex Dev bundle runs foreign code", *startup_.provenance_error);
    }
    svc_.load_from_keychain();
    _settings = std::make_unique<SettingsController>(*this);
    const Json raw = svc_.load_config();
    {
        // Example: "no" turns formatting on, because any non-empty string counts, while 0.0, []
        // and {} leave it off.
        auto it = raw.find("format_enabled");
        // Read as a truth value: absent, false, 0, "" and null are off.
        bool enabled = false;
        if (it != raw.end()) {
            if (it->is_boolean()) enabled = it->get<bool>();
            else if (it->is_number()) enabled = it->get<double>() != 0.0;
            else if (it->is_string()) enabled = !it->get<std::string>().empty();
            else if (it->is_array() || it->is_object()) enabled = !it->empty();
        }
        format_enabled = enabled;
    }
    _recording_state = svc_.make_recording_state();
    _recording_ctl = svc_.make_recording_controller(*this);
    _capture_provider = svc_.make_capture_provider();
    svc_.build_icons(*this, raw);
    // Only DbStartupError is handed to fatal_db_alert; any other exception from init_db propagates
    // out of the constructor.
    try {
        svc_.init_db();
    } catch (const services::DbStartupError& e) {
        svc_.fatal_db_alert(e);
    }
    {
        // An identity with an empty uid counts as signed out: _auth_uid is not set from it, and
        // the account scope is given that value.
        const auto identity = svc_.current_identity();
        if (identity && !identity->uid.empty()) _auth_uid = identity->uid;
        svc_.account_scope_set_current(_auth_uid);
        // History is claimed only for a non-empty uid.
        if (_auth_uid && !_auth_uid->empty()) svc_.claim_history(*_auth_uid);
        // Every snapshot goes to _on_auth_change, which rereads the identity itself rather than
        // using the snapshot.
        _auth_detach = svc_.observe([this](const services::MaybeIdentity& snapshot) { _on_auth_change(snapshot); });
    }
    svc_.transcript_retry_register(*this);
    // The warm-up thread captures the services reference, not this.
    platform::spawn("encoder-warm", [&svc = svc_] { svc.audio_encoder_warm(); });
    svc_.updater_init();
    // The services see the daemon as busy while recording or while the recording state reports
    // busy.
    svc_.set_busy_check([this] { return _recording_state->recording() || _recording_state->busy(); });
    svc_.build_menu(*this);
    start_timers();
    // Hotkey callbacks forward straight to the recording methods below.
    _hotkey_ctrl = svc_.make_hotkey_controller(services::HotkeyCallbacks{
        [this](const std::string& mode, bool silent_start) { return recording_begin(mode, silent_start); },
        [this](bool transcribe, bool silent) { recording_end(transcribe, silent); },
        [this] { return recording_escalate_to_toggle(); },
    });
    // Without completed onboarding the listeners are not started here; _start_listeners checks
    // this flag and starts them once.
    _listeners_started = false;
    if (svc_.onboarding_completed())
        _start_listeners();
    else
        log().info("daemon started - listeners gated on onboarding completion");
}

// All timers fire on the main loop. The schedule: _tick every 50 ms; after 100 ms the edit menu,
// the app, view and help menus and the identity refresh each run once; the base policy retries
// every 100 ms until it succeeds or gives up; an audio sweep runs once after 5 s and then every
// 86400 s.
void MurvexDaemon::start_timers() {
    _timers.push_back(start_shell_timer(0.05, [this](rl::Timer&) { _tick(); }));
    _timers.push_back(start_shell_timer(0.1, [this](rl::Timer& t) {
        // The destructor stops the timer, so this one-shot timer stops even when the body throws
        // into the wrapper's catch.
        struct StopAfter {
            rl::Timer& t;
            ~StopAfter() { t.stop(); }
        } stop{t};
        _install_edit_menu();
    }));
    _timers.push_back(start_shell_timer(0.1, [this](rl::Timer& t) {
        struct StopAfter {
            rl::Timer& t;
            ~StopAfter() { t.stop(); }
        } stop{t};
        _install_app_menu();
        _install_view_menu();
        _install_help_menu();
    }));
    _timers.push_back(start_shell_timer(0.1, [this](rl::Timer& t) {
        struct StopAfter {
            rl::Timer& t;
            ~StopAfter() { t.stop(); }
        } stop{t};
        _refresh_identity();
    }));
    // Reset before the retry timer starts, since _apply_base_policy_once counts from it.
    _apply_base_policy_attempts = 0;
    _timers.push_back(start_shell_timer(0.1, [this](rl::Timer& t) { _apply_base_policy_once(t); }));
    _timers.push_back(start_shell_timer(5.0, [this](rl::Timer& t) {
        struct StopAfter {
            rl::Timer& t;
            ~StopAfter() { t.stop(); }
        } stop{t};
        start_sweep_thread();
    }));
    _timers.push_back(start_shell_timer(86400.0, [this](rl::Timer&) { start_sweep_thread(); }));
}

void MurvexDaemon::start_sweep_thread() {
    // The sweep runs on its own thread, so the main loop keeps running during it.
    platform::spawn("audio-sweep", [&svc = svc_] { svc.audio_archive_sweep(); });
}

void MurvexDaemon::_start_listeners() {
    // The guard makes every call after the first do nothing.
    if (_listeners_started) return;
    _listeners_started = true;
    instance_lock::warm_capture_if_owned(*_capture_provider, flavor().is_dev, flavor().prod_active_pid_path);
    _hotkey_ctrl->start();
    svc_.repaste_register();
    // The repaste handler is removed by the exit handlers that run_application runs after the loop
    // returns.
    rl::main_loop().add_exit_handler([&svc = svc_] { svc.repaste_unregister(); });
}

int MurvexDaemon::run() {
    svc_.mark_app_running();
    svc_.install_status_item(*this);
    // Blocks in the main loop and returns its exit code.
    return rl::main_loop().run();
}

// --- recording ----------------------------------------------------------------------

bool MurvexDaemon::recording_begin(const std::string& initial_mode, bool silent_start, bool persist) {
    return _recording_ctl->recording_begin(initial_mode, silent_start, persist);
}

void MurvexDaemon::recording_end(bool transcribe, bool silent) { _recording_ctl->recording_end(transcribe, silent); }

bool MurvexDaemon::recording_escalate_to_toggle() { return _recording_ctl->recording_escalate_to_toggle(); }

// --- restart and menu commands -------------------------------------------------------

void MurvexDaemon::restart_daemon() {
    log().info("restart requested (fresh-PID relaunch)");
    svc_.restart_self();
}

void MurvexDaemon::_restart() { svc_.restart_self(); }

// Only std::exception is caught and logged; other exception types propagate to the caller.
void MurvexDaemon::_open_stats_section(const std::string& section) {
    try {
        svc_.open_window(section, *this);
    } catch (const std::exception& e) {
        log().exception("stats window error: {}", e.what());
    }
}

void MurvexDaemon::_handle_debug_url(const std::string& url, const services::UrlParams& params) {
    svc_.debug_url_handle(*this, url, params);
}

void MurvexDaemon::_on_dock_reopen() {
    // A dock reopen opens the home section only when no window is visible.
    if (svc_.is_window_visible()) return;
    _open_stats_section("home");
}

void MurvexDaemon::_fix_permissions() {
    _open_stats_section("settings");
    // The settings pane chosen is the one for whatever _recovery_state reports missing.
    svc_.open_settings(svc_.pane_for_missing(_recovery_state));
}

void MurvexDaemon::_open_setup_wizard() {
    log().info("setup wizard: menu clicked");
    try {
        // The wizard starts again at step 0 each time it is opened from the menu.
        svc_.set_onboarding_step(0);
        // A process that started before onboarding has no listeners: its
        // first completion must still restart into them, whoever opened the wizard.
        std::function<void()> on_finish = _listeners_started ? std::function<void()>([] {})
                                                             : boot::onboarding_finish(*this);
        svc_.show_onboarding(std::move(on_finish), _capture_provider.get(), *this);
        log().info("setup wizard: show_onboarding returned");
    } catch (const std::exception& e) {
        log().exception("setup wizard open failed: {}", e.what());
    }
}

void MurvexDaemon::_paste_last() { svc_.paste_last(*this); }
void MurvexDaemon::_refresh_paste_last() { svc_.refresh_paste_last(*this); }
void MurvexDaemon::_refresh_version_label_async() { svc_.refresh_version_label_async(*this); }

// --- sign-in edge ----------------------------------------------------------------------

void MurvexDaemon::_sign_in_clicked() {
    const std::string state = svc_.generate_state();
    const std::string url = std::string(SIGN_IN_ORIGIN) + "/auth/desktop?state=" + state +
                            (flavor().is_dev ? "&target=dev" : "");
    const bool well_formed = url.starts_with("https://") &&
                             std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
    if (!well_formed) {
        log().error("menu sign-in: malformed URL {}", services::mask_query(url));
        return;
    }
    svc_.open_url(url);
}

void MurvexDaemon::_on_auth_change(const services::MaybeIdentity& snapshot) {
    (void)snapshot;  // the identity is always read afresh under the lock
    bool changed = false;
    std::optional<std::string> uid;
    {
        std::lock_guard lock(_auth_edge_lock);
        const auto identity = svc_.current_identity();
        if (identity && !identity->uid.empty()) uid = identity->uid;
        // Example: signed out to "u1" and "u1" to "u2" are changes, while a second "u1" is not.
        changed = uid != _auth_uid;
        if (changed) {
            _auth_uid = uid;
            svc_.account_scope_set_current(uid);
        }
    }
    // The history claim and the dirty flag run after the lock is released.
    if (changed) {
        if (uid && !uid->empty()) svc_.claim_history(*uid);
        _set_last_dirty();
    }
    // The refresh is posted on every call, changed or not, and runs on the main loop.
    mainthread::post([this] { _refresh_identity(); });
}

void MurvexDaemon::_refresh_identity() { svc_.refresh_identity(*this); }

// --- timers ------------------------------------------------------------------------------

void MurvexDaemon::_set_last_dirty() {
    // _lock guards _last_dirty for both the setter and _consume_last_dirty.
    std::lock_guard lock(_lock);
    _last_dirty = true;
}

bool MurvexDaemon::_consume_last_dirty() {
    std::lock_guard lock(_lock);
    // Reads and clears the flag in one step under the lock, so each change is consumed once.
    return std::exchange(_last_dirty, false);
}

void MurvexDaemon::_tick() {
    // Not wrapped: a failing step skips the rest of this firing only.
    svc_.watchdog_tick(*this);
    // The overlay follows the recording phase on every 50 ms tick.
    svc_.overlay_drive(_recording_state->phase());
    svc_.project_notice_separator(*this);
}

void MurvexDaemon::_apply_base_policy_once(rl::Timer& timer) {
    // Until the application object is ready, each firing counts one attempt; at
    // APPLY_BASE_POLICY_MAX_ATTEMPTS the timer stops with a warning. At 100 ms per firing, N
    // attempts span about N/10 seconds.
    if (!svc_.nsapp_ready()) {
        ++_apply_base_policy_attempts;
        if (_apply_base_policy_attempts >= APPLY_BASE_POLICY_MAX_ATTEMPTS) {
            log().warning("apply_base_policy: NSApp never became ready, giving up");
            timer.stop();
        }
        return;
    }
    // Once ready, the timer stops after this firing, even if setting the policy throws.
    struct StopAfter {
        rl::Timer& t;
        ~StopAfter() { t.stop(); }
    } stop{timer};
    svc_.set_base_policy(svc_.show_in_dock());
    svc_.reopen_handler_install([this] { _on_dock_reopen(); });
}

void MurvexDaemon::call_on_main(std::function<void()> fn) { mainthread::post(std::move(fn)); }
void MurvexDaemon::publish(const std::string& event) { events::publish(event); }

void MurvexDaemon::_install_edit_menu() { svc_.install_edit_menu(); }
void MurvexDaemon::_install_app_menu() { svc_.install_app_menu(*this); }
void MurvexDaemon::_install_view_menu() { svc_.install_view_menu(*this); }
void MurvexDaemon::_install_help_menu() { svc_.install_help_menu(*this); }

// --- process entry -------------------------------------------------------------------------

bool has_capture_child_switch(int argc, char** argv) {
    // Only an exact "--capture-child" argument matches; argv[0] is skipped.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--capture-child") == 0) return true;
    return false;
}

std::optional<std::string> url_argument(int argc, char** argv, const std::string& scheme) {
    const std::string prefix = scheme + "://";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string lower = arg.substr(0, prefix.size());
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == prefix) return arg;
    }
    return std::nullopt;
}

// No bundle root means no check. A missing record is checked against the project root; a record
// without source_worktree, or with null there, passes; otherwise the recorded worktree, as text or
// JSON for a non-string, is checked with the record.
std::optional<std::string> provenance_error(services::Services& svc, const std::optional<Json>& record,
                                            const std::optional<std::filesystem::path>& bundle_root,
                                            const std::filesystem::path& project_root) {
    if (!bundle_root) return std::nullopt;
    if (!record) return svc.provenance_mismatch(std::nullopt, project_root);
    auto it = record->find("source_worktree");
    if (it == record->end() || it->is_null()) return std::nullopt;
    const std::string built = it->is_string() ? it->get<std::string>() : it->dump();
    return svc.provenance_mismatch(record, built);
}

namespace {

std::filesystem::path executable_dir() {
    const std::filesystem::path exe = platform::process::self_executable();
    return exe.parent_path();
}

// Two levels above the executable inside a bundle (its Contents folder);
// the source tree when the program runs outside one.
std::filesystem::path project_root() {
    // Inside a bundle this is the executable folder's parent; outside one it is the build-time
    // source directory.
    if (platform::bundle::main_bundle()) return executable_dir().parent_path();
    return std::filesystem::path(MURVEX_SOURCE_DIR);
}

std::filesystem::path bundle_dir() {
    if (platform::bundle::main_bundle()) return executable_dir();
    return platform::bundle::resources_dir();
}

// When unset, the level is DEBUG for dev and INFO otherwise. The name is upper-cased, so "warning"
// works, and an unknown name throws, which run_application turns into exit code 1.
plog::Level root_level_from_env(bool is_dev) {
    const char* env = std::getenv("MURVEX_LOG_LEVEL");
    if (!env) return is_dev ? plog::Level::DEBUG : plog::Level::INFO;
    std::string name = env;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name == "NOTSET") return plog::Level::NOTSET;
    if (auto level = plog::level_from_name(name)) return *level;
    throw std::invalid_argument("Unknown level: '" + std::string(env) + "'");
}

void route_forwarded_message(services::Services& svc, const std::string& message) {
    if (message == "reopen") {
        svc.reopen_deliver();
        return;
    }
    const std::string prefix = svc.flavor().url_scheme + "://";
    if (message.size() > prefix.size() && message.compare(0, prefix.size(), prefix) == 0) {
        svc.url_deliver(message);
        return;
    }
    log().warning("single-instance: ignored a forwarded message of {} bytes", message.size());
}

}  // namespace

MurvexDaemon* start_application(int argc, char** argv, services::Services& svc) {
    const auto& flavor = svc.flavor();

    StartupState startup;
    startup.fresh_install = svc.bootstrap_user_data();

    // Creating the handler comes first; if the log file still does not exist afterwards, start-up
    // fails before anything else runs.
    auto file = std::make_shared<plog::RotatingFileHandler>(flavor.log_path);
    if (!std::filesystem::exists(flavor.log_path)) throw std::runtime_error("cannot open " + flavor.log_path.string());
    plog::add_handler(file);
    // The scrub filter is installed before the root level is set and before the first record is
    // logged.
    svc.install_log_scrub_filter();
    plog::set_root_level(root_level_from_env(flavor.is_dev));
    log().info("boot: pid={}", ::getpid());

    // Before any step with side effects, so that a second launch changes nothing.
    const auto url = url_argument(argc, argv, flavor.url_scheme);
    // The running instance receives the URL argument, or "reopen" when there is none, and
    // route_forwarded_message handles it there.
    single_instance::exit_if_already_running(platform::bundle::bundle_identifier(), url.value_or("reopen"));

    const auto root = svc.provenance_bundle_root(bundle_dir());
    const auto record = root ? svc.provenance_read(*root) : std::nullopt;
    if (!record) {
        log().info("provenance: unknown (no record in this bundle)");
    } else {
        log().info("provenance: flavor={} packager={} version={} head={} dirty={} worktree={}",
                   json_text(*record, "flavor"), json_text(*record, "packager"), json_text(*record, "version"),
                   json_text(*record, "head"), json_text(*record, "dirty"), json_text(*record, "source_worktree"));
    }
    if (flavor.is_dev) {
        // The provenance check runs only in the dev flavor, and a mismatch is logged as an error
        // as well as kept for the constructor's notice.
        startup.provenance_error = provenance_error(svc, record, root, project_root());
        if (startup.provenance_error) log().error("{}", *startup.provenance_error);
    }

    svc.telemetry_init();

    boot::migrate_legacy_plist(svc);
    boot::apply_first_run_defaults(svc, startup.fresh_install);
    boot::migrate_login_item(svc);
    svc.prime_plist_status_cache();

    // Capture starts after migrations and before the daemon is constructed, so output from
    // construction onward is logged.
    mainthread::install_stderr_capture();
    mainthread::install_appkit_exception_capture();
    mainthread::install_appkit_crash_capture(
        [&svc](const std::string& name, const std::string& reason) { svc.record_exception(name, reason); });

    // The prod-active claim is made only when should_claim_prod_active allows it for this flavor.
    if (instance_lock::should_claim_prod_active(flavor.is_dev))
        instance_lock::claim_prod_active(flavor.prod_active_pid_path);

    boot::wire_sentry_user_context(svc);
    svc.crash_reports_ingest();

    // The desktop entry is written only when running inside a main bundle; a failed write is
    // logged as a warning.
    if (const auto* bundle = platform::bundle::main_bundle()) {
        if (!single_instance::install_desktop_entry(bundle->resources(), bundle->identifier(),
                                                    bundle->string_value("CFBundleName"), flavor.url_scheme,
                                                    bundle->executable()))
            log().warning("desktop entry: could not write it into the bundle");
    }

    const bool onboarded = svc.onboarding_completed();
    if (onboarded) boot::ensure_accessibility_prompted(svc);
    // Lives until the process ends: detached threads and the run loop hold it.
    auto* daemon = new MurvexDaemon(svc, startup);
    // A failed power-observer install is logged and start-up continues.
    try {
        svc.install_sleep_wake_observers(*daemon);
    } catch (const std::exception&) {
        log().exception("power observer install failed");
    }
    // An onboarded process evaluates recovery now; otherwise onboarding is bootstrapped to begin
    // after the run loop starts.
    if (onboarded)
        svc.recovery_evaluate(*daemon);
    else
        boot::bootstrap_onboarding_after_run(*daemon);

    // Each forwarded message is copied into a closure and routed on the main loop.
    single_instance::set_message_handler([&svc](const std::string& message) {
        mainthread::post([&svc, message] { route_forwarded_message(svc, message); });
    });
    // This launch's own URL argument is delivered once the main loop runs the posted call.
    if (url) mainthread::post([&svc, u = *url] { svc.url_deliver(u); });
    return daemon;
}

int run_application(int argc, char** argv, services::Services& svc) {
    MurvexDaemon* daemon = nullptr;
    // Any exception during start-up, including log-file and log-level errors, prints a
    // traceback-style line to std::cerr and returns 1.
    try {
        daemon = start_application(argc, argv, svc);
    } catch (...) {
        const auto [type, what] = plog::describe_exception(std::current_exception());
        std::cerr << "Traceback (start-up):\n" << type << ": " << what << std::endl;
        return 1;
    }
    const int code = daemon->run();
    // Exit handlers, such as the repaste unregister, run after the loop returns and before its
    // code is passed back.
    rl::main_loop().run_exit_handlers();
    return code;
}

}  // namespace murvex::daemon
