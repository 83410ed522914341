/*
 * Carries out the launch-at-login steps and start-up gates through the `services::Services`
 * facade. `sma_register` and `sma_unregister` wrap the service's login-item calls and clear its
 * plist status cache, and the migrations build on them. `migrate_legacy_plist` reads the old
 * agent's RunAtLoad flag, boots the job out with launchctl, deletes the file and re-registers only
 * if that flag was set. The remaining functions log the Accessibility state, complete sign-in from
 * the "auth" route, open the setup wizard from a one-shot timer, and mirror identity changes into
 * telemetry.
 */
#include "daemon/boot.hpp"

#include <algorithm>
#include <unistd.h>

#include <pugixml.hpp>

#include "daemon/murvex.hpp"
#include "data/telemetry.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"

namespace murvex::daemon::boot {
namespace {

// Allocated once and never deleted, so the logger stays usable for the whole life of the process.
const platform::log::Logger& log() {
    static const auto* l = new platform::log::Logger(platform::log::get_logger("murvex"));
    return *l;
}

// Yields the first value of a key. A missing key or an empty value list gives none, but an empty
// first string is returned as is, so callers still test for emptiness.
std::optional<std::string> first_value(const services::UrlParams& params, const std::string& key) {
    auto it = params.find(key);
    if (it == params.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
}

}  // namespace

// A thrown exception returns false before the cache is cleared. Any attempt that returns clears
// the cache whatever its outcome, so the next status query sees the new state.
bool sma_register(services::Services& svc, const std::string& plist_name) {
    std::optional<std::string> error;
    try {
        error = svc.login_item_register(plist_name);
    } catch (const std::exception& e) {
        log().error("SMAppService unavailable: {}", e.what());
        return false;
    }
    if (error) log().error("register {}: {}", plist_name, *error);
    svc.invalidate_plist_status_cache();
    return !error;
}

// A present but empty error string is not logged, yet it still makes the result false, because
// only an absent error counts as success.
bool sma_unregister(services::Services& svc, const std::string& plist_name) {
    std::optional<std::string> error;
    try {
        error = svc.login_item_unregister(plist_name);
    } catch (const std::exception& e) {
        log().error("SMAppService unavailable: {}", e.what());
        return false;
    }
    if (error && !error->empty()) log().info("unregister {}: {}", plist_name, *error);
    svc.invalidate_plist_status_cache();
    return !error;
}

// Only keys that are direct children of the top dictionary are checked, and the first "RunAtLoad"
// found decides. For example, `<key>RunAtLoad</key><true/>` gives true. Any other following
// element, such as `<false/>` or `<string>`, gives false, and a missing key also gives false.
bool plist_run_at_load(const std::string& text) {
    if (text.starts_with("bplist")) throw std::runtime_error("binary property lists are not supported");
    pugi::xml_document doc;
    const auto parsed = doc.load_string(text.c_str());
    if (!parsed) throw std::runtime_error(std::string("not a property list: ") + parsed.description());
    const pugi::xml_node plist = doc.child("plist");
    if (!plist) throw std::runtime_error("not a property list: no plist element");
    const pugi::xml_node top = plist.first_child();
    if (std::string(top.name()) != "dict") throw std::runtime_error("top level is not a dictionary");
    for (pugi::xml_node key = top.child("key"); key; key = key.next_sibling("key")) {
        if (std::string(key.child_value()) != "RunAtLoad") continue;
        const pugi::xml_node value = key.next_sibling();
        return std::string(value.name()) == "true";
    }
    return false;
}

// Runs only while the legacy file exists. A read or parse failure still boots the job out and
// deletes the file; it only drops the re-registration.
void migrate_legacy_plist(services::Services& svc) {
    const auto& flavor = svc.flavor();
    std::error_code ec;
    if (!std::filesystem::exists(flavor.legacy_plist_path, ec)) return;
    bool want_login = false;
    try {
        // Reads at most 1 MiB (1 << 20 bytes).
        auto text = platform::fs::read_file(flavor.legacy_plist_path, 1 << 20);
        if (!text) throw std::runtime_error("cannot read " + flavor.legacy_plist_path.string());
        want_login = plist_run_at_load(*text);
    } catch (const std::exception& e) {
        log().error("legacy plist read: {}", e.what());
        want_login = false;
    }
    // The job may well not be loaded; only a bounded wait matters here.
    const auto result = platform::process::run_tool(
        {"launchctl", "bootout", "gui/" + std::to_string(::getuid()) + "/" + flavor.bundle_id},
        std::chrono::milliseconds(LAUNCHCTL_TIMEOUT_MS), true);
    if (result.timed_out) log().warning("legacy plist bootout timed out");
    // `remove` returns false without setting `ec` when the file disappeared after the existence
    // check, which is the "file vanished" case below.
    if (std::filesystem::remove(flavor.legacy_plist_path, ec) && !ec) {
        log().info("removed legacy plist {}", flavor.legacy_plist_path.string());
    } else {
        log().error("legacy plist unlink: {}", ec ? ec.message() : std::string("file vanished"));
    }
    if (!want_login) return;
    sma_register(svc, flavor.launchd_plist);
    log().info("migrated legacy plist -> SMAppService ({})", flavor.launchd_plist);
}

void apply_first_run_defaults(services::Services& svc, bool fresh_install) {
    if (!fresh_install) return;
    // Skips registration when the login item is already installed, so a fresh install never
    // registers twice.
    if (svc.plist_installed()) return;
    if (sma_register(svc, svc.flavor().launchd_plist))
        log().info("first-run defaults: registered launch-at-login + relaunch-on-crash");
    else
        log().warning("first-run defaults: SMAppService registration failed");
}

// Registers the canonical item before removing the legacy one. If registration fails, the legacy
// record stays in place, the guard above still sees it, and the whole step is tried again on the
// next boot.
void migrate_login_item(services::Services& svc) {
    if (!svc.legacy_login_plist_registered()) return;
    const auto& flavor = svc.flavor();
    if (!sma_register(svc, flavor.launchd_plist)) {
        log().warning("login-item migration: canonical register failed, retrying next boot");
        return;
    }
    if (sma_unregister(svc, flavor.launchd_legacy_login_plist))
        log().info("login-item migration: registered {}, unregistered legacy {}", flavor.launchd_plist,
                   flavor.launchd_legacy_login_plist);
    else
        log().warning("login-item migration: registered {}; legacy {} unregister refused, duplicate record left registered",
                      flavor.launchd_plist, flavor.launchd_legacy_login_plist);
}

// Gives none only when the check throws. Input Monitoring is logged here but never prompted for
// and never returned.
std::optional<bool> ensure_accessibility_prompted(services::Services& svc) {
    try {
        const bool trusted = svc.accessibility_trusted_with_prompt();
        if (trusted)
            log().info("Accessibility: trusted.");
        else
            log().warning("Accessibility: not trusted - prompt shown. Paste (Cmd+V) will silently fail until user "
                          "grants and the daemon picks up the new permission.");
        log().info("permission gates: accessibility={} input_monitoring={}", trusted, svc.check_input_monitoring());
        return trusted;
    } catch (const std::exception& e) {
        log().warning("Accessibility check failed: {}", e.what());
        return std::nullopt;
    }
}

// The URL itself is unused and only the parsed parameters matter. An `AuthError` is logged and
// swallowed; any other exception from `complete_signin` propagates to the caller.
void on_auth_callback(services::Services& svc, const std::string& url, const services::UrlParams& params) {
    (void)url;
    const auto id_token = first_value(params, "id_token");
    const auto refresh_token = first_value(params, "refresh_token");
    const auto state = first_value(params, "state");
    // The warning lists the parameter names only, sorted and quoted, for example `['id_token',
    // 'state']`. Token values never reach the log.
    if (!id_token || id_token->empty() || !refresh_token || refresh_token->empty() || !state || state->empty()) {
        std::vector<std::string> keys;
        for (auto& [key, _] : params) keys.push_back("'" + key + "'");
        std::sort(keys.begin(), keys.end());
        std::string list = "[";
        for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", " : "") + keys[i];
        list += "]";
        log().warning("murvex://auth missing required params; keys={}", list);
        return;
    }
    try {
        const auto identity = svc.complete_signin(*id_token, *refresh_token, *state);
        log().info("signed in (uid={})", identity.uid);
    } catch (const services::AuthError& e) {
        if (e.replay)
            log().info("murvex://auth duplicate callback ignored: {}", e.what());
        else
            log().warning("murvex://auth callback rejected: {}", e.what());
    }
}

// The closure holds `daemon` by reference, so the daemon must outlive it. It enables launch at
// login before `restart_self`, so the new process starts already registered.
std::function<void()> onboarding_finish(MurvexDaemon& daemon) {
    return [&daemon] {
        auto& svc = daemon.svc();
        if (!svc.plist_installed()) {
            sma_register(svc, svc.flavor().launchd_plist);
            log().info("onboarding finish: registered login item");
        }
        log().info("onboarding finish - restarting into the onboarded runtime");
        svc.restart_self();
    };
}

void bootstrap_onboarding_after_run(MurvexDaemon& daemon) {
    // Stops itself on its first firing, which makes the 0.3 s timer one-shot. Storing it in
    // `_timers` keeps it alive until then.
    auto timer = start_shell_timer(0.3, [&daemon](platform::runloop::Timer& self) {
        self.stop();
        daemon.svc().show_onboarding(onboarding_finish(daemon), daemon._capture_provider.get(), daemon);
    });
    daemon._timers.push_back(std::move(timer));
}

// The observer is registered before the current identity is read, so a change that lands after the
// read still reaches the observer. The replay below covers a session that was loaded before this
// wiring.
void wire_sentry_user_context(services::Services& svc) {
    auto observer = [](const services::MaybeIdentity& snapshot) {
        if (!snapshot) {
            data::telemetry::clear_user();
            data::telemetry::breadcrumb("auth", "signed out", "info");
            return;
        }
        // A snapshot with an empty uid changes neither the telemetry user nor the breadcrumbs.
        if (snapshot->uid.empty()) return;
        data::telemetry::set_user(snapshot->uid);
        // An unknown allowlist answer is recorded as JSON null instead of false.
        nlohmann::json data = {{"allowlisted", snapshot->allowlisted ? nlohmann::json(*snapshot->allowlisted)
                                                                     : nlohmann::json(nullptr)}};
        data::telemetry::breadcrumb("auth", "signed in", "info", data);
    };
    svc.observe(observer);
    services::MaybeIdentity identity;
    try {
        identity = svc.current_identity();
    } catch (...) {
        return;
    }
    if (identity) observer(identity);
}

}  // namespace murvex::daemon::boot
