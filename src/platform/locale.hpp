// The user's languages and region from the POSIX locale variables.
#pragma once

#include <string>
#include <vector>

namespace murvex::platform::locale {

// Preferred languages, most preferred first, as "uk-UA" or "en" (LANGUAGE,
// then LC_ALL, LC_MESSAGES, LANG). Empty when only the C locale is set.
std::vector<std::string> preferred_languages();

// The region code ("UA"), or "" when the locale names none.
std::string region_code();

}  // namespace murvex::platform::locale
