// The dictation languages the transcription service accepts, and the default
// language derived from the system's preferred languages and region.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvex::data::languages {

struct Language {
    std::string_view code;     // ISO 639-1, lower case
    std::string_view english;  // plain English name
    std::string_view endonym;  // native name in its own script
};

// In ascending order of code; the keys are exactly the codes the service accepts.
extern const std::array<Language, 62> LANGUAGES;

// Fallback of readers whose settings mapping holds no "language".
inline constexpr std::string_view DEFAULT_LANGUAGE = "uk";

// System primary subtag -> supported code.
extern const std::array<std::pair<std::string_view, std::string_view>, 4> LANGUAGE_CODE_ALIASES;
// Region (ISO 3166-1 alpha-2, upper case) -> default language code.
extern const std::array<std::pair<std::string_view, std::string_view>, 84> REGION_DEFAULT_LANGUAGE;

// The table row for `code` (exact match), or null.
const Language* find_language(std::string_view code);
bool is_language(std::string_view code);

// One system language tag ("pt_BR", "zh-Hans-CN") -> a supported code, or none.
std::optional<std::string> _normalize_os_tag(std::string_view tag);
// The two-letter region subtag of a tag, upper case, or none.
std::optional<std::string> _region_suffix(std::string_view tag);
// The derivation itself, with no platform access; always a key of LANGUAGES.
std::string _resolve_default_language(const std::vector<std::string>& preferred,
                                      const std::optional<std::string>& region);
// Reads the system's preferred languages and region; "en" when they cannot be read.
std::string resolve_default_language() noexcept;

}  // namespace murvex::data::languages
