/*
 * Implements the daemon's service facade. Most Services methods forward to the data, auth,
 * permission, recording and platform modules, translating their errors into DbStartupError and
 * AuthError and their snapshots into Identity. Small adapters wrap the capture supervisor, the HID
 * hotkey controller and the recording record behind the core's interfaces, and several members
 * only log and refuse or ignore the request. Services keeps two pieces of state under mu_: the
 * 60-second alert debounce, and the reopen handler with its count of early deliveries. URL helpers
 * at the end parse queries, extract hosts and mask query values for logs.
 */
#include "daemon/services.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include <openssl/rand.h>

#include "daemon/auth.hpp"
#include "daemon/crash_reports.hpp"
#include "daemon/events.hpp"
#include "daemon/log_scrub.hpp"
#include "daemon/murvex.hpp"
#include "daemon/output_keepalive.hpp"
#include "daemon/permissions.hpp"
#include "daemon/power.hpp"
#include "daemon/recording.hpp"
#include "daemon/recording_control.hpp"
#include "daemon/signin_route.hpp"
#include "daemon/telemetry.hpp"
#include "daemon/transcript_io.hpp"
#include "daemon/transcript_retry.hpp"
#include "daemon/url_handler.hpp"
#include "daemon/capture/device_resolver.hpp"
#include "daemon/capture/supervisor.hpp"
#include "daemon/hotkey.hpp"
#include "daemon/recovery.hpp"
#include "daemon/signin_route.hpp"
#include "daemon/repaste.hpp"
#include "daemon/watchdog.hpp"
#include "data/account_scope.hpp"
#include "data/config.hpp"
#include "data/db.hpp"
#include "data/db_migrations.hpp"
#include "data/audio_archive.hpp"
#include "data/audio_encoder.hpp"
#include "data/migration.hpp"
#include "platform/bundle.hpp"
#include "platform/desktop.hpp"
#include "platform/fs.hpp"
#include "platform/login_items.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::services {
namespace {

const platform::log::Logger& log() {
    // Heap-allocated and never freed, so the logger is not destroyed at exit.
    static const auto* l = new platform::log::Logger(platform::log::get_logger("murvex"));
    return *l;
}

double monotonic_seconds() {
    // Steady-clock seconds, unaffected by wall-clock changes; here only the alert debounce uses
    // them.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// -1 for anything that is not a hex digit, which makes percent_decode leave the '%' literal.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // '+' becomes a space before any percent handling, so "a+b" decodes to "a b" while "%2B"
        // yields a literal '+'.
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Skips the two digits just consumed; the loop's ++i then steps past them.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

namespace {
// Builds a list of strings by applying key to each table entry in order.
template <typename Table, typename Key>
std::vector<std::string> names_of(const Table& table, Key key) {
    std::vector<std::string> out;
    for (const auto& item : table) out.emplace_back(key(item));
    return out;
}
}  // namespace

// Namespace-scope constants built during static initialization from the config tables; hotkey
// names come from the first element of each mask pair.
const std::vector<std::string> HOTKEY_NAMES =
    names_of(data::config::HOTKEY_MASKS, [](const auto& item) { return std::string(item.first); });
const std::vector<std::string> HOTKEY_MODES =
    names_of(data::config::HOTKEY_MODES, [](const auto& item) { return std::string(item); });
const std::vector<std::string> OVERRIDE_MODES =
    names_of(data::config::OVERRIDE_MODES, [](const auto& item) { return std::string(item); });

std::optional<std::string> normalize_input_device_uid(const Json& raw) {
    return data::config::_normalize_input_device_uid(raw);
}

std::optional<std::string> normalize_input_device_name(const Json& raw) {
    return data::config::_normalize_input_device_name(raw);
}

// Reads the flavor's identifiers and paths from config on each call. The URL scheme is the only
// value chosen here, and it depends on is_dev.
Flavor current_flavor() {
    namespace cfg = data::config;
    Flavor f;
    f.is_dev = cfg::IS_DEV();
    f.bundle_id = cfg::BUNDLE_ID();
    f.prod_bundle_id = std::string(cfg::PROD_BUNDLE_ID);
    f.url_scheme = f.is_dev ? "murvex-dev" : "murvex";
    f.library_root = platform::fs::library_root();
    f.user_data_dir = cfg::USER_DATA_DIR();
    f.logs_dir = cfg::USER_LOGS_DIR();
    f.log_path = cfg::LOG_PATH();
    f.config_path = cfg::CONFIG_PATH();
    f.prod_active_pid_path = cfg::PROD_ACTIVE_PID_PATH();
    f.legacy_plist_path = cfg::LEGACY_PLIST_PATH();
    f.launchd_plist = cfg::LAUNCHD_PLIST();
    f.launchd_legacy_login_plist = cfg::LAUNCHD_LEGACY_LOGIN_PLIST();
    return f;
}

// Always refuses and returns false; only the mode is used, for the log line.
bool RecordingController::recording_begin(const std::string& initial_mode, bool silent_start, bool persist) {
    (void)silent_start;
    (void)persist;
    log().info("record refused: recording is not available (mode={})", initial_mode);
    return false;
}

// Always false, logging that there is no live recording.
bool RecordingController::recording_escalate_to_toggle() {
    log().info("record escalate refused: no live recording");
    return false;
}

// Delegates to the flavor constructor with the flavor read from config.
Services::Services() : Services(current_flavor()) {}
Services::Services(Flavor flavor) : flavor_(std::move(flavor)) {}
Services::~Services() = default;

// --- data store -------------------------------------------------------------------

bool Services::bootstrap_user_data() { return data::migration::bootstrap_user_data(); }

Json Services::load_config() { return data::config::load_config(); }

void Services::update_config(const Json& changes) { data::config::update_config(changes); }

bool Services::show_in_dock() { return data::config::show_in_dock(); }

void Services::set_show_in_dock(bool value) { data::config::set_show_in_dock(value); }

bool Services::onboarding_completed() { return data::config::onboarding_completed(); }

void Services::set_onboarding_step(int step) { data::config::set_onboarding_step(step); }

bool Services::plist_installed() { return data::config::plist_installed(); }
bool Services::legacy_login_plist_registered() { return data::config::legacy_login_plist_registered(); }
void Services::invalidate_plist_status_cache() { data::config::invalidate_plist_status_cache(); }
void Services::prime_plist_status_cache() { data::config::prime_plist_status_cache(); }

void Services::account_scope_set_current(const std::optional<std::string>& uid) {
    data::account_scope::set_current(uid);
}

void Services::claim_history(const std::string& uid) { data::account_scope::claim_history(uid); }

// Only schema-downgrade and migration-failure errors become DbStartupError, keeping their
// messages; any other exception passes through unchanged.
void Services::init_db() {
    try {
        data::db::init_db();
    } catch (const data::db_migrations::SchemaDowngradeError& e) {
        throw DbStartupError(e.what());
    } catch (const data::db_migrations::MigrationFailedError& e) {
        throw DbStartupError(e.what());
    }
}

// --- login items ------------------------------------------------------------------

namespace {
// Throws when the platform returns no service, so every login-item method below throws in that
// case.
platform::login_items::AgentService agent_or_throw(const std::string& plist_name) {
    auto service = platform::login_items::agent_service(plist_name);
    if (!service) throw std::runtime_error("no login-item service for " + plist_name + " outside an application bundle");
    return *service;
}
}  // namespace

// The status enum is returned as its integer value.
int Services::login_item_status(const std::string& plist_name) {
    return static_cast<int>(agent_or_throw(plist_name).status());
}

std::optional<std::string> Services::login_item_register(const std::string& plist_name) {
    std::string error;
    // Success yields nullopt; failure yields whatever error text the call wrote, which may be
    // empty.
    if (agent_or_throw(plist_name).register_agent(&error)) return std::nullopt;
    return error;
}

std::optional<std::string> Services::login_item_unregister(const std::string& plist_name) {
    std::string error;
    if (agent_or_throw(plist_name).unregister_agent(&error)) return std::nullopt;
    return error;
}

void Services::install_log_scrub_filter() { log_scrub::install(); }
void Services::telemetry_init() { telemetry::init(); }
void Services::crash_reports_ingest() { crash_reports::ingest(); }

void Services::record_exception(const std::string& name, const std::string& reason) {
    // Wraps the name and reason in an exception record with an empty third field and passes false
    // with it.
    crash_reports::record_exception(crash_reports::ExceptionInfo{name, reason, {}}, false);
}

bool Services::accessibility_trusted_with_prompt() { return permissions::prompt_accessibility(); }
bool Services::check_input_monitoring() { return permissions::check_input_monitoring(); }
bool Services::open_settings(const std::string& category) { return permissions::open_settings(category); }

// --- provenance -------------------------------------------------------------------

std::optional<stdfs::path> Services::provenance_bundle_root(const stdfs::path& path) {
    // Errors go into ec rather than being thrown; if canonicalization fails, p may be empty and
    // the loop then yields nullopt.
    std::error_code ec;
    stdfs::path p = stdfs::weakly_canonical(path, ec);
    // Walks upward and returns the nearest ancestor whose name ends in ".app" and that has a
    // Contents directory. Example: /Applications/X.app/Contents/MacOS/x returns
    // /Applications/X.app.
    for (; !p.empty(); p = p.parent_path()) {
        if (p.filename().string().ends_with(".app") && stdfs::is_directory(p / "Contents", ec)) return p;
        // At the root, parent_path returns the same path, so this ends the walk.
        if (p == p.parent_path()) break;
    }
    return std::nullopt;
}

std::optional<Json> Services::provenance_read(const stdfs::path& bundle_root) {
    // Reads the record from the bundle's Resources folder with 1 << 20 as the size argument; any
    // read failure returns nullopt.
    auto text = platform::fs::read_file(bundle_root / "Contents" / "Resources" / "provenance.json", 1 << 20);
    if (!text) return std::nullopt;
    // Non-throwing parse: bad JSON yields a discarded value instead of an exception.
    Json record = Json::parse(*text, nullptr, false);
    // Accepted only as an object with a "packager" key; its other contents are not checked here.
    if (record.is_discarded() || !record.is_object() || !record.contains("packager")) return std::nullopt;
    return record;
}

// Returns a readable reason, or nullopt when a record exists and the worktree directory is still
// there; the record's fields are not compared with the tree.
std::optional<std::string> Services::provenance_mismatch(const std::optional<Json>& record, const stdfs::path& tree) {
    const std::string advice = " - rebuild the bundle from this worktree (./dev.sh)";
    if (!record) return "bundle has no provenance record; cannot prove it was built from " + tree.string() + advice;
    std::error_code ec;
    if (!stdfs::is_directory(tree, ec)) return "the worktree " + tree.string() + " this bundle was built from is gone" + advice;
    return std::nullopt;
}

void Services::debug_url_handle(MurvexDaemon& daemon, const std::string& url, const UrlParams& params) {
    (void)daemon;
    (void)params;
    log().info("debug url ignored: {}", mask_query(url));
}

// --- sign-in and URLs ---------------------------------------------------------------

void Services::url_install() { url_handler::install(); }

void Services::url_register(const std::string& host, UrlCallback callback) {
    url_handler::register_(host, std::move(callback));
}

void Services::url_deliver(const std::string& url) { url_handler::handle_get_url(url); }

namespace {
// Missing optional fields become empty strings and a missing access_denied becomes false;
// allowlisted is copied as is.
MaybeIdentity identity_of(const auth::MaybeSnapshot& snapshot) {
    if (!snapshot) return std::nullopt;
    return Identity{snapshot->uid.value_or(""),     snapshot->email.value_or(""), snapshot->name.value_or(""),
                    snapshot->picture.value_or(""), snapshot->allowlisted,       snapshot->access_denied.value_or(false)};
}
}  // namespace

MaybeIdentity Services::load_from_keychain() { return identity_of(auth::load_from_keychain()); }

MaybeIdentity Services::current_identity() { return identity_of(auth::current_identity()); }

Detach Services::observe(IdentityObserver observer) {
    // The observer is moved into the wrapper, which converts each snapshot before calling it; the
    // returned Detach is auth's own.
    return auth::observe([observer = std::move(observer)](const auth::MaybeSnapshot& snapshot) {
        observer(identity_of(snapshot));
    });
}

std::string Services::generate_state() { return auth::generate_state(); }

Identity Services::complete_signin(const std::string& id_token, const std::string& refresh_token,
                                   const std::string& state) {
    try {
        // access_denied is always false in the identity a completed sign-in returns.
        const auto result = auth::complete_signin(id_token, refresh_token, state);
        return Identity{result.uid, result.email.value_or(""), result.name.value_or(""), result.picture.value_or(""),
                        result.allowlisted, false};
    } catch (const auth::AuthError& e) {
        // Rethrown as the facade's AuthError, keeping the message and the replay value.
        throw AuthError(e.what(), e.replay);
    }
}

std::optional<std::string> Services::current_bearer() { return auth::current_bearer(); }
bool Services::is_signed_in() { return auth::is_signed_in(); }
void Services::fetch_allowlisted_async() { auth::fetch_allowlisted_async(); }
void Services::signin_offer(MurvexDaemon& daemon) { signin_route::offer(daemon); }

void Services::open_url(const std::string& url) {
    // Failure is only logged, with query values masked; the caller gets no result.
    if (!platform::desktop::current().open_url(url)) log().warning("open url failed: {}", mask_query(url));
}

std::string Services::rewrite_prompt(const std::string& text, const std::optional<std::string>& bearer) {
    return data::murvex_cloud::rewrite_prompt(text, bearer);
}

std::unique_ptr<RecordingState> Services::make_recording_state() {
    return std::make_unique<recording::RecordingState>();
}

std::unique_ptr<RecordingController> Services::make_recording_controller(MurvexDaemon& daemon) {
    return std::make_unique<recording_control::RecordingController>(recording_control::make_daemon_host(daemon));
}

bool Services::microphone_granted() { return recovery::microphone_granted(); }

void Services::install_sleep_wake_observers(MurvexDaemon& daemon) { power::install_sleep_wake_observers(daemon); }

namespace {

// The supervised capture provider behind the core's view of it.
class SupervisedCapture : public CaptureProvider {
public:
    // Each member forwards to the owned supervisor, and supervisor() exposes it for as long as
    // this object lives.
    void warm() override { supervisor_.warm(); }
    bool is_recording() override { return supervisor_.is_recording(); }
    bool retarget(const std::string& reason) override { return supervisor_.retarget(reason); }
    capture::supervisor::SupervisedCaptureProvider* supervisor() override { return &supervisor_; }

private:
    capture::supervisor::SupervisedCaptureProvider supervisor_;
};

// The HID-backed hotkey controller with the core's three callbacks; it reads
// the hotkey settings itself.
class HidHotkey : public HotkeyController {
public:
    // The same three callbacks go to the base class and to the HID controller.
    explicit HidHotkey(HotkeyCallbacks cb)
        : HotkeyController(cb), hid_(cb.on_begin, cb.on_end, cb.on_escalate) {}
    void start() override { hid_.start(); }
    void rebind() override { hid_.rebind(); }
    hotkey::HotkeyController* hid_controller() override { return &hid_; }

private:
    hotkey::HotkeyController hid_;
};

// The watchdog's view of the recording record. A stand-in record (a test's)
// has no worker fields; the dead-worker reset then touches only the flags.
class RecordingView : public watchdog::RecordingStateView {
public:
    // dynamic_cast gives null when the record is not a recording::RecordingState; the methods
    // below then return nullopt or skip the worker fields.
    explicit RecordingView(RecordingState& state)
        : state_(state), full_(dynamic_cast<recording::RecordingState*>(&state)) {}
    std::string phase() override { return state_.phase(); }
    std::optional<double> error_deadline() override { return state_.error_deadline(); }
    bool recording() override { return state_.recording(); }
    // Returns nullopt when there is no full record or no thread object, otherwise the thread's
    // liveness.
    std::optional<bool> record_thread_running() override {
        if (!full_) return std::nullopt;
        // Loads the thread pointer once so the null check and is_alive use the same value.
        const auto thread = full_->record_thread.load();
        if (!thread) return std::nullopt;
        return thread->is_alive();
    }
    void set_recording(bool value) override { state_.set_recording(value); }
    void set_discard(bool value) override {
        if (full_) full_->discard = value;
    }
    void advance_record_seq() override {
        if (full_) ++full_->record_seq;
    }
    void set_busy(bool value) override { state_.set_busy(value); }
    void signal_stop_event() override {
        if (!full_) return;
        // The stop event is loaded once and set only when present.
        if (auto stop = full_->stop_event.load()) stop->set();
    }
    void clear_record_thread() override {
        if (full_) full_->record_thread.store(nullptr);
    }
    void set_phase(const std::string& phase) override {
        // A full record goes through recording::set_phase instead of the interface's own setter.
        if (full_)
            recording::set_phase(*full_, phase);
        else
            state_.set_phase(phase);
    }

private:
    // Held by reference, so the record must outlive the view; watchdog_tick builds one view per
    // tick.
    RecordingState& state_;
    recording::RecordingState* full_;
};

}  // namespace

std::unique_ptr<CaptureProvider> Services::make_capture_provider() {
    // The resolver attaches to every supervisor built after it is installed.
    capture::device_resolver::install();
    return std::make_unique<SupervisedCapture>();
}

std::unique_ptr<HotkeyController> Services::make_hotkey_controller(HotkeyCallbacks callbacks) {
    return std::make_unique<HidHotkey>(std::move(callbacks));
}

void Services::transcript_retry_register(MurvexDaemon& daemon) {
    transcript_retry::register_(std::make_shared<transcript_io::DaemonHost>(daemon));
}

void Services::audio_encoder_warm() { data::audio_encoder::warm(); }
// The sweep's result is discarded.
void Services::audio_archive_sweep() { (void)data::audio_archive::sweep(); }

void Services::recovery_evaluate(MurvexDaemon& daemon) { recovery::evaluate(daemon); }

void Services::repaste_register() {
    // The chord source rereads the settings file at each arming, and the text source reads the
    // newest transcript from the database. configure runs before register_, so the first arming
    // already uses them.
    repaste::configure(repaste::Sources{
        [] {
            const auto [keycode, mask] = data::config::repaste_chord();
            return repaste::Chord{static_cast<std::uint32_t>(keycode), static_cast<std::uint32_t>(mask)};
        },
        [] { return data::db::last_text(); },
    });
    repaste::register_();
}

void Services::repaste_unregister() { repaste::unregister(); }

void Services::apply_icon_state(MurvexDaemon& daemon, const std::string& name) {
    (void)daemon;
    // Only records the name; the daemon argument is ignored.
    icon_ = name;
}

// Logs and returns false, so a caller always sees the "Not now" answer.
bool Services::run_action_alert(const std::string& subtitle, const std::string& message) {
    log().warning("alert: {}: {}", subtitle, message);
    return false;
}

void Services::restart_self() { permissions::restart_self(); }

std::string Services::pane_for_missing(const recovery::PermissionRecoveryState& state) {
    return recovery::pane_for_missing(state);
}

void Services::watchdog_tick(MurvexDaemon& daemon) {
    // Built fresh for each tick around the daemon's current record.
    RecordingView view(*daemon._recording_state);
    watchdog::tick(daemon, daemon._watchdog_state, view);
}

// Both arguments are ignored, and a new keepalive player is installed on each call.
void Services::build_icons(MurvexDaemon& daemon, const Json& raw_settings) {
    (void)daemon;
    (void)raw_settings;
    // The cue sounds are set up with the icons, so the speaker is held awake
    // for them from here on.
    output_keepalive::install(std::make_shared<output_keepalive::PortAudioSilencePlayer>());
}

void Services::build_menu(MurvexDaemon& daemon) {
    // Refreshes the identity first, then the paste-last item.
    daemon._refresh_identity();
    daemon._refresh_paste_last();
}

void Services::notify_user(MurvexDaemon& daemon, const std::string& subtitle, const std::string& message) {
    (void)daemon;
    {
        // The check and the stamp share one lock, so concurrent callers let at most one alert
        // through per window.
        std::lock_guard lock(mu_);
        const double now = monotonic_seconds();
        // A zero stamp means no alert yet, so the first always passes. Example: alerts at 100 and
        // 130 mean the second is debounced; one at 161 passes and restamps.
        if (last_alert_ts_ != 0.0 && now - last_alert_ts_ < 60.0) {
            log().info("alert debounced ({}): {}", subtitle, message);
            return;
        }
        last_alert_ts_ = now;
    }
    // Logged after the lock is released.
    log().warning("alert: {}: {}", subtitle, message);
}

void Services::fatal_db_alert(const DbStartupError& error) {
    log().error("database init failed: {}", error.what());
    // Ends the main loop with status 1 after logging.
    platform::runloop::main_loop().terminate(1);
}

void Services::reopen_handler_install(std::function<void()> callback) {
    // Receives, under the lock, the number of reopens that arrived before any handler existed.
    int pending;
    {
        std::lock_guard lock(mu_);
        // The first installation wins; later calls return without replaying anything.
        if (reopen_) return;
        reopen_ = callback;
        pending = std::exchange(pending_reopens_, 0);
    }
    log().info("AE kAEReopenApplication handler installed");
    // Queued reopens are replayed outside the lock through reopen_deliver, which now finds the
    // handler.
    for (int i = 0; i < pending; ++i) reopen_deliver();
}

void Services::reopen_deliver() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mu_);
        if (!reopen_) {
            // Before a handler exists, each reopen is counted so that installation can replay it.
            ++pending_reopens_;
            return;
        }
        // Copied under the lock and called after the lock is released, so mu_ is not held while
        // the handler runs.
        callback = reopen_;
    }
    try {
        // A throwing handler is logged, not propagated.
        callback();
    } catch (...) {
        log().exception("AE kAEReopenApplication handler crashed");
    }
}

bool Services::open_window(const std::string& section, MurvexDaemon& daemon) {
    (void)daemon;
    // Always false; the daemon is ignored.
    log().info("main window unavailable (section={})", section);
    return false;
}

void Services::show_onboarding(std::function<void()> on_finish, CaptureProvider* provider, MurvexDaemon& daemon) {
    (void)on_finish;
    (void)provider;
    (void)daemon;
    log().info("setup wizard unavailable");
}

// --- URL helpers ----------------------------------------------------------------------

UrlParams parse_query(const std::string& url) {
    UrlParams params;
    auto q = url.find('?');
    if (q == std::string::npos) return params;
    std::string query = url.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string::npos) query.resize(hash);
    std::size_t start = 0;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // Empty segments, as from "&&" or a trailing '&', are skipped.
        if (!pair.empty()) {
            auto eq = pair.find('=');
            const std::string key = percent_decode(pair.substr(0, eq));
            const std::string value = eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1));
            params[key].push_back(value);
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return params;
}

std::string url_host(const std::string& url) {
    // Without "://" there is no host and the result is empty.
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return "";
    const std::size_t start = scheme_end + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Lowercased byte by byte through unsigned char, which keeps std::tolower defined for bytes
    // above 127.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
}

std::string mask_query(const std::string& url) {
    auto q = url.find('?');
    if (q == std::string::npos) return url;
    std::string out = url.substr(0, q + 1);
    std::string query = url.substr(q + 1);
    std::string fragment;
    if (auto hash = query.find('#'); hash != std::string::npos) {
        fragment = query.substr(hash);
        query.resize(hash);
    }
    std::size_t start = 0;
    bool first = true;
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        const std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // Unlike parse_query, empty segments are kept, so the '&' separators are preserved.
        if (!first) out += '&';
        first = false;
        auto eq = pair.find('=');
        // A segment without '=' is copied unmasked.
        out += eq == std::string::npos ? pair : pair.substr(0, eq) + "=***";
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out + fragment;
}

}  // namespace murvex::daemon::services
