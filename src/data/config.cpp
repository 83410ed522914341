/*
 * Decides the running flavour, the folders and files each flavour uses, and reads and writes the
 * JSON settings file. IS_DEV decides once, from the bundle identifier or MURVEX_DEV. The path
 * functions rebuild their roots from HOME and MURVEX_USER_DATA_DIR on every call, so config, logs
 * and audio split by flavour while USER_DATA_DIR and the database do not. load_config returns the
 * parsed file, an empty object when the file is missing, or the bundled template when it cannot be
 * read. update_config merges top-level keys into it under a process-wide mutex and saves through a
 * temporary file. The getters and load_settings turn loose JSON into checked values with defaults,
 * and login-item status is asked of the system and cached per plist name until invalidated.
 */
#include "data/config.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

#include "data/languages.hpp"
#include "data/text.hpp"
#include "platform/bundle.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/login_items.hpp"

namespace murvex::data::config {
namespace {

const platform::log::Logger& logger() {
    // Allocated once and never deleted, so the logger stays usable during static destruction;
    // update_mutex, status_cache and HOTKEY_GROUPS follow the same pattern.
    static const auto* log = new platform::log::Logger(platform::log::get_logger("murvex.config"));
    return *log;
}

// ---- Flavour ----

std::atomic<int> g_is_dev{-1};  // -1 until decided

// ---- Settings file ----

constexpr std::size_t kMaxSettingsBytes = 16 << 20;

std::mutex& update_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The file's bytes, or none when it does not exist. Throws on any other failure.
std::optional<std::string> read_settings_bytes(const Path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an answer, not an error: load_config treats it as an empty settings
        // object.
        if (errno == ENOENT) return std::nullopt;
        throw_errno("open " + path.string());
    }
    std::string data;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // Interrupted reads are retried. Any other failure closes the descriptor and restores
        // errno, so the thrown error reports the read and not the close.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(fd);
            errno = saved;
            throw_errno("read " + path.string());
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // Reading stops past 16 << 20 = 16,777,216 bytes and throws, so a huge file cannot grow
        // the buffer without bound.
        if (data.size() > kMaxSettingsBytes) {
            ::close(fd);
            throw std::runtime_error("settings file too large");
        }
    }
    ::close(fd);
    return data;
}

void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than asked, so the loop continues from where it stopped until
        // every byte is out.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_errno("write");
        done += static_cast<std::size_t>(n);
    }
}

// Same folder, name "config.json.tmp": a save never leaves a torn settings file.
void write_settings_atomically(const Path& target, const std::string& bytes) {
    Path tmp = target;
    // "config.json" becomes "config.json.tmp" in the same folder, so the rename below stays on one
    // filesystem.
    tmp.replace_extension(".json.tmp");
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno("open " + tmp.string());
    try {
        write_all(fd, bytes);
        // fsync comes before rename, so the name never points at bytes that are not yet on disk.
        // The rename then swaps the file in one step, and readers see the old or the new file
        // whole.
        if (::fsync(fd) != 0) throw_errno("fsync " + tmp.string());
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) throw_errno("close " + tmp.string());
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("rename " + tmp.string());
}

const Json& member(const Json& cfg, const char* key) {
    static const Json null_value;
    // Returns a shared null for a non-object or a missing key, so callers can test the type
    // without checking presence first.
    if (!cfg.is_object()) return null_value;
    auto it = cfg.find(key);
    return it == cfg.end() ? null_value : *it;
}

bool has_member(const Json& cfg, const char* key) { return cfg.is_object() && cfg.contains(key); }

template <std::size_t N>
bool in_set(const std::array<std::string_view, N>& set, std::string_view value) {
    for (auto v : set)
        if (v == value) return true;
    return false;
}

// A non-string or unlisted value falls back, e.g. a hotkey stored as 5 or "caps" gives the
// default.
std::string closed_set(const Json& raw, bool (*member_of)(std::string_view), std::string_view fallback) {
    if (raw.is_string()) {
        const auto& s = raw.get_ref<const std::string&>();
        if (member_of(s)) return s;
    }
    return std::string(fallback);
}

// Absent, null, or not convertible: the default, unclamped.
int clamped(const Json& raw, int lo, int hi, int fallback) {
    // With bounds 1 to 100, for example, 250 gives 100, "-3" gives 1, true gives 1, and null or
    // "abc" give the fallback.
    auto value = integer_value(raw);
    if (!value) return fallback;
    return static_cast<int>(std::max<std::int64_t>(lo, std::min<std::int64_t>(hi, *value)));
}

bool truth_or(const Json& cfg, const char* key, bool fallback) {
    // A key that is present uses its truthiness even when null, so "show_in_dock": null reads
    // false, not the default.
    return has_member(cfg, key) ? truth_value(member(cfg, key)) : fallback;
}

std::optional<std::int64_t> parse_decimal(std::string_view text) {
    // Accepts surrounding whitespace and one sign, then digits only: " 42 " gives 42, "+" and
    // "4.2" give none, and "-0" gives 0.
    std::string s = text::trim(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    bool saturated = false;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        int digit = s[i] - '0';
        // Overflow is checked before multiplying. Once saturated, the flag stays set and the
        // result is INT64_MAX or INT64_MIN; "-9223372036854775808" reaches INT64_MIN this way.
        if (value > (kMax - digit) / 10) saturated = true;
        else value = value * 10 + digit;
    }
    if (saturated) return negative ? std::numeric_limits<std::int64_t>::min() : kMax;
    return negative ? -value : value;
}

// ---- Launch-at-login status ----

struct StatusCache {
    std::mutex mu;
    // Holds the last status seen per plist name; test_query, when set, replaces the system query.
    std::map<std::string, int> entries;
    StatusQuery test_query;
};

StatusCache& status_cache() {
    static auto* cache = new StatusCache;
    return *cache;
}

int query_system_status(const std::string& plist_name) {
    auto service = platform::login_items::agent_service(plist_name);
    // No service object counts as status 0, the same value a failed query stores.
    if (!service) return 0;
    return static_cast<int>(service->status());
}

}  // namespace

// ---- Flavour and identifiers ----------------------------------------------

bool _detect_is_dev() noexcept {
    try {
        std::string id = platform::bundle::bundle_identifier();
        // A bundle identifier ending in ".dev" marks the dev flavour. A failure to read it falls
        // through to MURVEX_DEV, which must be exactly "1".
        if (!id.empty() && id.ends_with(".dev")) return true;
    } catch (...) {
    }
    const char* env = std::getenv("MURVEX_DEV");
    return env && std::string_view(env) == "1";
}

bool IS_DEV() {
    int state = g_is_dev.load();
    // Two threads may both detect on first use; at worst detection runs twice.
    if (state < 0) {
        state = _detect_is_dev() ? 1 : 0;
        g_is_dev.store(state);
    }
    return state == 1;
}

// Dev appends ".dev" to the production identifier, and the plist names derive from it, so each
// flavour has its own login items.
std::string BUNDLE_ID() { return IS_DEV() ? std::string(PROD_BUNDLE_ID) + ".dev" : std::string(PROD_BUNDLE_ID); }
std::string LAUNCHD_PLIST() { return BUNDLE_ID() + ".keepalive.plist"; }
std::string LAUNCHD_LEGACY_LOGIN_PLIST() { return BUNDLE_ID() + ".plist"; }

// ---- Roots and paths --------------------------------------------------------

Roots _resolve_roots(const std::optional<std::string>& sandbox) {
    const char* home_env = std::getenv("HOME");
    // An unset or empty HOME falls back to /tmp.
    Path home = home_env && *home_env ? Path(home_env) : Path("/tmp");
    Path base;
    if (sandbox && !sandbox->empty()) {
        const std::string& s = *sandbox;
        // "~" and "~/..." expand against HOME, and any other value is used as given. E.g. "~/box"
        // yields <HOME>/box/Application Support, <HOME>/box/Logs and so on; without a sandbox the
        // base is <HOME>/Library.
        if (s == "~") base = home;
        else if (s.starts_with("~/")) base = home / s.substr(2);
        else base = s;
    } else {
        base = home / "Library";
    }
    return {base / "Application Support", base / "Logs", base / "LaunchAgents", base / "Caches"};
}

namespace {
Roots current_roots() {
    // Read on every call, so a change to MURVEX_USER_DATA_DIR takes effect on the next path
    // lookup.
    const char* env = std::getenv("MURVEX_USER_DATA_DIR");
    return _resolve_roots(env ? std::optional<std::string>(env) : std::nullopt);
}
}  // namespace

Path SUPPORT_ROOT() { return current_roots().support; }
Path LOGS_ROOT() { return current_roots().logs; }
Path LAUNCH_AGENTS_DIR() { return current_roots().launch_agents; }
Path CACHES_ROOT() { return current_roots().caches; }

Path BUNDLE_DIR() { return platform::bundle::resources_dir(); }
Path ICONS_DIR() { return BUNDLE_DIR() / "icons"; }
Path DEFAULT_CONFIG_PATH() { return BUNDLE_DIR() / "default-config.json"; }
// USER_DATA_DIR is "Murvex" for both flavours, so DB_PATH, SOUNDS_DIR and the pid and marker files
// are shared, while CONFIG_DIR, AUDIO_DIR and USER_LOGS_DIR split by flavour.
Path USER_DATA_DIR() { return SUPPORT_ROOT() / "Murvex"; }
Path CONFIG_DIR() { return SUPPORT_ROOT() / (IS_DEV() ? "Murvex-Dev" : "Murvex"); }
Path CONFIG_PATH() { return CONFIG_DIR() / "config.json"; }
Path DB_PATH() { return USER_DATA_DIR() / "transcripts.db"; }
Path SOUNDS_DIR() { return USER_DATA_DIR() / "sounds"; }
Path AUDIO_DIR() { return USER_DATA_DIR() / (IS_DEV() ? "audio-dev" : "audio"); }
Path PROD_ACTIVE_PID_PATH() { return USER_DATA_DIR() / ".prod-active.pid"; }
Path SELFHEAL_ESCALATION_MARKER_PATH() { return USER_DATA_DIR() / ".selfheal-escalation"; }
Path CRASH_REPORTS_STATE_PATH() { return CONFIG_DIR() / "crash_reports.json"; }
Path LAST_EXCEPTION_PATH() { return CONFIG_DIR() / "last_exception.json"; }
Path USER_LOGS_DIR() { return LOGS_ROOT() / (IS_DEV() ? "Murvex-Dev" : "Murvex"); }
Path LOG_PATH() { return USER_LOGS_DIR() / "daemon.log"; }
Path DIAGNOSTIC_REPORTS_DIR() { return LOGS_ROOT() / "DiagnosticReports"; }
Path LEGACY_PLIST_PATH() { return LAUNCH_AGENTS_DIR() / (BUNDLE_ID() + ".plist"); }
// Built from PROD_BUNDLE_ID directly, so both flavours name the same cache folder.
Path SPARKLE_CACHE_DIR() { return CACHES_ROOT() / std::string(PROD_BUNDLE_ID) / "org.sparkle-project.Sparkle"; }
Path LEGACY_DATA_DIR() { return SUPPORT_ROOT() / "Quillane"; }
Path LEGACY_LOGS_DIR() { return LOGS_ROOT() / (IS_DEV() ? "Quillane-Dev" : "Quillane"); }

// ---- Settings file ----------------------------------------------------------

Json _load_default_config() noexcept {
    try {
        // A missing file or invalid JSON yields an empty object. Parsing with exceptions off marks
        // bad input as discarded instead of throwing.
        auto bytes = platform::fs::read_file(DEFAULT_CONFIG_PATH(), kMaxSettingsBytes);
        if (!bytes) return Json::object();
        auto parsed = Json::parse(*bytes, nullptr, false);
        return parsed.is_discarded() ? Json::object() : parsed;
    } catch (...) {
        return Json::object();
    }
}

Json load_config() noexcept {
    try {
        auto bytes = read_settings_bytes(CONFIG_PATH());
        // A missing file means no settings yet. Only a read or parse failure falls back to the
        // bundled template, and the top level is returned as parsed, object or not.
        if (!bytes) return Json::object();
        return Json::parse(*bytes);
    } catch (...) {
        logger().exception("config.json unreadable; falling back to default template");
    }
    return _load_default_config();
}

// Invalid UTF-8 in any string is replaced rather than thrown on, so serialising never fails on a
// bad byte sequence.
std::string serialize_settings(const Json& settings) {
    // Two-space indent, ": " after names, non-ASCII as itself, no final newline.
    return settings.dump(2, ' ', false, Json::error_handler_t::replace);
}

void update_config(const Json& changes) noexcept {
    try {
        // Read-merge-write must not interleave, or one caller's change is lost.
        std::lock_guard lock(update_mutex());
        // When the file is unreadable, load_config hands back the template, so the merge lands on
        // template values and the save replaces the unreadable file.
        Json cfg = load_config();
        // A file whose top level is not an object holds no settings to keep.
        if (!cfg.is_object()) cfg = Json::object();
        // The merge is shallow: each top-level key is replaced whole, so changing one field of a
        // nested object means sending the whole object. A changes value that is not an object
        // rewrites the file unchanged.
        if (changes.is_object())
            for (const auto& [key, value] : changes.items()) cfg[key] = value;
        try {
            // The inner catch logs a failed save, and the outer one covers the lock, load and
            // merge, so the function never throws.
            write_settings_atomically(CONFIG_PATH(), serialize_settings(cfg));
        } catch (...) {
            logger().exception("config save error");
        }
    } catch (...) {
        logger().exception("config save error");
    }
}

// ---- Conversions ----------------------------------------------------------------

bool truth_value(const Json& value) {
    // Truthiness in the script-language sense: 0, 0.0, "", [] and {} are false, while the strings
    // "0" and "false" are true. Any other type, such as binary or discarded, counts as true.
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

std::optional<std::int64_t> integer_value(const Json& value) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    switch (value.type()) {
        // true gives 1, and an unsigned value above INT64_MAX saturates.
        case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            auto u = value.get<std::uint64_t>();
            return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            double d = value.get<double>();
            if (!std::isfinite(d)) return std::nullopt;
            // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2. NaN and infinities gave none
            // above. The ±9.2e18 bounds sit just inside the int64 range, about ±9.22e18, so every
            // value that passes converts.
            d = std::trunc(d);
            // Clamp before converting: a cast of an out-of-range double is undefined.
            if (d >= 9.2e18) return kMax;
            if (d <= -9.2e18) return kMin;
            return static_cast<std::int64_t>(d);
        }
        case Json::value_t::string: return parse_decimal(value.get_ref<const std::string&>());
        default: return std::nullopt;
    }
}

// ---- Stored flags -------------------------------------------------------------

Json REPASTE_CHORD_DEFAULT() {
    // Control+Command with REPASTE_CHORD_DEFAULT_KEYCODE, built fresh on each call.
    return Json{{"keycode", REPASTE_CHORD_DEFAULT_KEYCODE}, {"modifiers", Json::array({"control", "command"})}};
}

bool onboarding_completed() { return truth_value(member(load_config(), "onboarding_completed")); }

void set_onboarding_completed(bool value) { update_config(Json{{"onboarding_completed", value}}); }

// A missing or unparseable step reads 0, and "3" or 3.7 read 3.
std::int64_t onboarding_step() { return integer_value(member(load_config(), "onboarding_step")).value_or(0); }

void set_onboarding_step(const Json& step) {
    // Negative or unparseable steps are stored as 0.
    update_config(Json{{"onboarding_step", std::max<std::int64_t>(0, integer_value(step).value_or(0))}});
}

bool show_in_dock() { return truth_or(load_config(), "show_in_dock", SHOW_IN_DOCK_DEFAULT); }

void set_show_in_dock(bool value) { update_config(Json{{"show_in_dock", value}}); }

Json _normalize_repaste_chord(const Json& raw) {
    // All or nothing: any bad part returns the whole default chord. E.g. {"keycode": 9,
    // "modifiers": ["command", 7]} gives the default because 7 is not a known name. Duplicates in
    // an accepted list are kept.
    if (!raw.is_object()) return REPASTE_CHORD_DEFAULT();
    const Json& keycode = member(raw, "keycode");
    const Json& mods = member(raw, "modifiers");
    // Booleans and reals are not key codes; there is no upper bound.
    if (!keycode.is_number_integer()) return REPASTE_CHORD_DEFAULT();
    // An unsigned keycode skips the sign test; a negative signed one falls back.
    if (!keycode.is_number_unsigned() && keycode.get<std::int64_t>() < 0) return REPASTE_CHORD_DEFAULT();
    if (!mods.is_array() || mods.empty()) return REPASTE_CHORD_DEFAULT();
    Json kept = Json::array();
    for (const auto& m : mods) {
        bool known = false;
        if (m.is_string())
            for (const auto& [name, mask] : REPASTE_MODIFIER_MASKS) known = known || name == m.get_ref<const std::string&>();
        if (!known) return REPASTE_CHORD_DEFAULT();
        kept.push_back(m);
    }
    return Json{{"keycode", keycode}, {"modifiers", kept}};
}

std::pair<std::int64_t, int> repaste_chord() {
    Json chord = _normalize_repaste_chord(member(load_config(), "repaste_chord"));
    // The modifier bits are ORed, so duplicate modifiers add nothing.
    int mask = 0;
    for (const auto& m : chord["modifiers"])
        for (const auto& [name, bit] : REPASTE_MODIFIER_MASKS)
            if (name == m.get_ref<const std::string&>()) mask |= bit;
    const Json& keycode = chord["keycode"];
    // After normalising, the keycode is a non-negative integer; an unsigned one above INT64_MAX
    // becomes INT64_MAX instead of being converted.
    std::int64_t code = keycode.is_number_unsigned() && keycode.get<std::uint64_t>() > INT64_MAX
                            ? std::numeric_limits<std::int64_t>::max()
                            : keycode.get<std::int64_t>();
    return {code, mask};
}

std::int64_t fail_card_shown_count() {
    // A negative stored count reads as 0.
    return std::max<std::int64_t>(0, integer_value(member(load_config(), "fail_card_shown_count")).value_or(0));
}

void bump_fail_card_shown_count() noexcept {
    try {
        auto current = fail_card_shown_count();
        // Once FAIL_CARD_TEACHING_SHOWS shows are recorded, the file is no longer rewritten.
        if (current >= FAIL_CARD_TEACHING_SHOWS) return;
        update_config(Json{{"fail_card_shown_count", current + 1}});
    } catch (...) {
    }
}

// ---- Settings record ----------------------------------------------------------

const std::vector<std::vector<std::string_view>>& HOTKEY_GROUPS() {
    // Each inner list pairs the right and left key of one modifier; "fn" stands alone.
    static const auto* groups = new std::vector<std::vector<std::string_view>>{
        {"right_shift", "left_shift"}, {"right_opt", "left_opt"}, {"right_ctrl", "left_ctrl"},
        {"right_cmd", "left_cmd"},     {"fn"},
    };
    return *groups;
}

// A linear search of HOTKEY_MASKS. An unknown name gives none, which is also how _normalize_hotkey
// rejects it.
std::optional<std::uint32_t> hotkey_mask(std::string_view name) {
    for (const auto& [key, mask] : HOTKEY_MASKS)
        if (key == name) return mask;
    return std::nullopt;
}

const AppOverride* find_override(const FormatOverrides& overrides, std::string_view bundle_id) {
    // The first match wins; the result is null when the bundle has no override.
    for (const auto& [id, entry] : overrides)
        if (id == bundle_id) return &entry;
    return nullptr;
}

FormatOverrides _normalize_overrides(const Json& raw) {
    FormatOverrides result;
    if (!raw.is_object()) return result;
    for (const auto& [bundle_id, entry] : raw.items()) {
        // Entries that are not objects, or whose mode is not in OVERRIDE_MODES, are dropped one by
        // one and the rest are kept.
        if (!entry.is_object()) continue;
        const Json& mode = member(entry, "mode");
        if (!mode.is_string() || !in_set(OVERRIDE_MODES, mode.get_ref<const std::string&>())) continue;
        AppOverride out;
        out.mode = mode.get<std::string>();
        // A prompt is kept only for "custom", as an empty string when it is missing or not text. A
        // name is kept for any mode when it is text.
        if (out.mode == "custom") {
            const Json& prompt = member(entry, "prompt");
            out.prompt = prompt.is_string() ? prompt.get<std::string>() : std::string();
        }
        if (const Json& name = member(entry, "name"); name.is_string()) out.name = name.get<std::string>();
        result.emplace_back(bundle_id, std::move(out));
    }
    return result;
}

std::string _normalize_language(const Json& raw) {
    // An unknown or non-string language resolves to the languages module's default, not a fixed
    // constant.
    if (raw.is_string() && languages::is_language(raw.get_ref<const std::string&>())) return raw.get<std::string>();
    return languages::resolve_default_language();
}

std::string _normalize_hotkey(const Json& raw) {
    return closed_set(raw, [](std::string_view s) { return hotkey_mask(s).has_value(); }, HOTKEY_DEFAULT);
}

std::string _normalize_hotkey_mode(const Json& raw) {
    return closed_set(raw, [](std::string_view s) { return in_set(HOTKEY_MODES, s); }, HOTKEY_MODE_DEFAULT);
}

std::string _normalize_overlay_placement(const Json& raw) {
    return closed_set(raw, [](std::string_view s) { return in_set(OVERLAY_PLACEMENTS, s); },
                      OVERLAY_PLACEMENT_DEFAULT);
}

std::string _normalize_overlay_size(const Json& raw) {
    return closed_set(raw, [](std::string_view s) { return in_set(OVERLAY_SIZES, s); }, OVERLAY_SIZE_DEFAULT);
}

std::string _normalize_murvex_api_url(const Json& raw) {
    if (raw.is_string()) {
        std::string trimmed = text::trim(raw.get_ref<const std::string&>());
        if (trimmed.starts_with("https://")) return trimmed;
    }
    return std::string(MURVEX_API_URL_DEFAULT);
}

int _normalize_max_toggle_sec(const Json& raw) {
    return clamped(raw, MAX_TOGGLE_SEC_MIN, MAX_TOGGLE_SEC_MAX, MAX_TOGGLE_SEC_DEFAULT);
}

int _normalize_audio_max_count(const Json& raw) {
    return clamped(raw, AUDIO_MAX_COUNT_MIN, AUDIO_MAX_COUNT_MAX, AUDIO_MAX_COUNT_DEFAULT);
}

int _normalize_audio_retention_days(const Json& raw) {
    return clamped(raw, AUDIO_RETENTION_DAYS_MIN, AUDIO_RETENTION_DAYS_MAX, AUDIO_RETENTION_DAYS_DEFAULT);
}

std::optional<std::string> _normalize_input_device_uid(const Json& raw) {
    // A blank or non-string value gives none, meaning no device is chosen.
    if (raw.is_string() && !text::is_blank(raw.get_ref<const std::string&>())) return raw.get<std::string>();
    return std::nullopt;
}

// Uses the same rule as the uid.
std::optional<std::string> _normalize_input_device_name(const Json& raw) { return _normalize_input_device_uid(raw); }

SettingsRecord load_settings() {
    // The file is read once, and every field comes from that one snapshot.
    const Json cfg = load_config();
    SettingsRecord r;
    r.format_enabled = truth_or(cfg, "format_enabled", false);
    const Json& prompt = member(cfg, "format_prompt");
    // A blank or non-string prompt gives DEFAULT_FORMAT_PROMPT.
    r.format_prompt = prompt.is_string() && !text::is_blank(prompt.get_ref<const std::string&>())
                          ? prompt.get<std::string>()
                          : std::string(DEFAULT_FORMAT_PROMPT);
    r.format_overrides = _normalize_overrides(member(cfg, "format_overrides"));
    // Not taken from the file but from the cached system login-item status.
    r.launch_at_login = plist_installed();
    r.show_in_dock = truth_or(cfg, "show_in_dock", SHOW_IN_DOCK_DEFAULT);
    r.language = _normalize_language(member(cfg, "language"));
    r.hotkey = _normalize_hotkey(member(cfg, "hotkey"));
    r.hotkey_mode = _normalize_hotkey_mode(member(cfg, "hotkey_mode"));
    r.max_toggle_sec = _normalize_max_toggle_sec(member(cfg, "max_toggle_sec"));
    r.murvex_api_url = _normalize_murvex_api_url(member(cfg, "murvex_api_url"));
    r.save_audio = truth_or(cfg, "save_audio", SAVE_AUDIO_DEFAULT);
    r.audio_max_count = _normalize_audio_max_count(member(cfg, "audio_max_count"));
    r.audio_retention_days = _normalize_audio_retention_days(member(cfg, "audio_retention_days"));
    r.overlay_enabled = truth_or(cfg, "overlay_enabled", OVERLAY_ENABLED_DEFAULT);
    r.overlay_placement = _normalize_overlay_placement(member(cfg, "overlay_placement"));
    r.overlay_size = _normalize_overlay_size(member(cfg, "overlay_size"));
    r.input_device_uid = _normalize_input_device_uid(member(cfg, "input_device_uid"));
    r.input_device_name = _normalize_input_device_name(member(cfg, "input_device_name"));
    return r;
}

Json to_json(const SettingsRecord& r) {
    Json overrides = Json::object();
    for (const auto& [id, entry] : r.format_overrides) {
        // prompt and name are written only when set.
        Json e = {{"mode", entry.mode}};
        if (entry.prompt) e["prompt"] = *entry.prompt;
        if (entry.name) e["name"] = *entry.name;
        overrides[id] = std::move(e);
    }
    // Unset optionals become JSON null, so every key appears in the output.
    auto optional_text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
    Json out = Json::object();
    out["format_enabled"] = r.format_enabled;
    out["format_prompt"] = r.format_prompt;
    out["format_overrides"] = std::move(overrides);
    out["launch_at_login"] = r.launch_at_login;
    out["show_in_dock"] = r.show_in_dock;
    out["language"] = r.language;
    out["hotkey"] = r.hotkey;
    out["hotkey_mode"] = r.hotkey_mode;
    out["max_toggle_sec"] = r.max_toggle_sec;
    out["murvex_api_url"] = r.murvex_api_url;
    out["save_audio"] = r.save_audio;
    out["audio_max_count"] = r.audio_max_count;
    out["audio_retention_days"] = r.audio_retention_days;
    out["overlay_enabled"] = r.overlay_enabled;
    out["overlay_placement"] = r.overlay_placement;
    out["overlay_size"] = r.overlay_size;
    out["input_device_uid"] = optional_text(r.input_device_uid);
    out["input_device_name"] = optional_text(r.input_device_name);
    return out;
}

// ---- Per-application post-processing -------------------------------------------

std::pair<bool, std::string> resolve_format(const std::optional<std::string>& bundle_id) {
    SettingsRecord settings = load_settings();
    std::pair<bool, std::string> global{settings.format_enabled, settings.format_prompt};
    // No bundle id, an empty one, or one without an override gives the global pair.
    if (!bundle_id || bundle_id->empty()) return global;
    const AppOverride* entry = find_override(settings.format_overrides, *bundle_id);
    if (!entry) return global;
    // "off" disables formatting for that app but still reports the global prompt.
    if (entry->mode == "off") return {false, settings.format_prompt};
    if (entry->mode == "custom") {
        // "custom" turns formatting on even when it is off globally, and an empty custom prompt
        // falls back to the global one. Any other mode follows the global settings.
        if (entry->prompt && !entry->prompt->empty()) return {true, *entry->prompt};
        return {true, settings.format_prompt};
    }
    return global;
}

// ---- Launch-at-login status ----------------------------------------------------

int _sma_status(const std::string& plist_name) {
    auto& cache = status_cache();
    StatusQuery query;
    {
        std::lock_guard lock(cache.mu);
        // A cache hit answers without asking the system; a cached 0 from a failed query stays
        // until the cache is cleared.
        if (auto it = cache.entries.find(plist_name); it != cache.entries.end()) return it->second;
        query = cache.test_query;
    }
    // The query asks another process; it runs outside the lock, and when two
    // threads miss together the later store wins.
    int status = 0;
    try {
        // A query that throws counts as 0 and is cached like any other answer.
        status = query ? query(plist_name) : query_system_status(plist_name);
    } catch (...) {
        status = 0;
    }
    std::lock_guard lock(cache.mu);
    cache.entries[plist_name] = status;
    return status;
}

bool plist_installed() {
    // Either plist being enabled counts; the legacy one is asked only when the keepalive one is
    // not enabled.
    return _sma_status(LAUNCHD_PLIST()) == SMA_ENABLED || _sma_status(LAUNCHD_LEGACY_LOGIN_PLIST()) == SMA_ENABLED;
}

bool legacy_login_plist_registered() { return _sma_status(LAUNCHD_LEGACY_LOGIN_PLIST()) == SMA_ENABLED; }

void invalidate_plist_status_cache() {
    auto& cache = status_cache();
    std::lock_guard lock(cache.mu);
    cache.entries.clear();
}

void prime_plist_status_cache() {
    // Fills both cache entries up front, so later plist_installed calls do not wait on the system.
    _sma_status(LAUNCHD_PLIST());
    _sma_status(LAUNCHD_LEGACY_LOGIN_PLIST());
}

void set_status_query_for_testing(StatusQuery query) {
    auto& cache = status_cache();
    std::lock_guard lock(cache.mu);
    cache.test_query = std::move(query);
    // Clearing the cache means no status cached earlier is reported under the new query.
    cache.entries.clear();
}

void reset_for_testing() {
    // -1 makes the next IS_DEV call detect the flavour again, and passing null restores the system
    // query.
    g_is_dev.store(-1);
    set_status_query_for_testing(nullptr);
}

}  // namespace murvex::data::config
