/*
 * Tests the settings module on top of a shared store fixture. That fixture supplies a library
 * root, environment overrides through env.set, a bundle through use_bundle, the file helpers write
 * and read, and a log capture. The tests cover how the dev flavour is chosen and where each path
 * lands. They also cover how the JSON settings file is loaded, merged and saved, and how loosely
 * typed stored values are coerced into a settings record. The last group covers how
 * launch-at-login status is queried and cached. Most checks run from case tables that stream their
 * input on failure, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <thread>

#include "data/config.hpp"
#include "data/store_fixture.hpp"
#include "platform/login_items.hpp"

using namespace murvex;
using namespace murvex::data;
using config::Json;
namespace stdfs = std::filesystem;

namespace {

class ConfigTest : public testkit::StoreTest {
protected:
    // Used to build the expected paths when the user-data override is empty or starts with '~'.
    stdfs::path home() const { return std::getenv("HOME"); }
};

}  // namespace

// ---- Flavour and paths --------------------------------------------------------

TEST_F(ConfigTest, FlavourFollowsBundleIdentifierThenEnvironment) {
    // The expected values show that the dev suffix in the bundle identifier is matched
    // case-sensitively. A dev bundle stays dev whatever the environment says. Without a dev
    // bundle, only the exact text "1" turns dev on, and "true", "yes" and " 1" leave it off.
    struct Case {
        std::optional<std::string> bundle_id;
        std::optional<std::string> murvex_dev;
        bool dev;
    } cases[] = {
        {"com.murvex.app.dev", std::nullopt, true},
        {"com.murvex.app.dev", "0", true},  // the environment cannot make a dev bundle production
        {"com.murvex.app", "1", true},
        {"com.murvex.app", std::nullopt, false},
        {"com.murvex.app.DEV", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
        {std::nullopt, "1", true},
        {std::nullopt, "true", false},
        {std::nullopt, "yes", false},
        {std::nullopt, " 1", false},
    };
    // Both inputs are reapplied on every row, including unsetting them, so no row inherits state
    // from the one before.
    for (const auto& c : cases) {
        env.set("MURVEX_DEV", c.murvex_dev);
        use_bundle(c.bundle_id);
        EXPECT_EQ(config::IS_DEV(), c.dev) << c.bundle_id.value_or("<none>") << " / " << c.murvex_dev.value_or("<unset>");
    }
}

// Under the production bundle, config, audio and log paths use the plain folder names. After
// switching to the dev bundle, the config folder, crash-report state and user logs move to a
// dev-suffixed folder, and audio gets a dev-suffixed subfolder. The database and the updater cache
// stay in the production locations.
TEST_F(ConfigTest, PathsOfBothFlavours) {
    const auto root = library.root();
    const auto support = root / "Application Support";
    EXPECT_EQ(config::CONFIG_PATH(), support / "Murvex" / "config.json");
    // The config folder and the user-data folder are the same directory.
    EXPECT_EQ(config::CONFIG_DIR(), config::USER_DATA_DIR());
    EXPECT_EQ(config::AUDIO_DIR(), support / "Murvex" / "audio");
    EXPECT_EQ(config::LOG_PATH(), root / "Logs" / "Murvex" / "daemon.log");
    EXPECT_EQ(config::LEGACY_PLIST_PATH(), root / "LaunchAgents" / "com.murvex.app.plist");
    EXPECT_EQ(config::LAUNCHD_PLIST(), "com.murvex.app.keepalive.plist");
    EXPECT_EQ(config::DIAGNOSTIC_REPORTS_DIR(), root / "Logs" / "DiagnosticReports");

    use_bundle("com.murvex.app.dev");
    EXPECT_TRUE(config::IS_DEV());
    EXPECT_EQ(config::CONFIG_PATH(), support / "Murvex-Dev" / "config.json");
    EXPECT_EQ(config::DB_PATH(), support / "Murvex" / "transcripts.db");
    EXPECT_EQ(config::AUDIO_DIR(), support / "Murvex" / "audio-dev");
    EXPECT_EQ(config::CRASH_REPORTS_STATE_PATH(), support / "Murvex-Dev" / "crash_reports.json");
    EXPECT_EQ(config::USER_LOGS_DIR(), root / "Logs" / "Murvex-Dev");
    EXPECT_EQ(config::BUNDLE_ID(), "com.murvex.app.dev");
    EXPECT_EQ(config::LAUNCHD_PLIST(), "com.murvex.app.dev.keepalive.plist");
    EXPECT_EQ(config::LAUNCHD_LEGACY_LOGIN_PLIST(), "com.murvex.app.dev.plist");
    EXPECT_EQ(config::SPARKLE_CACHE_DIR(), root / "Caches" / "com.murvex.app" / "org.sparkle-project.Sparkle");
    // The legacy data folder keeps its plain name for the dev flavour, while the legacy logs
    // folder takes the dev suffix.
    EXPECT_EQ(config::LEGACY_DATA_DIR(), support / "Quillane");
    EXPECT_EQ(config::LEGACY_LOGS_DIR(), root / "Logs" / "Quillane-Dev");
    // The default template is looked up in the Resources folder of the bundle that use_bundle
    // placed under bundle_dir.
    EXPECT_EQ(config::DEFAULT_CONFIG_PATH(), bundle_dir.path() / "Murvex.app/Contents/Resources/default-config.json");
}

// An empty override falls back to the Library folder under HOME. A leading '~' is expanded against
// HOME, and support, logs and caches all hang off the overridden root.
TEST_F(ConfigTest, LibraryRootOverride) {
    env.set("MURVEX_USER_DATA_DIR", "");
    EXPECT_EQ(config::CONFIG_PATH(), home() / "Library/Application Support/Murvex/config.json");
    env.set("MURVEX_USER_DATA_DIR", "~/sandbox");
    EXPECT_EQ(config::CONFIG_PATH(), home() / "sandbox/Application Support/Murvex/config.json");
    EXPECT_EQ(config::LOG_PATH(), home() / "sandbox/Logs/Murvex/daemon.log");
    EXPECT_EQ(config::SPARKLE_CACHE_DIR(), home() / "sandbox/Caches/com.murvex.app/org.sparkle-project.Sparkle");
    // _resolve_roots joins names onto its base without making it absolute, so a relative base
    // gives relative paths.
    auto roots = config::_resolve_roots(std::string("rel/base"));
    EXPECT_EQ(roots.support, stdfs::path("rel/base/Application Support"));  // not made absolute
    EXPECT_EQ(roots.launch_agents, stdfs::path("rel/base/LaunchAgents"));
}

// ---- Settings file --------------------------------------------------------------

TEST_F(ConfigTest, MissingFileReadsEmptyAndFirstUpdateCreatesIt) {
    // Writing .keep creates the config folder without config.json, so the load meets a missing
    // file rather than a missing folder. The empty capture shows that a missing file is not logged
    // as an error.
    write(config::CONFIG_DIR() / ".keep", "");
    EXPECT_EQ(config::load_config(), Json::object());
    EXPECT_TRUE(capture->messages().empty());
    // The first save writes two-space indentation and no trailing newline.
    config::update_config(Json{{"hotkey", "fn"}});
    EXPECT_EQ(read(config::CONFIG_PATH()), "{\n  \"hotkey\": \"fn\"\n}");
}

TEST_F(ConfigTest, UpdateKeepsOrderUnknownMembersAndNonAscii) {
    write(config::CONFIG_PATH(),
          "{\"zeta_unknown\": {\"nested\": [1, 2.5, null]}, \"hotkey\": \"fn\", \"input_device_name\": \"Mikrofon \\u00e9\"}");
    config::update_config(Json{{"hotkey", "left_cmd"}, {"language", "uk"}});
    EXPECT_EQ(read(config::CONFIG_PATH()),
              "{\n"
              "  \"zeta_unknown\": {\n"
              "    \"nested\": [\n"
              "      1,\n"
              "      2.5,\n"
              "      null\n"
              "    ]\n"
              "  },\n"
              "  \"hotkey\": \"left_cmd\",\n"
              "  \"input_device_name\": \"Mikrofon é\",\n"
              "  \"language\": \"uk\"\n"
              "}");
    EXPECT_EQ(config::load_config()["input_device_name"], "Mikrofon é");
    // The save goes through config.json.tmp, and that file must not be left behind afterwards.
    EXPECT_FALSE(stdfs::exists(config::CONFIG_DIR() / "config.json.tmp"));
}

// The template passed to use_bundle is the fallback content for every unreadable case.
TEST_F(ConfigTest, UnreadableFileFallsBackToTemplateWithOneErrorLine) {
    use_bundle("com.murvex.app", R"({"hotkey": "left_opt", "save_audio": false})");
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"open brace only", [&] { write(config::CONFIG_PATH(), "{"); }},
        {"empty file", [&] { write(config::CONFIG_PATH(), ""); }},
        {"not utf-8", [&] { write(config::CONFIG_PATH(), "{\"a\": \"\xff\xfe\"}"); }},
        {"folder in its place", [&] { stdfs::create_directories(config::CONFIG_PATH()); }},
    };
    // Each row starts from a removed path and a cleared capture, so exactly one error record per
    // failed read can be counted.
    for (const auto& c : cases) {
        stdfs::remove_all(config::CONFIG_PATH());
        capture->records.clear();
        c.make();
        // Truncated JSON, an empty file, invalid UTF-8 and a directory all return the template
        // unchanged.
        EXPECT_EQ(config::load_config(), (Json{{"hotkey", "left_opt"}, {"save_audio", false}})) << c.name;
        ASSERT_EQ(capture->records.size(), 1u) << c.name;
        EXPECT_EQ(capture->records[0].message, "config.json unreadable; falling back to default template");
        EXPECT_EQ(capture->records[0].logger, "murvex.config");
        EXPECT_EQ(capture->records[0].level, platform::log::Level::ERROR);
        // The error record carries exception text as well as the fixed message, logger name and
        // ERROR level.
        EXPECT_TRUE(capture->records[0].exc_text.has_value()) << c.name;
    }
}

// Updating a damaged file starts from the template, so the template's hotkey sits beside the new
// language.
TEST_F(ConfigTest, UpdateOfDamagedFileWritesTemplatePlusChange) {
    use_bundle("com.murvex.app", R"({"hotkey": "left_opt"})");
    write(config::CONFIG_PATH(), "{");
    config::update_config(Json{{"language", "de"}});
    EXPECT_EQ(config::load_config(), (Json{{"hotkey", "left_opt"}, {"language", "de"}}));
}

// When the template itself is unparseable, the load yields an empty object and still logs only one
// error.
TEST_F(ConfigTest, DamagedTemplateGivesEmptyObject) {
    use_bundle("com.murvex.app", "[1,");
    write(config::CONFIG_PATH(), "nope");
    EXPECT_EQ(config::load_config(), Json::object());
    EXPECT_EQ(capture->count("config.json unreadable; falling back to default template"), 1u);
}

// Making the temporary path a folder forces the save to fail. The failure is logged once and the
// old file stays readable.
TEST_F(ConfigTest, FailedSaveIsLoggedAndLeavesFileForTheNextSave) {
    write(config::CONFIG_PATH(), R"({"hotkey": "fn"})");
    // A folder where the temporary file must go makes the save fail.
    stdfs::create_directories(config::CONFIG_DIR() / "config.json.tmp");
    config::update_config(Json{{"hotkey", "left_cmd"}});
    EXPECT_EQ(capture->count("config save error"), 1u);
    EXPECT_EQ(config::load_config()["hotkey"], "fn");

    stdfs::remove_all(config::CONFIG_DIR() / "config.json.tmp");
    // A stale partial temporary file is overwritten rather than blocking the next save.
    write(config::CONFIG_DIR() / "config.json.tmp", "leftover partial wri");
    config::update_config(Json{{"hotkey", "left_cmd"}});
    EXPECT_EQ(config::load_config()["hotkey"], "left_cmd");

    // With the whole folder gone, the update does not recreate it and fails, so the error count
    // reaches two.
    stdfs::remove_all(config::CONFIG_DIR());
    config::update_config(Json{{"hotkey", "fn"}});  // folder gone
    EXPECT_EQ(capture->count("config save error"), 2u);
}

// Eight threads each add ten distinct keys. Ending with 80 members means no read-merge-write cycle
// overwrote another thread's keys.
TEST_F(ConfigTest, ConcurrentUpdatesLoseNoChange) {
    write(config::CONFIG_PATH(), "{}");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) config::update_config(Json{{"k" + std::to_string(t) + "_" + std::to_string(i), i}});
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(config::load_config().size(), 80u);
}

// load_config returns a non-object JSON value as it is. The typed readers then fall back to their
// defaults, and the next update replaces the value with a fresh object.
TEST_F(ConfigTest, NonObjectFileReadsAsDefaultsAndIsReplacedOnUpdate) {
    write(config::CONFIG_PATH(), "[1, 2]");
    EXPECT_EQ(config::load_config(), Json::array({1, 2}));
    EXPECT_EQ(config::load_settings().hotkey, "right_shift");
    EXPECT_FALSE(config::onboarding_completed());
    config::update_config(Json{{"hotkey", "fn"}});
    EXPECT_EQ(config::load_config(), (Json{{"hotkey", "fn"}}));
}

// ---- Stored flags -------------------------------------------------------------------

TEST_F(ConfigTest, StoredFlagReaders) {
    // Stored onboarding_completed and show_in_dock follow truthiness: null and 0 are false, and
    // any non-empty string (even "false" or "no") is true. When absent, onboarding_completed is
    // false and show_in_dock is true. onboarding_step parses numeric strings, truncates 2.9 to 2,
    // keeps negatives like -4, reads "two" as 0 and saturates 1e300 at INT64_MAX.
    struct Case {
        const char* file;
        bool completed;
        std::int64_t step;
        bool dock;
        // The fail-card count clamps -3 to 0, parses "2" as 2, and reads a list as 0.
        std::int64_t fail_count;
    } cases[] = {
        {"{}", false, 0, true, 0},
        {R"({"onboarding_completed": "false", "onboarding_step": "3", "show_in_dock": null, "fail_card_shown_count": -3})", true, 3, false, 0},
        {R"({"onboarding_completed": 0, "onboarding_step": 2.9, "show_in_dock": 0, "fail_card_shown_count": "2"})", false, 2, false, 2},
        {R"({"onboarding_completed": null, "onboarding_step": "two", "show_in_dock": "no", "fail_card_shown_count": 9})", false, 0, true, 9},
        {R"({"onboarding_step": -4, "fail_card_shown_count": [1]})", false, -4, true, 0},
        {R"({"onboarding_step": null})", false, 0, true, 0},
        {R"({"onboarding_step": 1e300})", false, INT64_MAX, true, 0},
    };
    for (const auto& c : cases) {
        write(config::CONFIG_PATH(), c.file);
        EXPECT_EQ(config::onboarding_completed(), c.completed) << c.file;
        EXPECT_EQ(config::onboarding_step(), c.step) << c.file;
        EXPECT_EQ(config::show_in_dock(), c.dock) << c.file;
        EXPECT_EQ(config::fail_card_shown_count(), c.fail_count) << c.file;
    }
}

// set_onboarding_step clamps -4 to 0 and stores the string "7" as the integer 7.
TEST_F(ConfigTest, StoredFlagWriters) {
    write(config::CONFIG_PATH(), R"({"other": 1})");
    config::set_onboarding_step(-4);
    EXPECT_EQ(config::load_config()["onboarding_step"], 0);
    config::set_onboarding_step("7");
    EXPECT_EQ(config::load_config()["onboarding_step"], 7);
    config::set_onboarding_completed(true);
    config::set_show_in_dock(false);
    // Each writer appends its key after the existing "other" member, in call order.
    EXPECT_EQ(config::load_config(),
              (Json{{"other", 1}, {"onboarding_step", 7}, {"onboarding_completed", true}, {"show_in_dock", false}}));

    // A stored 4 is bumped to 5. A stored 5 or 9 leaves the file untouched. A non-numeric or null
    // value restarts the count at 1.
    struct Bump {
        const char* stored;
        std::optional<int> written;  // none: the file is left as it was
    } bumps[] = {{"4", 5}, {"5", std::nullopt}, {"9", std::nullopt}, {"\"x\"", 1}, {"null", 1}};
    for (const auto& b : bumps) {
        write(config::CONFIG_PATH(), std::string("{\"fail_card_shown_count\": ") + b.stored + "}");
        // Comparing the raw text means even a rewrite with identical content would fail the
        // unchanged rows.
        auto before = read(config::CONFIG_PATH());
        config::bump_fail_card_shown_count();
        if (b.written) EXPECT_EQ(config::load_config()["fail_card_shown_count"], *b.written) << b.stored;
        else EXPECT_EQ(read(config::CONFIG_PATH()), before) << b.stored;
    }
}

// Any invalid part rejects the whole chord, not just that field, so keycode 7 with bad modifiers
// still yields the default keycode 9. The keycode must be a plain non-negative integer: true, 9.0,
// "9" and -1 are rejected, while 200 is accepted. Modifiers must be a non-empty list of accepted
// name strings, and "shift" is rejected. Duplicates collapse, so command twice gives 256, not 512.
// The default mask 4352 is the control mask 4096 plus the command mask 256.
TEST_F(ConfigTest, RepasteChord) {
    struct Case {
        const char* stored;  // null: absent
        std::int64_t keycode;
        int mask;
    } cases[] = {
        {nullptr, 9, 4352},
        {R"({"keycode": 9, "modifiers": ["command"]})", 9, 256},
        {R"({"keycode": 7, "modifiers": ["command", "command"]})", 7, 256},
        {R"({"keycode": 200, "modifiers": ["control"]})", 200, 4096},
        {R"({"keycode": true, "modifiers": ["control"]})", 9, 4352},
        {R"({"keycode": -1, "modifiers": ["control"]})", 9, 4352},
        {R"({"keycode": 9.0, "modifiers": ["control"]})", 9, 4352},
        {R"({"keycode": "9", "modifiers": ["control"]})", 9, 4352},
        {R"({"keycode": 7, "modifiers": []})", 9, 4352},
        {R"({"keycode": 7, "modifiers": "command"})", 9, 4352},
        {R"({"keycode": 7, "modifiers": ["control", "shift"]})", 9, 4352},
        {R"({"keycode": 7, "modifiers": ["control", 1]})", 9, 4352},
        {R"({"keycode": 7, "modifiers": ["control", ["command"]]})", 9, 4352},
        {R"([7, ["command"]])", 9, 4352},
        {R"("control+command+v")", 9, 4352},
    };
    for (const auto& c : cases) {
        // The absent row writes an empty object, so a missing key is tested too, not only bad
        // values.
        write(config::CONFIG_PATH(), c.stored ? std::string("{\"repaste_chord\": ") + c.stored + "}" : "{}");
        EXPECT_EQ(config::repaste_chord(), std::make_pair(c.keycode, c.mask)) << (c.stored ? c.stored : "absent");
    }
}

// ---- Settings record ------------------------------------------------------------------

TEST_F(ConfigTest, EmptyFileGivesEveryDefault) {
    // With LANGUAGE unset, the default language is derived from LC_ALL, and "de_AT.UTF-8" yields
    // "de".
    env.set("LANGUAGE", std::nullopt);
    env.set("LC_ALL", "de_AT.UTF-8");
    write(config::CONFIG_PATH(), "{}");
    // Round-tripping through to_json checks every field of the record at once, including null
    // device fields.
    Json record = config::to_json(config::load_settings());
    Json expected = {
        {"format_enabled", false},
        {"format_prompt", std::string(config::DEFAULT_FORMAT_PROMPT)},
        {"format_overrides", Json::object()},
        {"launch_at_login", false},
        {"show_in_dock", true},
        {"language", "de"},
        {"hotkey", "right_shift"},
        {"hotkey_mode", "both"},
        {"max_toggle_sec", 600},
        {"murvex_api_url", std::string(config::MURVEX_API_URL_DEFAULT)},
        {"save_audio", true},
        {"audio_max_count", 200},
        {"audio_retention_days", 7},
        {"overlay_enabled", true},
        {"overlay_placement", "bottom-center"},
        {"overlay_size", "large"},
        {"input_device_uid", nullptr},
        {"input_device_name", nullptr},
    };
    EXPECT_EQ(record, expected);
    // Pins the default prompt length, so any edit to its text shows up here.
    EXPECT_EQ(config::DEFAULT_FORMAT_PROMPT.size(), 324u);
}

// Numeric strings are accepted with surrounding spaces and a leading '+'. Numbers truncate before
// clamping: 12.9 becomes 12 and then the minimum 30, and 599.9 becomes 599. Bounds are 30 to 3600
// seconds, 0 to 2000 files and at most 365 days. Booleans are clamped as numbers, so true gives 30
// and false gives 0. Huge values like 1e300 or the 64-bit maximum clamp instead of overflowing.
// Null, lists and fractional strings like "12.5" give the default 600.
TEST_F(ConfigTest, RangeNormalisers) {
    struct Case {
        const char* raw;
        int (*normalise)(const Json&);
        int expected;
    } cases[] = {
        {"\"120\"", config::_normalize_max_toggle_sec, 120},
        {"\" 45 \"", config::_normalize_max_toggle_sec, 45},
        {"12.9", config::_normalize_max_toggle_sec, 30},
        {"599.9", config::_normalize_max_toggle_sec, 599},
        {"true", config::_normalize_max_toggle_sec, 30},
        {"\"12.5\"", config::_normalize_max_toggle_sec, 600},
        {"null", config::_normalize_max_toggle_sec, 600},
        {"-5", config::_normalize_max_toggle_sec, 30},
        {"5000", config::_normalize_max_toggle_sec, 3600},
        {"1e300", config::_normalize_max_toggle_sec, 3600},
        {"-1e300", config::_normalize_max_toggle_sec, 30},
        {"18446744073709551615", config::_normalize_max_toggle_sec, 3600},
        {"\"99999999999999999999999\"", config::_normalize_max_toggle_sec, 3600},
        {"[60]", config::_normalize_max_toggle_sec, 600},
        {"-1", config::_normalize_audio_max_count, 0},
        {"false", config::_normalize_audio_max_count, 0},
        {"2500", config::_normalize_audio_max_count, 2000},
        {"400", config::_normalize_audio_retention_days, 365},
        {"\"7\"", config::_normalize_audio_retention_days, 7},
        {"\"+3\"", config::_normalize_audio_retention_days, 3},
    };
    // Each raw value is parsed from text, so the row controls whether it arrives as a string or a
    // number.
    for (const auto& c : cases) EXPECT_EQ(c.normalise(Json::parse(c.raw)), c.expected) << c.raw;
    // Non-finite numbers never reach an integer conversion.
    EXPECT_EQ(config::_normalize_max_toggle_sec(Json(std::numeric_limits<double>::infinity())), 600);
    EXPECT_EQ(config::_normalize_max_toggle_sec(Json(std::nan(""))), 600);
}

TEST_F(ConfigTest, TextNormalisers) {
    using Fn = std::string (*)(const Json&);
    struct Case {
        Json raw;
        Fn normalise;
        std::string expected;
    } cases[] = {
        {"RIGHT_SHIFT", config::_normalize_hotkey, "right_shift"},
        {"fn", config::_normalize_hotkey, "fn"},
        {"left_opt", config::_normalize_hotkey, "left_opt"},
        {" fn", config::_normalize_hotkey, "right_shift"},
        {"HOLD", config::_normalize_hotkey_mode, "both"},
        {"toggle", config::_normalize_hotkey_mode, "toggle"},
        {"center", config::_normalize_overlay_placement, "bottom-center"},
        {"top-left", config::_normalize_overlay_placement, "top-left"},
        {"small", config::_normalize_overlay_size, "small"},
        {7, config::_normalize_overlay_size, "large"},
        {" https://api.example.org/ ", config::_normalize_murvex_api_url, "https://api.example.org/"},
        {"http://api.example.org", config::_normalize_murvex_api_url, std::string(config::MURVEX_API_URL_DEFAULT)},
        {"HTTPS://api.example.org", config::_normalize_murvex_api_url, std::string(config::MURVEX_API_URL_DEFAULT)},
        {"api.example.org", config::_normalize_murvex_api_url, std::string(config::MURVEX_API_URL_DEFAULT)},
        {"uk", config::_normalize_language, "uk"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.normalise(c.raw), c.expected) << c.raw.dump();

    env.set("LANGUAGE", "pl_PL");
    // Language is not case-folded: "EN" and null are both replaced by the default derived from
    // LANGUAGE.
    EXPECT_EQ(config::_normalize_language("EN"), "pl");  // wrong case: derived default
    EXPECT_EQ(config::_normalize_language(nullptr), "pl");

    // Device uid and name share one rule. Empty strings, whitespace-only strings (ideographic
    // space and tab included) and non-strings become nullopt. A string with other characters is
    // kept with its trailing space intact.
    struct Device {
        Json raw;
        std::optional<std::string> expected;
    } devices[] = {
        {"  ", std::nullopt}, {42, std::nullopt}, {"", std::nullopt}, {nullptr, std::nullopt},
        {"\u3000\t", std::nullopt}, {"BuiltIn:1 ", "BuiltIn:1 "}, {Json::array({"x"}), std::nullopt},
    };
    for (const auto& d : devices) {
        EXPECT_EQ(config::_normalize_input_device_uid(d.raw), d.expected) << d.raw.dump();
        EXPECT_EQ(config::_normalize_input_device_name(d.raw), d.expected) << d.raw.dump();
    }
}

// Record truthiness: null and 0 are false, while the string "false" and the list [0] are true. A
// whitespace-only prompt is replaced by the default prompt.
TEST_F(ConfigTest, TruthValuesPromptAndSoundKeysInTheRecord) {
    write(config::CONFIG_PATH(), R"({"show_in_dock": null, "save_audio": "false", "overlay_enabled": 0,
        "format_enabled": [0], "format_prompt": "   ", "start_sound": "off", "end_sound": "on"})");
    auto r = config::load_settings();
    EXPECT_FALSE(r.show_in_dock);
    EXPECT_TRUE(r.save_audio);
    EXPECT_FALSE(r.overlay_enabled);
    EXPECT_TRUE(r.format_enabled);
    EXPECT_EQ(r.format_prompt, config::DEFAULT_FORMAT_PROMPT);
    Json record = config::to_json(r);
    // The record still has exactly its 18 members; sound keys in the file do not enter it.
    EXPECT_EQ(record.size(), 18u);
    EXPECT_FALSE(record.contains("start_sound"));
    EXPECT_FALSE(record.contains("end_sound"));

    write(config::CONFIG_PATH(), R"({"format_prompt": "  Fix it.  ", "show_in_dock": "no"})");
    r = config::load_settings();
    // A prompt with real text is kept untrimmed, and "no" still reads as true for show_in_dock.
    EXPECT_EQ(r.format_prompt, "  Fix it.  ");
    EXPECT_TRUE(r.show_in_dock);
}

// Only the lower-case modes custom, default and off are kept, so "OFF", a bare string entry and a
// missing mode drop the entry. A prompt survives only for custom, where it defaults to "" when
// absent or not a string. The name is kept as given, even when empty, and extra members are
// ignored.
TEST_F(ConfigTest, OverrideNormaliser) {
    Json raw = Json::parse(R"({
        "com.a.custom": {"mode": "custom"},
        "com.b.upper": {"mode": "OFF"},
        "com.c.default": {"mode": "default", "prompt": "p", "extra": 1},
        "com.d.notes": {"mode": "custom", "prompt": 5, "name": "Notes"},
        "com.e.text": "custom",
        "com.f.off": {"mode": "off", "name": ""},
        "com.g.nomode": {"prompt": "x"}
    })");
    config::FormatOverrides expected = {
        {"com.a.custom", {"custom", "", std::nullopt}},
        {"com.c.default", {"default", std::nullopt, std::nullopt}},
        {"com.d.notes", {"custom", "", "Notes"}},
        {"com.f.off", {"off", std::nullopt, ""}},
    };
    EXPECT_EQ(config::_normalize_overrides(raw), expected);
    // A non-object top level yields no overrides at all.
    EXPECT_TRUE(config::_normalize_overrides(Json::array({raw})).empty());
}

// With no bundle id or an empty one, overrides are ignored. A custom override turns formatting on
// even when it is globally off; an empty custom prompt falls back to the default, while a
// whitespace prompt is used as it is. Off disables formatting and default follows the global flag
// and prompt. Matching is case-sensitive, and "OFF" is ignored because the normaliser drops it.
TEST_F(ConfigTest, ResolveFormat) {
    struct Case {
        const char* file;
        std::optional<std::string> bundle_id;
        bool enabled;
        std::string prompt;
    } cases[] = {
        {R"({"format_enabled": true, "format_overrides": {"com.x": {"mode": "off"}}})", std::nullopt, true,
         std::string(config::DEFAULT_FORMAT_PROMPT)},
        {R"({"format_enabled": true, "format_overrides": {"com.x": {"mode": "off"}}})", "", true,
         std::string(config::DEFAULT_FORMAT_PROMPT)},
        {R"({"format_enabled": false, "format_overrides": {"com.x": {"mode": "custom", "prompt": "Mine"}}})", "com.x", true, "Mine"},
        {R"({"format_enabled": false, "format_overrides": {"com.x": {"mode": "custom", "prompt": ""}}})", "com.x", true,
         std::string(config::DEFAULT_FORMAT_PROMPT)},
        {R"({"format_enabled": true, "format_prompt": "G", "format_overrides": {"com.x": {"mode": "off"}}})", "com.x", false, "G"},
        {R"({"format_enabled": false, "format_prompt": "G", "format_overrides": {"com.x": {"mode": "default"}}})", "com.x", false, "G"},
        {R"({"format_enabled": true, "format_prompt": "G", "format_overrides": {"com.x": {"mode": "default"}}})", "com.x", true, "G"},
        {R"({"format_enabled": true, "format_prompt": "G", "format_overrides": {"com.x": {"mode": "off"}}})", "COM.X", true, "G"},
        {R"({"format_enabled": true, "format_prompt": "G", "format_overrides": {"com.x": {"mode": "OFF"}}})", "com.x", true, "G"},
        {R"({"format_enabled": false, "format_overrides": {"com.x": {"mode": "custom", "prompt": "  "}}})", "com.x", true, "  "},
    };
    for (const auto& c : cases) {
        write(config::CONFIG_PATH(), c.file);
        EXPECT_EQ(config::resolve_format(c.bundle_id), std::make_pair(c.enabled, c.prompt))
            << c.file << " for " << c.bundle_id.value_or("<none>");
    }
}

// ---- Launch-at-login status ---------------------------------------------------------

TEST_F(ConfigTest, OutsideABundleLaunchAtLoginIsOffAndCachedAsZero) {
    // Without use_bundle there is no bundle, so both checks are off and each status lookup yields
    // 0.
    EXPECT_FALSE(config::plist_installed());
    EXPECT_FALSE(config::legacy_login_plist_registered());
    EXPECT_EQ(config::_sma_status(config::LAUNCHD_PLIST()), 0);
    EXPECT_EQ(config::_sma_status(config::LAUNCHD_LEGACY_LOGIN_PLIST()), 0);
}

// Login-item records from agent_service drive the status, and registering the legacy agent alone
// counts as launch at login.
TEST_F(ConfigTest, StatusComesFromTheLoginItemRecordsAndIsCachedUntilInvalidated) {
    use_bundle("com.murvex.app");
    auto canonical = platform::login_items::agent_service(config::LAUNCHD_PLIST());
    auto legacy = platform::login_items::agent_service(config::LAUNCHD_LEGACY_LOGIN_PLIST());
    ASSERT_TRUE(canonical && legacy);
    EXPECT_FALSE(config::plist_installed());

    ASSERT_TRUE(legacy->register_agent());
    // Cached answers persist until invalidate_plist_status_cache is called.
    EXPECT_FALSE(config::plist_installed());  // the cache still holds the old answer
    config::invalidate_plist_status_cache();
    EXPECT_TRUE(config::plist_installed());
    EXPECT_TRUE(config::legacy_login_plist_registered());
    EXPECT_TRUE(config::load_settings().launch_at_login);

    ASSERT_TRUE(legacy->unregister_agent());
    // Awaiting approval is not "on".
    write(canonical->pending_record_path(), "<plist/>");
    config::invalidate_plist_status_cache();
    config::prime_plist_status_cache();
    EXPECT_EQ(config::_sma_status(config::LAUNCHD_PLIST()), 2);
    EXPECT_FALSE(config::plist_installed());

    ASSERT_TRUE(canonical->register_agent());
    // Registering the canonical agent clears its pending record.
    EXPECT_FALSE(stdfs::exists(canonical->pending_record_path()));
    config::invalidate_plist_status_cache();
    EXPECT_TRUE(config::plist_installed());
    EXPECT_FALSE(config::legacy_login_plist_registered());
    EXPECT_FALSE(stdfs::exists(config::LEGACY_PLIST_PATH()));  // records never collide with the old agent file
    // agent_service returns nullopt for a name containing '..', and NotFound for a name that was
    // never registered.
    EXPECT_EQ(platform::login_items::agent_service("../evil.plist"), std::nullopt);
    EXPECT_EQ(platform::login_items::agent_service("missing.plist")->status(), platform::login_items::Status::NotFound);
}

TEST_F(ConfigTest, StatusQueriesAreCachedIncludingFailures) {
    std::mutex mu;
    std::map<std::string, int> calls;
    std::map<std::string, int> answers = {{"com.murvex.app.keepalive.plist", 1}, {"com.murvex.app.plist", 1}};
    bool fail = false;
    // The hook counts calls per name under a lock, because reader threads call it concurrently
    // later on.
    config::set_status_query_for_testing([&](const std::string& name) {
        std::lock_guard lock(mu);
        ++calls[name];
        if (fail) throw std::runtime_error("service-management query failed");
        return answers[name];
    });
    // Canonical enabled: the legacy agent is not asked.
    EXPECT_TRUE(config::plist_installed());
    EXPECT_EQ(calls["com.murvex.app.plist"], 0);

    // After invalidation a failing query reads as not installed, and the failure itself is cached.
    // The second call therefore issues no new query, which leaves two canonical calls in total.
    config::invalidate_plist_status_cache();
    fail = true;
    EXPECT_FALSE(config::plist_installed());
    EXPECT_FALSE(config::plist_installed());
    EXPECT_EQ(calls["com.murvex.app.keepalive.plist"], 2);  // once before, once failing, then cached
    fail = false;
    config::invalidate_plist_status_cache();
    EXPECT_TRUE(config::plist_installed());

    // Many threads reading while another empties the cache.
    std::atomic<bool> stop{false};
    // Invalidation runs in a tight loop beside four readers; each read must still see true while
    // the hook succeeds.
    std::thread invalidator([&] {
        while (!stop) config::invalidate_plist_status_cache();
    });
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([] {
            for (int k = 0; k < 2000; ++k) EXPECT_TRUE(config::plist_installed());
        });
    for (auto& r : readers) r.join();
    stop = true;
    invalidator.join();
}
