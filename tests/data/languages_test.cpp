/*
 * Checks the static language tables and the choice of a default language from OS locale tags. The
 * tables must be sorted, hold two-letter codes and point only at known languages. OS tags are
 * normalised to table codes through aliases and case and separator folding. The default weighs
 * preferred tags, their region suffixes and the system region, falling back to "en". The last test
 * drives the same choice through locale environment variables.
 */
#include <gtest/gtest.h>

#include <set>

#include "data/languages.hpp"
#include "data/store_fixture.hpp"

using namespace murvex;
using namespace murvex::data::languages;

// Strictly increasing codes mean the table is sorted and holds no duplicates.
TEST(Languages, TableIsOrderedClosedAndConsistent) {
    EXPECT_EQ(LANGUAGES.size(), 62u);
    std::set<std::string_view> codes;
    for (std::size_t i = 0; i < LANGUAGES.size(); ++i) {
        const auto& l = LANGUAGES[i];
        EXPECT_EQ(l.code.size(), 2u) << l.code;
        if (i) {
            EXPECT_LT(LANGUAGES[i - 1].code, l.code);
        }
        EXPECT_FALSE(l.english.empty() || l.endonym.empty()) << l.code;
        codes.insert(l.code);
    }
    // A three-letter subtag is not a table code; every alias must resolve to one.
    EXPECT_FALSE(is_language("yue"));
    for (const auto& [subtag, code] : LANGUAGE_CODE_ALIASES) EXPECT_TRUE(is_language(code)) << subtag;
    std::set<std::string_view> regions, region_languages;
    for (const auto& [region, code] : REGION_DEFAULT_LANGUAGE) {
        EXPECT_TRUE(is_language(code)) << region;
        regions.insert(region);
        region_languages.insert(code);
    }
    // 84 regions map onto 45 distinct languages, so several regions share a default.
    EXPECT_EQ(regions.size(), 84u);
    EXPECT_EQ(region_languages.size(), 45u);
    EXPECT_TRUE(is_language(DEFAULT_LANGUAGE));

    struct Row {
        std::string_view code, english, endonym;
    } rows[] = {{"af", "Afrikaans", "Afrikaans"}, {"en", "English", "English"}, {"tl", "Tagalog", "Tagalog"},
                {"mi", "Maori", "Māori"},         {"uk", "Ukrainian", "Українська"}, {"zh", "Chinese", "中文"},
                {"ka", "Georgian", "ქართული"},   {"no", "Norwegian", "Norsk"}};
    for (const auto& r : rows) {
        const auto* l = find_language(r.code);
        ASSERT_TRUE(l) << r.code;
        EXPECT_EQ(l->english, r.english);
        EXPECT_EQ(l->endonym, r.endonym);
    }
    // Exactly three entries have identical English name and endonym; the rows above show these are
    // af, en and tl.
    int same = 0;
    for (const auto& l : LANGUAGES) same += l.english == l.endonym;
    EXPECT_EQ(same, 3);
}

TEST(Languages, TagsAndRegions) {
    struct Tag {
        const char* tag;
        std::optional<std::string> code;
    } tags[] = {{"zh-Hans-CN", "zh"}, {"zh_TW", "zh"}, {"pt_BR", "pt"}, {"  EN-gb ", "en"}, {"nb-NO", "no"},
                {"fil-PH", "tl"},     {"iw", "he"},    {"sr-Latn-RS", "sr"}, {"yue-Hant-HK", std::nullopt},
                {"zh-yue", std::nullopt}, {"xx", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}};
    // Tags are trimmed and case-folded, "_" acts as "-", script and region subtags are skipped,
    // and aliases apply (fil to tl, iw to he, nb to no); a tag whose primary subtag is "yue" or
    // whose second subtag is "yue" yields nothing.
    for (const auto& t : tags) EXPECT_EQ(_normalize_os_tag(t.tag), t.code) << t.tag;

    struct Suffix {
        const char* tag;
        std::optional<std::string> region;
    } suffixes[] = {{"en-UA", "UA"}, {"en_us", "US"}, {"zh-Hans-CN", "CN"}, {"es-419", std::nullopt}, {"en", std::nullopt}};
    // Only a final two-letter subtag counts as a region, so the numeric "419" yields none.
    for (const auto& s : suffixes) EXPECT_EQ(_region_suffix(s.tag), s.region) << s.tag;
}

TEST(Languages, DefaultLanguageDerivation) {
    using List = std::vector<std::string>;
    struct Case {
        List preferred;
        std::optional<std::string> region;
        std::string expected;
    } cases[] = {
        {{"en-US", "uk-UA"}, "US", "uk"}, {{"en-US"}, "UA", "uk"},       {{"en-UA"}, "US", "en"},
        {{"en-AT"}, std::nullopt, "de"},  {{"en-GB", "de-DE"}, std::nullopt, "de"},
        {{"en-GB"}, std::nullopt, "en"},  {{"xx-UA"}, std::nullopt, "uk"}, {{"en"}, "ua", "uk"},
        {{}, std::nullopt, "en"},         {{"yue-Hant-HK"}, "HK", "en"},  {{"zh-Hant-TW"}, std::nullopt, "zh"},
        {{"zh-yue"}, "CN", "zh"},         {{"en-AT"}, "", "de"},
    };
    // Traced rows: the system region outranks a tag's suffix (en-UA with US gives en, en-US with
    // UA gives uk); a later non-English table language beats English (en-GB, de-DE gives de); an
    // unknown language falls back to its suffix (xx-UA gives uk); an empty region counts as none,
    // and lowercase "ua" still matches.
    for (const auto& c : cases) EXPECT_EQ(_resolve_default_language(c.preferred, c.region), c.expected);
}

// LC_ALL and LC_MESSAGES are cleared so LANGUAGE and LANG decide; LANGUAGE's colon list acts as
// the preferred tags.
TEST(Languages, DefaultFromTheSystemLocale) {
    testkit::EnvGuard env;
    env.set("LC_ALL", std::nullopt);
    env.set("LC_MESSAGES", std::nullopt);
    env.set("LANGUAGE", "en_US:uk_UA");
    env.set("LANG", "en_US.UTF-8");
    EXPECT_EQ(resolve_default_language(), "uk");
    env.set("LANGUAGE", std::nullopt);
    env.set("LANG", "de_AT.UTF-8");
    EXPECT_EQ(resolve_default_language(), "de");
    // "C" names no language or region, so the "en" fallback applies.
    env.set("LANG", "C");
    EXPECT_EQ(resolve_default_language(), "en");
}
