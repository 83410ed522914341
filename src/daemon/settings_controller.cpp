/*
 * Applies the setting changes that arrive through the daemon: each setter checks its input against
 * the allowed values in services, persists the change with update_config, and for some settings
 * also updates a live part such as the hotkey controller, the dock policy or the capture provider.
 * Input that fails a check returns quietly and writes nothing. Per-app overrides are read from the
 * stored config, edited as a whole object and written back. The AI prompt rewrite turns each cloud
 * failure into a short error tag for the caller.
 */
#include "daemon/settings_controller.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "daemon/boot.hpp"
#include "daemon/murvex.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon {
namespace {

using services::Json;

// The logger is built on the first call and never destroyed, so it lasts for the whole process.
const platform::log::Logger& log() {
    static const auto* l = new platform::log::Logger(platform::log::get_logger("murvex"));
    return *l;
}

bool contains(const std::vector<std::string>& set, const std::string& value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

const char* on_off(bool value) { return value ? "ON" : "OFF"; }

// Decimal integer text, optionally signed and surrounded by white space.
std::optional<long long> parse_decimal(const std::string& text) {
    // Trims white space from both ends before reading a sign and digits, so "  -45 " gives -45,
    // while "", "+" or "12a" give none.
    std::size_t i = 0, end = text.size();
    while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    while (end > i && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (i == end) return std::nullopt;
    bool negative = false;
    if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
    if (i == end) return std::nullopt;
    long long value = 0;
    for (; i < end; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        // Anything this long is far outside the clamp range anyway.
        if (value > 1'000'000'000'000LL) value = 1'000'000'000'000LL;
        else value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// Booleans become 1 or 0, unsigned values are capped at 2^62, and floats are truncated toward
// zero, so 29.9 gives 29. Strings go through parse_decimal, so the string "45.5" gives none. Any
// other JSON type gives none.
std::optional<long long> to_integer(const Json& sec) {
    if (sec.is_boolean()) return sec.get<bool>() ? 1 : 0;
    if (sec.is_number_integer()) {
        if (sec.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(sec.get<std::uint64_t>(), 1ULL << 62));
        return sec.get<long long>();
    }
    if (sec.is_number_float()) {
        const double v = sec.get<double>();
        if (!std::isfinite(v)) return std::nullopt;
        // Clamped before the conversion so that a huge value cannot overflow it.
        return static_cast<long long>(std::trunc(std::clamp(v, -1e15, 1e15)));
    }
    if (sec.is_string()) return parse_decimal(sec.get<std::string>());
    return std::nullopt;
}

// Counts UTF-8 code points by skipping continuation bytes of the form 10xxxxxx, so the two-byte
// "é" counts as one.
std::size_t code_points(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// An empty string counts as blank, because all_of over an empty range is true.
bool is_blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

}  // namespace

// Returns at once when the value is unchanged. Otherwise the in-memory flag is set before the
// config write.
void SettingsController::set_format_enabled(bool enabled) {
    if (enabled == _daemon.format_enabled.load()) return;
    _daemon.format_enabled = enabled;
    _daemon.svc().update_config({{"format_enabled", enabled}});
    log().info("post-processing: {}", on_off(enabled));
}

void SettingsController::set_format_prompt(const Json& prompt) {
    if (!prompt.is_string()) return;
    _daemon.svc().update_config({{"format_prompt", prompt}});
    log().info("post-processing prompt updated");
}

// Builds a new entry each time, so switching away from "custom" drops any earlier prompt. A
// "custom" entry without a string prompt stores "". A stored format_overrides that is not an
// object is replaced by a fresh object.
void SettingsController::set_app_override(const std::string& bundle_id, const std::string& mode,
                                          const std::optional<Json>& prompt, const std::optional<std::string>& name) {
    if (bundle_id.empty() || !contains(services::OVERRIDE_MODES, mode)) return;
    Json raw = _daemon.svc().load_config();
    Json overrides = raw.contains("format_overrides") && raw["format_overrides"].is_object() ? raw["format_overrides"]
                                                                                            : Json::object();
    Json entry = {{"mode", mode}};
    if (mode == "custom") entry["prompt"] = prompt && prompt->is_string() ? *prompt : Json("");
    if (name && !name->empty()) entry["name"] = *name;
    overrides[bundle_id] = entry;
    _daemon.svc().update_config({{"format_overrides", overrides}});
    log().info("app override {}: {}", bundle_id, mode);
}

// Writes nothing when there is no overrides object or the bundle has no entry.
void SettingsController::remove_app_override(const std::string& bundle_id) {
    if (bundle_id.empty()) return;
    Json raw = _daemon.svc().load_config();
    if (!raw.contains("format_overrides") || !raw["format_overrides"].is_object()) return;
    Json overrides = raw["format_overrides"];
    if (!overrides.contains(bundle_id)) return;
    overrides.erase(bundle_id);
    _daemon.svc().update_config({{"format_overrides", overrides}});
    log().info("app override removed: {}", bundle_id);
}

// Non-string or blank input returns an empty result with no error tag. The two cloud errors are
// matched first and give "auth" and "blocked"; any other std::exception gives "network".
PromptRewriteResult SettingsController::rewrite_prompt_with_ai(const Json& raw) {
    if (!raw.is_string() || is_blank(raw.get<std::string>())) return {};
    const std::string text = raw.get<std::string>();
    try {
        const auto bearer = _daemon.svc().current_bearer();
        std::string answer = _daemon.svc().rewrite_prompt(text, bearer);
        log().info("prompt rewritten ({}->{} chars)", code_points(text), code_points(answer));
        return {std::move(answer), std::nullopt};
    } catch (const services::CloudAuthError& e) {
        log().info("prompt rewrite skipped: {}", e.what());
        return {"", "auth"};
    } catch (const services::CloudNoAccessError& e) {
        // A missing or empty code is logged as None.
        log().info("prompt rewrite: no access code={}", e.code.value_or("").empty() ? std::string("None") : *e.code);
        return {"", "blocked"};
    } catch (const std::exception& e) {
        log().error("prompt rewrite error: {}", e.what());
        return {"", "network"};
    }
}

// The current state comes from plist_installed. When disabling, the legacy registration is read
// before the keep-alive plist is unregistered, and the legacy plist is removed only if it was
// registered.
void SettingsController::set_launch_at_login(bool enabled) {
    auto& svc = _daemon.svc();
    if (enabled == svc.plist_installed()) return;
    if (enabled) {
        boot::sma_register(svc, svc.flavor().launchd_plist);
    } else {
        const bool legacy = svc.legacy_login_plist_registered();
        boot::sma_unregister(svc, svc.flavor().launchd_plist);
        if (legacy) boot::sma_unregister(svc, svc.flavor().launchd_legacy_login_plist);
    }
    log().info("launch at login: {}", on_off(enabled));
}

// There is no unchanged-value check, so every call writes the config and reapplies the activation
// policy.
void SettingsController::set_show_in_dock(bool enabled) {
    _daemon.svc().set_show_in_dock(enabled);
    _daemon.svc().set_base_policy(enabled);
    log().info("show in dock: {}", on_off(enabled));
}

// Names not in HOTKEY_NAMES are ignored. rebind runs only when a hotkey controller exists.
void SettingsController::set_hotkey(const std::string& key) {
    if (!contains(services::HOTKEY_NAMES, key)) return;
    _daemon.svc().update_config({{"hotkey", key}});
    if (_daemon._hotkey_ctrl) _daemon._hotkey_ctrl->rebind();
    log().info("hotkey: {}", key);
}

void SettingsController::set_hotkey_mode(const std::string& mode) {
    if (!contains(services::HOTKEY_MODES, mode)) return;
    _daemon.svc().update_config({{"hotkey_mode", mode}});
    if (_daemon._hotkey_ctrl) _daemon._hotkey_ctrl->rebind();
    log().info("hotkey mode: {}", mode);
}

// Worked values: "10" gives 10, which is clamped to 30; 99999 becomes 3600; true gives 1, which
// becomes 30; null or an array writes nothing.
void SettingsController::set_max_toggle_sec(const Json& sec) {
    const auto value = to_integer(sec);
    if (!value) return;
    const long long clamped = std::clamp<long long>(*value, services::MAX_TOGGLE_SEC_MIN, services::MAX_TOGGLE_SEC_MAX);
    _daemon.svc().update_config({{"max_toggle_sec", clamped}});
    log().info("max toggle sec: {}", clamped);
}

// A name is kept only when there is a uid. Only the uids are compared, so a new name with the same
// uid writes nothing. A blank uid such as "  " normalizes to none and means the system default.
void SettingsController::set_input_device(const Json& uid_raw, const Json& name_raw) {
    const auto uid = services::normalize_input_device_uid(uid_raw);
    const auto name = uid ? services::normalize_input_device_name(name_raw) : std::nullopt;
    const Json raw = _daemon.svc().load_config();
    const auto stored = services::normalize_input_device_uid(raw.contains("input_device_uid") ? raw["input_device_uid"]
                                                                                              : Json(nullptr));
    if (uid == stored) return;
    _daemon.svc().update_config({{"input_device_uid", uid ? Json(*uid) : Json(nullptr)},
                                 {"input_device_name", name ? Json(*name) : Json(nullptr)}});
    log().info("input device: {}", uid ? *uid : std::string("system default"));
    services::CaptureProvider* provider = _daemon._capture_provider.get();
    if (!provider) return;
    // Never touch the shared input device while a dictation runs; the
    // supervisor re-evaluates the selection when the recording ends.
    if (provider->is_recording()) return;
    // The retarget runs on its own thread, so the caller does not wait for the device switch. The
    // thread holds the raw provider pointer.
    platform::spawn("input-retarget", [provider] { provider->retarget("picker"); });
}

}  // namespace murvex::daemon
