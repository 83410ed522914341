#include "daemon/services.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>

#include <openssl/rand.h>

#include "daemon/events.hpp"
#include "daemon/murvex.hpp"
#include "platform/bundle.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::services {
namespace {

const platform::log::Logger& log() {
    static const auto* l = new platform::log::Logger(platform::log::get_logger("murvex"));
    return *l;
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

stdfs::path login_items_dir(const Flavor& flavor) {
    // The system's record of registered agents; the LaunchAgents folder itself
    // holds only files that older builds wrote.
    return flavor.library_root / "LaunchAgents" / "Registered";
}

bool valid_plist_name(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

const std::vector<std::string> HOTKEY_NAMES = {"left_ctrl", "left_shift", "right_shift", "left_cmd", "right_cmd",
                                               "left_opt",  "right_opt",  "right_ctrl",  "fn"};
const std::vector<std::string> HOTKEY_MODES = {"hold", "toggle", "both"};
const std::vector<std::string> OVERRIDE_MODES = {"default", "off", "custom"};

std::optional<std::string> normalize_input_device_uid(const Json& raw) {
    if (!raw.is_string()) return std::nullopt;
    const auto text = raw.get<std::string>();
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); })) return std::nullopt;
    return text;
}

std::optional<std::string> normalize_input_device_name(const Json& raw) { return normalize_input_device_uid(raw); }

Flavor current_flavor() {
    Flavor f;
    const std::string running = platform::bundle::bundle_identifier();
    const char* env = std::getenv("MURVEX_DEV");
    f.is_dev = running.ends_with(".dev") || (env && std::string(env) == "1");
    f.bundle_id = f.is_dev ? "com.murvex.app.dev" : "com.murvex.app";
    f.url_scheme = f.is_dev ? "murvex-dev" : "murvex";
    f.library_root = platform::fs::library_root();
    f.user_data_dir = f.library_root / "Application Support" / "Murvex";
    f.logs_dir = f.library_root / "Logs" / (f.is_dev ? "Murvex-Dev" : "Murvex");
    f.log_path = f.logs_dir / "daemon.log";
    f.config_path = f.library_root / "Application Support" / (f.is_dev ? "Murvex-Dev" : "Murvex") / "config.json";
    f.prod_active_pid_path = f.user_data_dir / ".prod-active.pid";
    f.legacy_plist_path = f.library_root / "LaunchAgents" / (f.bundle_id + ".plist");
    f.launchd_plist = f.bundle_id + ".keepalive.plist";
    f.launchd_legacy_login_plist = f.bundle_id + ".plist";
    return f;
}

bool RecordingController::recording_begin(const std::string& initial_mode, bool silent_start, bool persist) {
    (void)silent_start;
    (void)persist;
    log().info("record refused: recording is not available (mode={})", initial_mode);
    return false;
}

bool RecordingController::recording_escalate_to_toggle() {
    log().info("record escalate refused: no live recording");
    return false;
}

Services::Services() : Services(current_flavor()) {}
Services::Services(Flavor flavor) : flavor_(std::move(flavor)) {}
Services::~Services() = default;

// --- data store -------------------------------------------------------------------

bool Services::bootstrap_user_data() {
    const auto& f = flavor_;
    for (const auto& dir : {f.user_data_dir, f.config_path.parent_path(), f.logs_dir, f.user_data_dir / "sounds",
                            f.user_data_dir / (f.is_dev ? "audio-dev" : "audio")})
        stdfs::create_directories(dir);
    std::error_code ec;
    if (stdfs::exists(f.config_path, ec)) return false;
    const auto template_path = platform::bundle::resources_dir() / "default-config.json";
    if (auto text = platform::fs::read_file(template_path, 1 << 20)) platform::fs::atomic_write(f.config_path, *text);
    return true;
}

Json Services::load_config() {
    std::error_code ec;
    if (!stdfs::exists(flavor_.config_path, ec)) return Json::object();
    auto text = platform::fs::read_file(flavor_.config_path, 16 << 20);
    Json parsed = text ? Json::parse(*text, nullptr, false) : Json(nullptr);
    if (text && !parsed.is_discarded() && parsed.is_object()) return parsed;
    platform::log::get_logger("murvex.config").error("config.json unreadable; falling back to default template");
    auto tmpl = platform::fs::read_file(platform::bundle::resources_dir() / "default-config.json", 1 << 20);
    Json fallback = tmpl ? Json::parse(*tmpl, nullptr, false) : Json::object();
    return fallback.is_object() ? fallback : Json::object();
}

void Services::update_config(const Json& changes) {
    std::lock_guard lock(mu_);
    Json current = load_config();
    for (auto& [key, value] : changes.items()) current[key] = value;
    if (!platform::fs::atomic_write(flavor_.config_path, current.dump(2, ' ', false)))
        platform::log::get_logger("murvex.config").error("config save error");
}

bool Services::show_in_dock() {
    const Json raw = load_config();
    auto it = raw.find("show_in_dock");
    return it == raw.end() || !it->is_boolean() ? true : it->get<bool>();
}

void Services::set_show_in_dock(bool value) { update_config({{"show_in_dock", value}}); }

bool Services::onboarding_completed() {
    const Json raw = load_config();
    auto it = raw.find("onboarding_completed");
    return it != raw.end() && it->is_boolean() && it->get<bool>();
}

void Services::set_onboarding_step(int step) { update_config({{"onboarding_step", std::max(0, step)}}); }

bool Services::plist_installed() {
    return login_item_status(flavor_.launchd_plist) == 1 || login_item_status(flavor_.launchd_legacy_login_plist) == 1;
}

bool Services::legacy_login_plist_registered() { return login_item_status(flavor_.launchd_legacy_login_plist) == 1; }
void Services::invalidate_plist_status_cache() {}
void Services::prime_plist_status_cache() {}

void Services::account_scope_set_current(const std::optional<std::string>& uid) {
    std::lock_guard lock(mu_);
    scope_uid_ = uid;
}

// --- login items ------------------------------------------------------------------

int Services::login_item_status(const std::string& plist_name) {
    if (!valid_plist_name(plist_name)) return 0;
    std::error_code ec;
    return stdfs::is_regular_file(login_items_dir(flavor_) / plist_name, ec) ? 1 : 0;
}

std::optional<std::string> Services::login_item_register(const std::string& plist_name) {
    if (!valid_plist_name(plist_name)) return "invalid plist name";
    const std::string program = platform::process::self_executable();
    if (!platform::fs::atomic_write(login_items_dir(flavor_) / plist_name, program + "\n", false))
        return "cannot write the login item record";
    return std::nullopt;
}

std::optional<std::string> Services::login_item_unregister(const std::string& plist_name) {
    if (!valid_plist_name(plist_name)) return "invalid plist name";
    std::error_code ec;
    if (!stdfs::remove(login_items_dir(flavor_) / plist_name, ec)) return ec ? ec.message() : "Operation not permitted";
    return std::nullopt;
}

void Services::record_exception(const std::string& name, const std::string& reason) {
    platform::log::get_logger("murvex.crash_reports.exception").error("dying on NSException {}: {}", name, reason);
}

// --- provenance -------------------------------------------------------------------

std::optional<stdfs::path> Services::provenance_bundle_root(const stdfs::path& path) {
    std::error_code ec;
    stdfs::path p = stdfs::weakly_canonical(path, ec);
    for (; !p.empty(); p = p.parent_path()) {
        if (p.filename().string().ends_with(".app") && stdfs::is_directory(p / "Contents", ec)) return p;
        if (p == p.parent_path()) break;
    }
    return std::nullopt;
}

std::optional<Json> Services::provenance_read(const stdfs::path& bundle_root) {
    auto text = platform::fs::read_file(bundle_root / "Contents" / "Resources" / "provenance.json", 1 << 20);
    if (!text) return std::nullopt;
    Json record = Json::parse(*text, nullptr, false);
    if (record.is_discarded() || !record.is_object() || !record.contains("packager")) return std::nullopt;
    return record;
}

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

void Services::url_install() {
    {
        std::lock_guard lock(mu_);
        if (url_installed_) return;
        url_installed_ = true;
    }
    log().info("AE kAEGetURL handler installed");
}

void Services::url_register(const std::string& host, UrlCallback callback) {
    std::string key = host;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string> replay;
    {
        std::lock_guard lock(mu_);
        routes_[key].push_back(callback);
        std::erase_if(pending_urls_, [&](const std::string& url) {
            if (url_host(url) != key) return false;
            replay.push_back(url);
            return true;
        });
    }
    for (auto& url : replay) {
        try {
            callback(url, parse_query(url));
        } catch (...) {
            log().exception("URL handler for host='{}' raised on {}", key, mask_query(url));
        }
    }
}

void Services::url_deliver(const std::string& url) {
    const std::string host = url_host(url);
    std::vector<UrlCallback> callbacks;
    {
        std::lock_guard lock(mu_);
        auto it = routes_.find(host);
        if (it == routes_.end()) {
            pending_urls_.push_back(url);
            return;
        }
        callbacks = it->second;
    }
    for (auto& callback : callbacks) {
        try {
            callback(url, parse_query(url));
        } catch (...) {
            log().exception("URL handler for host='{}' raised on {}", host, mask_query(url));
        }
    }
}

Detach Services::observe(IdentityObserver observer) {
    int id;
    {
        std::lock_guard lock(mu_);
        id = next_observer_++;
        observers_.emplace_back(id, std::move(observer));
    }
    return [this, id] {
        std::lock_guard lock(mu_);
        std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
    };
}

std::string Services::generate_state() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no randomness");
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    return out;
}

Identity Services::complete_signin(const std::string&, const std::string&, const std::string&) {
    // Without the sign-in module no nonce was ever minted here.
    throw AuthError("state nonce already consumed (duplicate callback)", true);
}

void Services::open_url(const std::string& url) {
    auto result = platform::process::run_tool({"xdg-open", url}, std::chrono::seconds(10), false);
    if (!result.ok()) log().warning("open url failed: {}", mask_query(url));
}

std::string Services::rewrite_prompt(const std::string& text, const std::optional<std::string>& bearer) {
    (void)text;
    if (!bearer || bearer->empty()) throw CloudAuthError("Not signed in.");
    throw CloudError("Network error.");
}

std::unique_ptr<RecordingController> Services::make_recording_controller(MurvexDaemon& daemon) {
    (void)daemon;
    return std::make_unique<RecordingController>();
}

std::unique_ptr<HotkeyController> Services::make_hotkey_controller(HotkeyCallbacks callbacks) {
    return std::make_unique<HotkeyController>(std::move(callbacks));
}

void Services::restart_self() {
    log().info("restart_self: relaunching {}", flavor_.bundle_id);
    const std::string exe = platform::process::self_executable();
    platform::process::SpawnOptions options;
    // A detached helper waits for this process id to disappear, then starts the bundle again.
    options.argv = {"/bin/sh", "-c",
                    "i=0; while kill -0 \"$1\" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; "
                    "exec \"$2\"",
                    "murvex-relaunch", std::to_string(::getpid()), exe};
    options.new_session = true;
    auto child = platform::process::spawn(options);
    if (!child) {
        log().error("restart_self relaunch-helper spawn failed: {}", "spawn failed");
        return;
    }
    child->release();
    platform::runloop::main_loop().stop(0);
}

std::string Services::pane_for_missing(const RecoveryState& state) {
    auto has = [&](const char* name) {
        return std::find(state.missing.begin(), state.missing.end(), name) != state.missing.end();
    };
    if (has("accessibility")) return "accessibility";
    if (has("input_monitoring")) return "input_monitoring";
    if (has("microphone")) return "microphone";
    return "accessibility";
}

void Services::watchdog_tick(MurvexDaemon& daemon) {
    // The history-changed part of the watchdog: one refresh and one
    // publication per tick, however many marks came in between.
    if (!daemon._consume_last_dirty()) return;
    daemon._refresh_paste_last();
    events::publish("transcripts.dirty");
}

void Services::build_menu(MurvexDaemon& daemon) {
    daemon._refresh_identity();
    daemon._refresh_paste_last();
}

void Services::notify_user(MurvexDaemon& daemon, const std::string& subtitle, const std::string& message) {
    (void)daemon;
    {
        std::lock_guard lock(mu_);
        const double now = monotonic_seconds();
        if (last_alert_ts_ != 0.0 && now - last_alert_ts_ < 60.0) {
            log().info("alert debounced ({}): {}", subtitle, message);
            return;
        }
        last_alert_ts_ = now;
    }
    log().warning("alert: {}: {}", subtitle, message);
}

void Services::fatal_db_alert(const DbStartupError& error) {
    log().error("database init failed: {}", error.what());
    platform::runloop::main_loop().terminate(1);
}

void Services::reopen_handler_install(std::function<void()> callback) {
    int pending;
    {
        std::lock_guard lock(mu_);
        if (reopen_) return;
        reopen_ = callback;
        pending = std::exchange(pending_reopens_, 0);
    }
    log().info("AE kAEReopenApplication handler installed");
    for (int i = 0; i < pending; ++i) reopen_deliver();
}

void Services::reopen_deliver() {
    std::function<void()> callback;
    {
        std::lock_guard lock(mu_);
        if (!reopen_) {
            ++pending_reopens_;
            return;
        }
        callback = reopen_;
    }
    try {
        callback();
    } catch (...) {
        log().exception("AE kAEReopenApplication handler crashed");
    }
}

bool Services::open_window(const std::string& section, MurvexDaemon& daemon) {
    (void)daemon;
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
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return "";
    const std::size_t start = scheme_end + 3;
    const std::size_t end = url.find_first_of("/?#", start);
    std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
        if (!first) out += '&';
        first = false;
        auto eq = pair.find('=');
        out += eq == std::string::npos ? pair : pair.substr(0, eq) + "=***";
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out + fragment;
}

}  // namespace murvex::daemon::services
