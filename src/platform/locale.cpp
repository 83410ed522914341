/*
 * Derives language tags and a region code from the POSIX locale environment variables.
 * tag_from_posix strips the encoding and modifier and turns '_' into '-'; preferred_languages
 * reads LANGUAGE and then the first set one of LC_ALL, LC_MESSAGES and LANG, while region_code
 * reads LC_ALL, LC_CTYPE and LANG.
 */
#include "platform/locale.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace murvex::platform::locale {
namespace {

// "uk_UA.UTF-8@euro" -> "uk-UA"; "C" and "POSIX" -> "".
std::string tag_from_posix(std::string_view value) {
    auto cut = value.find_first_of(".@");
    std::string_view base = value.substr(0, cut);
    // The C and POSIX locales name no language, so they give an empty tag, which callers skip.
    if (base.empty() || base == "C" || base == "POSIX") return {};
    std::string tag(base);
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

// An unset variable and an empty one are treated alike.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string primary_locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* v = env(name)) return tag_from_posix(v);
    return {};
}

}  // namespace

std::vector<std::string> preferred_languages() {
    std::vector<std::string> out;
    auto add = [&](std::string tag) {
        // Empty tags and repeats are skipped, so LANGUAGE=uk_UA:en with LANG=uk_UA.UTF-8 gives
        // ["uk-UA", "en"].
        if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
    };
    if (const char* list = env("LANGUAGE")) {
        std::string_view rest(list);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            add(tag_from_posix(rest.substr(0, colon)));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    add(primary_locale());
    return out;
}

std::string region_code() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = env(name);
        if (!v) continue;
        std::string tag = tag_from_posix(v);
        auto dash = tag.find('-');
        // The first set variable decides even when it names no region: LC_ALL=en with LANG=uk_UA
        // gives "", while pt_BR.UTF-8 gives "BR".
        return dash == std::string::npos ? std::string() : tag.substr(dash + 1);
    }
    return {};
}

}  // namespace murvex::platform::locale
