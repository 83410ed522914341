// Build flavour, every file path of the application, the settings file with
// its stored flags, the normalised settings record and the launch-at-login
// status.
//
// Paths are computed on each call from the Library root (MURVEX_USER_DATA_DIR
// or ~/Library), so they follow a test's temporary root. The flavour is
// decided once and kept for the life of the process.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace murvex::data::config {

using Json = nlohmann::ordered_json;
using Path = std::filesystem::path;

// ---- Flavour and identifiers ----------------------------------------------

// True for the development flavour: a bundle identifier ending in ".dev", or
// MURVEX_DEV=1. Decided on first use and then fixed.
bool IS_DEV();
bool _detect_is_dev() noexcept;

inline constexpr std::string_view PROD_BUNDLE_ID = "com.murvex.app";
std::string BUNDLE_ID();                   // "com.murvex.app.dev" when IS_DEV
std::string LAUNCHD_PLIST();               // BUNDLE_ID + ".keepalive.plist"
std::string LAUNCHD_LEGACY_LOGIN_PLIST();  // BUNDLE_ID + ".plist"

// ---- Roots and paths --------------------------------------------------------

struct Roots {
    Path support;        // base / "Application Support"
    Path logs;           // base / "Logs"
    Path launch_agents;  // base / "LaunchAgents"
    Path caches;         // base / "Caches"
};
// `sandbox` is MURVEX_USER_DATA_DIR; a leading "~" expands to the home folder.
Roots _resolve_roots(const std::optional<std::string>& sandbox);

Path SUPPORT_ROOT();
Path LOGS_ROOT();
Path LAUNCH_AGENTS_DIR();
Path CACHES_ROOT();

Path BUNDLE_DIR();  // read-only resources; nothing is ever written below it
Path ICONS_DIR();
Path DEFAULT_CONFIG_PATH();
Path USER_DATA_DIR();  // shared by both flavours
Path CONFIG_DIR();     // per flavour
Path CONFIG_PATH();
Path DB_PATH();  // shared
Path SOUNDS_DIR();
Path AUDIO_DIR();  // per flavour
Path PROD_ACTIVE_PID_PATH();
Path SELFHEAL_ESCALATION_MARKER_PATH();
Path CRASH_REPORTS_STATE_PATH();
Path LAST_EXCEPTION_PATH();
Path USER_LOGS_DIR();
Path LOG_PATH();
Path DIAGNOSTIC_REPORTS_DIR();
Path LEGACY_PLIST_PATH();
Path SPARKLE_CACHE_DIR();  // the production identifier in both flavours
Path LEGACY_DATA_DIR();
Path LEGACY_LOGS_DIR();

// ---- Settings file ----------------------------------------------------------

// The settings file parsed, a fresh value on each call: an empty object when
// the file is missing, the bundle's template when it cannot be read or parsed.
Json load_config() noexcept;
// The bundle's template, or an empty object.
Json _load_default_config() noexcept;
// Merges the members of `changes` (an object) into the file and replaces it
// atomically through config.json.tmp. Failures are logged, never raised.
// Calls from several threads of this process are serialised.
void update_config(const Json& changes) noexcept;
// The exact bytes written for a settings object.
std::string serialize_settings(const Json& settings);

// ---- Stored flags beside the settings record ---------------------------------

inline constexpr bool SHOW_IN_DOCK_DEFAULT = true;
inline constexpr std::array<std::pair<std::string_view, int>, 2> REPASTE_MODIFIER_MASKS = {{
    {"control", 4096},
    {"command", 256},
}};
inline constexpr int REPASTE_CHORD_DEFAULT_KEYCODE = 9;  // V
Json REPASTE_CHORD_DEFAULT();  // {"keycode": 9, "modifiers": ["control", "command"]}
inline constexpr int FAIL_CARD_TEACHING_SHOWS = 5;

bool onboarding_completed();
void set_onboarding_completed(bool value);
std::int64_t onboarding_step();
void set_onboarding_step(const Json& step);
bool show_in_dock();
void set_show_in_dock(bool value);
Json _normalize_repaste_chord(const Json& raw);
std::pair<std::int64_t, int> repaste_chord();  // (keycode, modifier mask)
std::int64_t fail_card_shown_count();
void bump_fail_card_shown_count() noexcept;

// The two conversions of a stored value used by the readers.
bool truth_value(const Json& value);
// None when the value cannot be converted. A real is truncated toward zero and
// saturates at the int64 range; a non-finite one cannot be converted.
std::optional<std::int64_t> integer_value(const Json& value);

// ---- Settings record ----------------------------------------------------------

struct AppOverride {
    std::string mode;                   // one of OVERRIDE_MODES
    std::optional<std::string> prompt;  // only for "custom"
    std::optional<std::string> name;
    bool operator==(const AppOverride&) const = default;
};
// Bundle identifier -> override, in stored order.
using FormatOverrides = std::vector<std::pair<std::string, AppOverride>>;
const AppOverride* find_override(const FormatOverrides& overrides, std::string_view bundle_id);

struct SettingsRecord {
    bool format_enabled = false;
    std::string format_prompt;
    FormatOverrides format_overrides;
    bool launch_at_login = false;
    bool show_in_dock = true;
    std::string language;
    std::string hotkey;
    std::string hotkey_mode;
    int max_toggle_sec = 600;
    std::string murvex_api_url;
    bool save_audio = true;
    int audio_max_count = 200;
    int audio_retention_days = 7;
    bool overlay_enabled = true;
    std::string overlay_placement;
    std::string overlay_size;
    std::optional<std::string> input_device_uid;
    std::optional<std::string> input_device_name;
};
// The record as a JSON object with its 18 keys in record order.
Json to_json(const SettingsRecord& record);

using NamedMask = std::pair<std::string_view, std::uint32_t>;
using NamedText = std::pair<std::string_view, std::string_view>;

// In bit order; the keys are the valid hotkey names.
inline constexpr std::array<NamedMask, 9> HOTKEY_MASKS = {{
    {"left_ctrl", 0x1},
    {"left_shift", 0x2},
    {"right_shift", 0x4},
    {"left_cmd", 0x8},
    {"right_cmd", 0x10},
    {"left_opt", 0x20},
    {"right_opt", 0x40},
    {"right_ctrl", 0x2000},
    {"fn", 0x800000},
}};
inline constexpr std::array<NamedText, 9> HOTKEY_LABELS = {{
    {"right_shift", "\u21e7  Right Shift"},
    {"left_shift", "\u21e7  Left Shift"},
    {"right_opt", "\u2325  Right Option"},
    {"left_opt", "\u2325  Left Option"},
    {"right_ctrl", "\u2303  Right Control"},
    {"left_ctrl", "\u2303  Left Control"},
    {"right_cmd", "\u2318  Right Command"},
    {"left_cmd", "\u2318  Left Command"},
    {"fn", "\U0001F310  Fn (Globe)"},
}};
// The hotkey pop-up's groups, in order, separated in the menu.
const std::vector<std::vector<std::string_view>>& HOTKEY_GROUPS();
inline constexpr std::array<std::string_view, 3> HOTKEY_MODES = {"hold", "toggle", "both"};
inline constexpr std::array<NamedText, 3> HOTKEY_MODE_LABELS = {{
    {"hold", "Hold only"},
    {"toggle", "Toggle only (single tap)"},
    {"both", "Both (hold + double-tap)"},
}};
inline constexpr std::array<std::string_view, 3> OVERRIDE_MODES = {"default", "off", "custom"};
inline constexpr std::array<std::string_view, 6> OVERLAY_PLACEMENTS = {
    "top-left", "top-center", "top-right", "bottom-left", "bottom-center", "bottom-right"};
inline constexpr std::string_view OVERLAY_PLACEMENT_DEFAULT = "bottom-center";
inline constexpr std::array<std::string_view, 2> OVERLAY_SIZES = {"small", "large"};
inline constexpr std::string_view OVERLAY_SIZE_DEFAULT = "large";
inline constexpr std::string_view HOTKEY_DEFAULT = "right_shift";
inline constexpr std::string_view HOTKEY_MODE_DEFAULT = "both";

inline constexpr int MAX_TOGGLE_SEC_MIN = 30;
inline constexpr int MAX_TOGGLE_SEC_MAX = 3600;
inline constexpr int MAX_TOGGLE_SEC_DEFAULT = 600;
inline constexpr int AUDIO_MAX_COUNT_MIN = 0;
inline constexpr int AUDIO_MAX_COUNT_MAX = 2000;
inline constexpr int AUDIO_MAX_COUNT_DEFAULT = 200;
inline constexpr int AUDIO_RETENTION_DAYS_MIN = 0;
inline constexpr int AUDIO_RETENTION_DAYS_MAX = 365;
inline constexpr int AUDIO_RETENTION_DAYS_DEFAULT = 7;
inline constexpr bool SAVE_AUDIO_DEFAULT = true;
inline constexpr bool OVERLAY_ENABLED_DEFAULT = true;

inline constexpr std::string_view MURVEX_API_URL_DEFAULT = "https://api.murvex.com";
inline constexpr std::string_view DEFAULT_FORMAT_PROMPT =
    "This is a voice recognition transcript. Do two things:\n"
    "1. FORMAT: add punctuation; split into paragraphs at natural topic or thought shifts.\n"
    "2. CORRECT: fix obvious voice recognition errors only - wrong homophones, misheard words, missing "
    "letters. Do not rewrite or rephrase sentences.\n"
    "Return only the result, no commentary.";

std::optional<std::uint32_t> hotkey_mask(std::string_view name);

// Reads the settings file afresh and normalises every key. Never fails on a
// wrong stored value.
SettingsRecord load_settings();

// Each takes the raw stored value (null when absent) and never fails.
FormatOverrides _normalize_overrides(const Json& raw);
std::string _normalize_language(const Json& raw);
std::string _normalize_hotkey(const Json& raw);
std::string _normalize_hotkey_mode(const Json& raw);
std::string _normalize_murvex_api_url(const Json& raw);
std::string _normalize_overlay_placement(const Json& raw);
std::string _normalize_overlay_size(const Json& raw);
int _normalize_max_toggle_sec(const Json& raw);
int _normalize_audio_max_count(const Json& raw);
int _normalize_audio_retention_days(const Json& raw);
std::optional<std::string> _normalize_input_device_uid(const Json& raw);
std::optional<std::string> _normalize_input_device_name(const Json& raw);

// ---- Per-application post-processing -------------------------------------------

// (enabled, prompt) for the application with `bundle_id`.
std::pair<bool, std::string> resolve_format(const std::optional<std::string>& bundle_id);

// ---- Launch-at-login status ----------------------------------------------------

inline constexpr int SMA_ENABLED = 1;

bool plist_installed();
bool legacy_login_plist_registered();
void invalidate_plist_status_cache();
void prime_plist_status_cache();
int _sma_status(const std::string& plist_name);

// Tests replace the system query (a failing query throws).
using StatusQuery = std::function<int(const std::string& plist_name)>;
void set_status_query_for_testing(StatusQuery query);

// Forgets the flavour, the status cache and any test query.
void reset_for_testing();

}  // namespace murvex::data::config
