/*
 * Holds the supported dictation languages and the alias and region tables, and turns the system's
 * language tags and region into one supported code. Each tag is trimmed, lower-cased and split
 * into subtags, and its primary subtag is aliased and looked up by binary search. English tags are
 * passed over, so the first supported non-English tag wins. Only when there is none does a region,
 * the system's or else the first tag's own, pick the language, with "en" as the last resort. The
 * public entry point never throws.
 */
#include "data/languages.hpp"

#include <algorithm>
#include <cctype>

#include "platform/locale.hpp"

namespace murvex::data::languages {

// find_language searches this table with std::lower_bound, so rows must stay in ascending order of
// code; a row out of order can make a present code be reported as missing.
const std::array<Language, 62> LANGUAGES = {{
    {"af", "Afrikaans", "Afrikaans"},
    {"ar", "Arabic", "العربية"},
    {"az", "Azerbaijani", "Azərbaycan"},
    {"be", "Belarusian", "Беларуская"},
    {"bg", "Bulgarian", "Български"},
    {"bn", "Bengali", "বাংলা"},
    {"bs", "Bosnian", "Bosanski"},
    {"ca", "Catalan", "Català"},
    {"cs", "Czech", "Čeština"},
    {"cy", "Welsh", "Cymraeg"},
    {"da", "Danish", "Dansk"},
    {"de", "German", "Deutsch"},
    {"el", "Greek", "Ελληνικά"},
    {"en", "English", "English"},
    {"es", "Spanish", "Español"},
    {"et", "Estonian", "Eesti"},
    {"fa", "Persian", "فارسی"},
    {"fi", "Finnish", "Suomi"},
    {"fr", "French", "Français"},
    {"gl", "Galician", "Galego"},
    {"gu", "Gujarati", "ગુજરાતી"},
    {"he", "Hebrew", "עברית"},
    {"hi", "Hindi", "हिन्दी"},
    {"hr", "Croatian", "Hrvatski"},
    {"hu", "Hungarian", "Magyar"},
    {"hy", "Armenian", "Հայերեն"},
    {"id", "Indonesian", "Bahasa Indonesia"},
    {"is", "Icelandic", "Íslenska"},
    {"it", "Italian", "Italiano"},
    {"ja", "Japanese", "日本語"},
    {"ka", "Georgian", "ქართული"},
    {"kk", "Kazakh", "Қазақша"},
    {"kn", "Kannada", "ಕನ್ನಡ"},
    {"ko", "Korean", "한국어"},
    {"lt", "Lithuanian", "Lietuvių"},
    {"lv", "Latvian", "Latviešu"},
    {"mi", "Maori", "Māori"},
    {"mk", "Macedonian", "Македонски"},
    {"ml", "Malayalam", "മലയാളം"},
    {"mr", "Marathi", "मराठी"},
    {"ms", "Malay", "Bahasa Melayu"},
    {"ne", "Nepali", "नेपाली"},
    {"nl", "Dutch", "Nederlands"},
    {"no", "Norwegian", "Norsk"},
    {"pl", "Polish", "Polski"},
    {"pt", "Portuguese", "Português"},
    {"ro", "Romanian", "Română"},
    {"ru", "Russian", "Русский"},
    {"sk", "Slovak", "Slovenčina"},
    {"sl", "Slovenian", "Slovenščina"},
    {"sr", "Serbian", "Српски"},
    {"sv", "Swedish", "Svenska"},
    {"sw", "Swahili", "Kiswahili"},
    {"ta", "Tamil", "தமிழ்"},
    {"te", "Telugu", "తెలుగు"},
    {"th", "Thai", "ไทย"},
    {"tl", "Tagalog", "Tagalog"},
    {"tr", "Turkish", "Türkçe"},
    {"uk", "Ukrainian", "Українська"},
    {"ur", "Urdu", "اردو"},
    {"vi", "Vietnamese", "Tiếng Việt"},
    {"zh", "Chinese", "中文"},
}};

// Matched against the already lower-cased primary subtag, so a system tag "nb-NO" becomes "no" and
// "iw" becomes "he" before the language lookup.
const std::array<std::pair<std::string_view, std::string_view>, 4> LANGUAGE_CODE_ALIASES = {{
    {"nb", "no"},
    {"fil", "tl"},
    {"iw", "he"},
    {"in", "id"},
}};

// Keys are upper case; callers upper-case the region before lookup, so a region given as "mx"
// still maps to "es". A region absent here, such as "GB", yields no language.
const std::array<std::pair<std::string_view, std::string_view>, 84> REGION_DEFAULT_LANGUAGE = {{
    {"ES", "es"}, {"MX", "es"}, {"AR", "es"}, {"CO", "es"}, {"CL", "es"}, {"PE", "es"}, {"VE", "es"},
    {"EC", "es"}, {"GT", "es"}, {"CU", "es"}, {"BO", "es"}, {"DO", "es"}, {"HN", "es"}, {"PY", "es"},
    {"SV", "es"}, {"NI", "es"}, {"CR", "es"}, {"PA", "es"}, {"UY", "es"},
    {"SA", "ar"}, {"EG", "ar"}, {"AE", "ar"}, {"IQ", "ar"}, {"JO", "ar"}, {"KW", "ar"}, {"MA", "ar"},
    {"DZ", "ar"}, {"TN", "ar"}, {"LY", "ar"}, {"SY", "ar"}, {"YE", "ar"}, {"OM", "ar"}, {"QA", "ar"},
    {"BH", "ar"}, {"SD", "ar"}, {"LB", "ar"},
    {"DE", "de"}, {"AT", "de"}, {"LI", "de"},
    {"CN", "zh"}, {"TW", "zh"},
    {"BR", "pt"}, {"PT", "pt"},
    {"RO", "ro"}, {"MD", "ro"},
    {"UA", "uk"}, {"FR", "fr"}, {"IT", "it"}, {"PL", "pl"}, {"JP", "ja"}, {"KR", "ko"}, {"RU", "ru"},
    {"TR", "tr"}, {"NL", "nl"}, {"CZ", "cs"}, {"SK", "sk"}, {"HU", "hu"}, {"GR", "el"}, {"BG", "bg"},
    {"HR", "hr"}, {"RS", "sr"}, {"SI", "sl"}, {"FI", "fi"}, {"SE", "sv"}, {"NO", "no"}, {"DK", "da"},
    {"IS", "is"}, {"EE", "et"}, {"LV", "lv"}, {"LT", "lt"}, {"IL", "he"}, {"IR", "fa"}, {"TH", "th"},
    {"VN", "vi"}, {"ID", "id"}, {"NP", "ne"}, {"BD", "bn"}, {"GE", "ka"}, {"AM", "hy"}, {"AZ", "az"},
    {"KZ", "kk"}, {"TZ", "sw"}, {"MK", "mk"}, {"BA", "bs"},
}};

namespace {

// Linear scan returning the first matching value; the tables are small and unsorted, so no binary
// search is possible here.
template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                       std::string_view key) {
    for (const auto& [k, v] : table)
        if (k == key) return v;
    return std::nullopt;
}

// The cast to unsigned char keeps std::isspace defined for bytes above 0x7F, which occur in UTF-8
// text.
bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Treats '_' and '-' alike, so "pt_BR" and "pt-BR" both give ["pt", "BR"]. The result always has
// at least one element: an empty text gives [""], and a doubled dash yields an empty subtag
// between the two dashes.
std::vector<std::string> split_subtags(std::string text) {
    std::replace(text.begin(), text.end(), '_', '-');
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto dash = text.find('-', start);
        parts.push_back(text.substr(start, dash - start));
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    return parts;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

// Exact, case-sensitive match: "EN" is not found, because callers normalise codes to lower case
// first.
const Language* find_language(std::string_view code) {
    auto it = std::lower_bound(LANGUAGES.begin(), LANGUAGES.end(), code,
                               [](const Language& l, std::string_view c) { return l.code < c; });
    return it != LANGUAGES.end() && it->code == code ? &*it : nullptr;
}

bool is_language(std::string_view code) { return find_language(code) != nullptr; }

// Example: "  zh-Hans-CN " is trimmed and lower-cased to "zh-hans-cn", giving primary "zh", which
// is supported. "yue-HK" and "zh-yue" give none; "nb" is aliased to "no"; an unknown primary such
// as "xx" gives none.
std::optional<std::string> _normalize_os_tag(std::string_view tag) {
    std::string text(trim(tag));
    if (text.empty()) return std::nullopt;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto parts = split_subtags(std::move(text));
    std::string primary = parts.front();
    // Cantonese is a language of its own for the service, never a kind of Chinese.
    if (primary == "yue") return std::nullopt;
    if (primary == "zh" && std::find(parts.begin(), parts.end(), "yue") != parts.end()) return std::nullopt;
    if (auto alias = lookup(LANGUAGE_CODE_ALIASES, primary)) primary = std::string(*alias);
    if (!is_language(primary)) return std::nullopt;
    return primary;
}

// Subtags are not lower-cased here and the first one is skipped, so "zh-Hans-CN" passes over the
// four-letter "Hans" and returns "CN", while a numeric region such as "419" never matches.
std::optional<std::string> _region_suffix(std::string_view tag) {
    auto parts = split_subtags(std::string(tag));
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const auto& p = parts[i];
        if (p.size() == 2 && std::isalpha(static_cast<unsigned char>(p[0])) &&
            std::isalpha(static_cast<unsigned char>(p[1])))
            return upper(p);
    }
    return std::nullopt;
}

std::string _resolve_default_language(const std::vector<std::string>& preferred,
                                      const std::optional<std::string>& region) {
    // English is skipped rather than returned, so preferred ["en-US", "fr-FR"] gives "fr": an
    // English-first system still picks up a second language the user listed.
    for (const auto& tag : preferred) {
        auto code = _normalize_os_tag(tag);
        if (code && *code != "en") return *code;
    }
    std::optional<std::string> bias;
    // A non-empty system region takes precedence even when the table lacks it. Region "GB" with
    // preferred ["en-MX"] gives "en", but with no system region the suffix "MX" of the first tag
    // gives "es".
    if (region && !region->empty()) bias = region;
    else if (!preferred.empty()) bias = _region_suffix(preferred.front());
    if (bias) {
        if (auto code = lookup(REGION_DEFAULT_LANGUAGE, upper(*bias))) return std::string(*code);
    }
    return "en";
}

std::string resolve_default_language() noexcept {
    try {
        auto preferred = platform::locale::preferred_languages();
        std::optional<std::string> region;
        // A failing region read is swallowed on its own, so the preferred languages still count;
        // any other failure falls back to "en" below.
        try {
            auto code = platform::locale::region_code();
            if (!code.empty()) region = std::move(code);
        } catch (...) {
        }
        return _resolve_default_language(preferred, region);
    } catch (...) {
        return "en";
    }
}

}  // namespace murvex::data::languages
