// A scripted stand-in for every neighbour of the application core: it records
// each call in order so tests can read the construction and start-up order.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/murvex.hpp"
#include "daemon/services.hpp"
#include "data/config.hpp"
#include "platform/bundle.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "support/temp_library.hpp"

namespace murvex::testkit {

namespace svc = daemon::services;

// Collects every log record; tests look for messages.
class LogCapture : public platform::log::Handler {
public:
    // Registers a fresh capture with the log system and returns the shared pointer, so the test
    // reads the same object the logger writes into for as long as it holds it.
    static std::shared_ptr<LogCapture> install() {
        auto capture = std::make_shared<LogCapture>();
        platform::log::add_handler(capture);
        return capture;
    }
    // Can run on whatever thread logs, so each append happens under mu_; records stay in arrival
    // order.
    void emit(const platform::log::Record& record) override {
        std::lock_guard lock(mu_);
        records_.push_back(record);
    }
    // Counts records whose message contains needle anywhere, so a short needle such as "hotkey"
    // also matches every longer message that includes it.
    int count(const std::string& needle) const {
        std::lock_guard lock(mu_);
        return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const auto& r) {
            return r.message.find(needle) != std::string::npos;
        }));
    }
    // Returns a copy of the earliest matching record, or nullopt when none matches.
    std::optional<platform::log::Record> find(const std::string& needle) const {
        std::lock_guard lock(mu_);
        for (auto& r : records_)
            if (r.message.find(needle) != std::string::npos) return r;
        return std::nullopt;
    }
    // Returns a copy taken under the lock, so the caller can iterate it while other threads keep
    // emitting.
    std::vector<platform::log::Record> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        records_.clear();
    }

private:
    // mutable so that the const readers can lock it too.
    mutable std::mutex mu_;
    std::vector<platform::log::Record> records_;
};

// Pretends the process runs from a production bundle that carries the
// launch agents, so that login items can be registered.
class TestBundle {
public:
    // Builds a minimal Murvex.app tree in a temporary directory: the launch agent files copied
    // from the source tree's resources, and an Info.json carrying the production identifier. The
    // loaded bundle then replaces the process's main bundle, and config is reset after that swap,
    // so config state starts over with this bundle in place.
    TestBundle() {
        const auto app = dir_.path() / "Murvex.app";
        const auto agents = app / "Contents" / "Resources" / "LaunchAgents";
        // The LaunchAgents folder must exist before copy places the agent files into it.
        std::filesystem::create_directories(agents);
        std::filesystem::copy(std::filesystem::path(MURVEX_SOURCE_DIR) / "resources" / "bundle" / "LaunchAgents", agents);
        platform::fs::atomic_write(app / "Contents" / "Info.json",
                                   R"({"CFBundleIdentifier": "com.murvex.app", "CFBundleName": "Murvex"})");
        platform::bundle::set_main_bundle_for_testing(platform::bundle::load(app));
        data::config::reset_for_testing();
    }
    // The body runs before dir_ is destroyed, so the main bundle stops pointing at the temporary
    // tree before that tree goes away; config is reset again so the next test does not inherit
    // this bundle's state.
    ~TestBundle() {
        platform::bundle::set_main_bundle_for_testing(std::nullopt);
        data::config::reset_for_testing();
    }

private:
    // Holds the directory with the fake bundle; as a member it lives until after the destructor
    // body has run.
    TempDir dir_;
};

// Capture provider whose warm call lands in the same call list as FakeServices, so its position
// among the service calls can be checked.
class FakeCapture : public svc::CaptureProvider {
public:
    explicit FakeCapture(std::vector<std::string>& calls) : calls_(calls) {}
    void warm() override { calls_.push_back("capture.warm"); }
    // Reports the public recording flag, which tests set directly.
    bool is_recording() override { return recording; }
    // Remembers each reason under mu, in call order, and always reports success.
    bool retarget(const std::string& reason) override {
        std::lock_guard lock(mu);
        retargets.push_back(reason);
        return true;
    }
    bool recording = false;
    std::mutex mu;
    std::vector<std::string> retargets;

private:
    // Refers to the owner's list, so the owner must outlive this object.
    std::vector<std::string>& calls_;
};

// Hands the callbacks to the base controller and only records start and rebind into the shared
// call list.
class FakeHotkey : public svc::HotkeyController {
public:
    FakeHotkey(svc::HotkeyCallbacks callbacks, std::vector<std::string>& calls)
        : HotkeyController(std::move(callbacks)), calls_(calls) {}
    void start() override { calls_.push_back("hotkey.start"); }
    void rebind() override { calls_.push_back("hotkey.rebind"); }

private:
    std::vector<std::string>& calls_;
};

// Keeps the last begin and end requests as strings and answers every begin with the scripted
// verdict.
class FakeRecording : public svc::RecordingController {
public:
    // Encodes the request as text: mode "hold" with silent_start true and persist false becomes
    // "hold silent"; with both flags true it becomes "hold silent persist".
    bool recording_begin(const std::string& mode, bool silent_start, bool persist) override {
        last_begin = mode + (silent_start ? " silent" : "") + (persist ? " persist" : "");
        return verdict;
    }
    // transcribe false with silent true becomes "discard silent".
    void recording_end(bool transcribe, bool silent) override {
        last_end = std::string(transcribe ? "transcribe" : "discard") + (silent ? " silent" : "");
    }
    // Defaults to false, so every begin is refused until a test sets it.
    bool verdict = false;
    std::string last_begin, last_end;
};

// Each hook records its name into calls in order and answers from public fields, and a few also
// run the real Services behaviour, so tests can check both the start-up order and its effects.
class FakeServices : public svc::Services {
public:
    explicit FakeServices(bool is_dev = false) : Services(make_flavor(is_dev)) {}

    // Starts from the real current flavor, so fields not set here, such as library_root, keep
    // their real values. For is_dev false: bundle_id "com.murvex.app", launchd_plist
    // "com.murvex.app.keepalive.plist", legacy plist LaunchAgents/com.murvex.app.plist under
    // library_root, log at Logs/Murvex/daemon.log. Static, because the constructor needs it before
    // the Services base exists.
    static svc::Flavor make_flavor(bool is_dev) {
        auto f = svc::current_flavor();
        f.is_dev = is_dev;
        f.bundle_id = is_dev ? "com.murvex.app.dev" : "com.murvex.app";
        f.url_scheme = is_dev ? "murvex-dev" : "murvex";
        f.launchd_plist = f.bundle_id + ".keepalive.plist";
        f.launchd_legacy_login_plist = f.bundle_id + ".plist";
        f.legacy_plist_path = f.library_root / "LaunchAgents" / (f.bundle_id + ".plist");
        f.logs_dir = f.library_root / "Logs" / (is_dev ? "Murvex-Dev" : "Murvex");
        f.log_path = f.logs_dir / "daemon.log";
        return f;
    }

    // Every recorded call goes through here under mu, so hooks called from different threads
    // append without racing.
    void note(const std::string& call) {
        std::lock_guard lock(mu);
        calls.push_back(call);
    }
    // A copy taken under mu; tests compare this rather than reading calls while the daemon may
    // still be appending.
    std::vector<std::string> calls_snapshot() {
        std::lock_guard lock(mu);
        return calls;
    }

    // This hook and load_config, url_install, url_register, observe and reopen_handler_install
    // record first and then delegate to Services, so the real behaviour still takes effect.
    bool bootstrap_user_data() override { note("bootstrap_user_data"); return Services::bootstrap_user_data(); }
    svc::Json load_config() override { note("load_config"); return Services::load_config(); }
    bool onboarding_completed() override { note("onboarding_completed"); return onboarded; }
    // When db_error is set, the call is recorded first and DbStartupError then carries that text,
    // acting as a database that cannot start.
    void init_db() override {
        note("init_db");
        if (db_error) throw svc::DbStartupError(*db_error);
    }
    void prime_plist_status_cache() override { note("prime_plist_status_cache"); }
    // An absent uid is written as "None", giving "account_scope_set_current:None".
    void account_scope_set_current(const std::optional<std::string>& uid) override {
        note("account_scope_set_current:" + uid.value_or("None"));
    }
    void claim_history(const std::string& uid) override { note("claim_history:" + uid); }
    void install_log_scrub_filter() override { note("install_log_scrub_filter"); }
    void telemetry_init() override { note("telemetry_init"); }
    void crash_reports_ingest() override { note("crash_reports_ingest"); }
    void url_install() override { note("url_install"); Services::url_install(); }
    void url_register(const std::string& host, svc::UrlCallback cb) override {
        note("url_register:" + host);
        Services::url_register(host, std::move(cb));
    }
    svc::MaybeIdentity load_from_keychain() override { note("load_from_keychain"); return identity; }
    // Reads identity under identity_mu, pairing with set_identity, so a test can switch accounts
    // while the daemon asks.
    svc::MaybeIdentity current_identity() override {
        note("current_identity");
        std::lock_guard lock(identity_mu);
        return identity;
    }
    svc::Detach observe(svc::IdentityObserver observer) override { note("observe"); return Services::observe(observer); }
    void transcript_retry_register(daemon::MurvexDaemon&) override { note("transcript_retry_register"); }
    std::unique_ptr<svc::RecordingState> make_recording_state() override {
        note("make_recording_state");
        return std::make_unique<svc::RecordingState>();
    }
    // Each factory hook records itself and returns a new object; the raw pointer kept in
    // recording, capture or hotkey lets tests drive it later, but stays valid only while the
    // caller keeps the returned unique_ptr.
    std::unique_ptr<svc::RecordingController> make_recording_controller(daemon::MurvexDaemon&) override {
        note("make_recording_controller");
        auto ctl = std::make_unique<FakeRecording>();
        recording = ctl.get();
        return ctl;
    }
    std::unique_ptr<svc::CaptureProvider> make_capture_provider() override {
        note("make_capture_provider");
        // The capture provider writes into calls directly instead of going through note.
        auto provider = std::make_unique<FakeCapture>(calls);
        capture = provider.get();
        return provider;
    }
    // Counted rather than recorded, so these hooks leave the call list unchanged and tests read
    // the counters instead.
    void audio_encoder_warm() override { encoder_warmed = true; }
    void audio_archive_sweep() override { ++sweeps; }
    void install_sleep_wake_observers(daemon::MurvexDaemon&) override {
        note("install_sleep_wake_observers");
        // Recorded before throwing, so a test can see that this step was reached even when it
        // fails.
        if (power_fails) throw std::runtime_error("no power events");
    }
    std::unique_ptr<svc::HotkeyController> make_hotkey_controller(svc::HotkeyCallbacks cb) override {
        note("make_hotkey_controller");
        auto ctl = std::make_unique<FakeHotkey>(std::move(cb), calls);
        hotkey = ctl.get();
        return ctl;
    }
    bool accessibility_trusted_with_prompt() override { note("accessibility_prompt"); return trusted; }
    void restart_self() override { note("restart_self"); }
    void recovery_evaluate(daemon::MurvexDaemon&) override { note("recovery_evaluate"); }
    bool open_settings(const std::string& category) override { note("open_settings:" + category); return true; }
    void repaste_register() override { note("repaste_register"); }
    // Counts every tick, the failing one included. watchdog_throws clears itself before throwing,
    // so only one tick fails and the next runs the real Services::watchdog_tick.
    void watchdog_tick(daemon::MurvexDaemon& d) override {
        ++watchdog_ticks;
        if (watchdog_throws) {
            watchdog_throws = false;
            throw std::runtime_error("watchdog broke");
        }
        Services::watchdog_tick(d);
    }
    void build_icons(daemon::MurvexDaemon&, const svc::Json&) override { note("build_icons"); }
    void build_menu(daemon::MurvexDaemon&) override { note("build_menu"); }
    // These refresh and overlay hooks only count, so repeated UI updates do not crowd the call
    // list.
    void refresh_identity(daemon::MurvexDaemon&) override { ++identity_refreshes; }
    void refresh_paste_last(daemon::MurvexDaemon&) override { ++paste_last_refreshes; }
    void project_notice_separator(daemon::MurvexDaemon&) override { ++separator_projections; }
    void overlay_drive(const std::string&) override { ++overlay_drives; }
    void install_edit_menu() override { note("menu:edit"); }
    // Recorded before failing, so the order up to the failing menu stays visible.
    void install_app_menu(daemon::MurvexDaemon&) override {
        note("menu:app");
        if (app_menu_throws) throw std::runtime_error("no app menu");
    }
    void install_view_menu(daemon::MurvexDaemon&) override { note("menu:view"); }
    void install_help_menu(daemon::MurvexDaemon&) override { note("menu:help"); }
    // Reduced to "set_base_policy:regular" or "set_base_policy:accessory".
    void set_base_policy(bool regular) override { note(std::string("set_base_policy:") + (regular ? "regular" : "accessory")); }
    void notify_user(daemon::MurvexDaemon&, const std::string& subtitle, const std::string& message) override {
        note("notify_user:" + subtitle + ":" + message);
    }
    void reopen_handler_install(std::function<void()> cb) override {
        note("reopen_handler_install");
        Services::reopen_handler_install(std::move(cb));
    }
    // Counts the query, then reports ready once the count exceeds nsapp_ready_after. With 2 the
    // first two queries answer false and the third true; with the default 0 the first query is
    // already ready; a negative value keeps it false.
    bool nsapp_ready() override {
        ++nsapp_queries;
        return nsapp_ready_after >= 0 && nsapp_queries > nsapp_ready_after;
    }
    bool open_window(const std::string& section, daemon::MurvexDaemon&) override {
        note("open_window:" + section);
        if (window_throws) throw std::runtime_error("no window");
        return true;
    }
    bool is_window_visible() override { return window_visible; }
    // Keeps on_finish so a test can call wizard_finish later, acting as the user finishing
    // onboarding.
    void show_onboarding(std::function<void()> on_finish, svc::CaptureProvider*, daemon::MurvexDaemon&) override {
        note("show_onboarding");
        wizard_finish = std::move(on_finish);
    }
    // Always reports that no updater started.
    bool updater_init() override { note("updater_init"); return false; }
    // Stored in busy so a test can ask what the daemon's busy check would answer.
    void set_busy_check(std::function<bool()> check) override { note("set_busy_check"); busy = std::move(check); }
    // Counts and forwards to the replaceable rewrite function, which by default returns the text
    // unchanged.
    std::string rewrite_prompt(const std::string& text, const std::optional<std::string>& bearer) override {
        ++rewrite_requests;
        return rewrite(text, bearer);
    }
    std::optional<std::string> current_bearer() override { return bearer; }
    void open_url(const std::string& url) override { note("open_url:" + url); }

    // Swaps the identity under identity_mu, so a concurrent current_identity sees either the old
    // or the new value whole.
    void set_identity(svc::MaybeIdentity id) {
        std::lock_guard lock(identity_mu);
        identity = std::move(id);
    }

    std::mutex mu;
    std::vector<std::string> calls;
    // The defaults describe an onboarded user with accessibility trust and no scripted failures.
    bool onboarded = true;
    bool trusted = true;
    bool power_fails = false;
    bool watchdog_throws = false;
    bool app_menu_throws = false;
    bool window_throws = false;
    bool window_visible = false;
    int nsapp_ready_after = 0;  // ready from this query on; -1: never
    int nsapp_queries = 0;
    // When set, init_db throws with this message.
    std::optional<std::string> db_error;
    std::mutex identity_mu;
    svc::MaybeIdentity identity;
    std::optional<std::string> bearer;
    std::function<std::string(const std::string&, const std::optional<std::string>&)> rewrite =
        [](const std::string& text, const std::optional<std::string>&) { return text; };
    int rewrite_requests = 0;
    // Atomics, so a test may poll them while another thread updates them.
    std::atomic<bool> encoder_warmed{false};
    std::atomic<int> sweeps{0};
    int watchdog_ticks = 0, identity_refreshes = 0, paste_last_refreshes = 0, separator_projections = 0,
        overlay_drives = 0;
    // Non-owning pointers to the last objects made by the factory hooks; null until the matching
    // hook has run.
    FakeCapture* capture = nullptr;
    FakeHotkey* hotkey = nullptr;
    FakeRecording* recording = nullptr;
    std::function<bool()> busy;
    std::function<void()> wizard_finish;
};

}  // namespace murvex::testkit
