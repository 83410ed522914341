#define PCRE2_CODE_UNIT_WIDTH 8
#include "daemon/log_scrub.hpp"

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <pcre2.h>

namespace murvex::daemon::log_scrub {
namespace {

// Key names that mark a secret value. Beyond the snake_case forms this also
// takes camelCase names (idToken, apiKey, clientSecret: case-sensitive
// capital), the bare "apikey", and a bare "key" before "=" (API keys travel
// as the query value `key=`).
constexpr std::string_view KV_KEY =
    R"((?:refresh_token|id_token|access_token|api_key|apikey|password|secret|[\w.]*_token|[\w.]*_secret|[\w.]*_key)"
    R"(|[\w.]*[\p{Ll}\d](?-i:Token|Secret|Key)|key(?=["']?\s*=)))";
constexpr std::string_view KV_HEAD = R"((?i)(?P<key>\b)";
constexpr std::string_view KV_TAIL = R"(\b["']?\s*[=:]\s*)(?P<q>["']?)(?P<val>[^\s"',}]+)(?P=q))";
constexpr std::string_view BEARER_PATTERN = R"((?i)(?P<key>\bbearer\s+)(?P<val>[A-Za-z0-9._\-]+))";
// Basic credentials: a base64 run that does not read as an English word
// (a digit, "+", "/", "=" or a capital after a small letter somewhere in it).
constexpr std::string_view BASIC_PATTERN =
    R"((?i)(?P<key>\bbasic\s+)(?=[A-Za-z0-9+/]*(?-i:[0-9+/=]|[a-z][A-Z]))(?P<val>[A-Za-z0-9+/]{8,}={0,2}))";
constexpr std::string_view JWT_PATTERN = R"(\beyJ[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]+)";
constexpr std::string_view HOME_PATTERN = R"((?P<base>/(?:Users|home)/)[^/\s"']+)";

// One compiled pattern, shared read-only by every thread.
class Pattern {
public:
    explicit Pattern(std::string_view source) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
        if (!code_) throw std::logic_error("scrub pattern does not compile");
        pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    }
    ~Pattern() { pcre2_code_free(code_); }
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // Replaces every match, left to right without overlap, with what
    // `replacement` makes of (text, ovector).
    std::string replace(std::string_view text,
                        const std::function<std::string(std::string_view, const PCRE2_SIZE*)>& replacement) const {
        // One match block per thread, large enough for every pattern here.
        thread_local std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
            pcre2_match_data_create(16, nullptr), &pcre2_match_data_free);
        std::string out;
        PCRE2_SIZE start = 0;
        bool changed = false;
        while (start <= text.size()) {
            const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0,
                                       data.get(), nullptr);
            if (rc < 0) break;
            const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
            if (ov[1] <= ov[0]) break;  // no pattern here matches empty text
            out.append(text.substr(start, ov[0] - start));
            out += replacement(text, ov);
            start = ov[1];
            changed = true;
        }
        if (!changed) return std::string(text);
        if (start < text.size()) out.append(text.substr(start));
        return out;
    }

    int group(const char* name) const {
        return pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(name));
    }

private:
    pcre2_code* code_ = nullptr;
};

struct Patterns {
    // Built here, not at namespace scope: the first log line may come during
    // another file's static initialisation.
    Pattern kv{std::string(KV_HEAD) + std::string(KV_KEY) + std::string(KV_TAIL)};
    Pattern bearer{BEARER_PATTERN};
    Pattern basic{BASIC_PATTERN};
    Pattern jwt{JWT_PATTERN};
    Pattern home{HOME_PATTERN};
    std::string home_dir = [] {
        const char* home = std::getenv("HOME");
        std::string dir = home ? home : "";
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir.size() > 1 ? dir : std::string();
    }();
};

const Patterns& patterns() {
    static const Patterns* p = new Patterns;  // compiled once, never freed: loggers outlive statics
    return *p;
}

std::string group_text(std::string_view text, const PCRE2_SIZE* ov, int group) {
    if (group <= 0 || ov[2 * group] == PCRE2_UNSET) return {};
    return std::string(text.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]));
}

// The key part as written, then the mask.
std::string keep_key(const Pattern& pattern, std::string_view text) {
    const int key = pattern.group("key");
    return pattern.replace(text, [key](std::string_view t, const PCRE2_SIZE* ov) {
        return group_text(t, ov, key) + std::string(REDACTED);
    });
}

bool is_name_char(char c) { return c != '/' && c != '"' && c != '\'' && !std::isspace(static_cast<unsigned char>(c)); }

std::size_t code_points(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool contains_folded(std::string_view text, std::string_view lower_word) {
    if (text.size() < lower_word.size()) return false;
    for (std::size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
        std::size_t j = 0;
        while (j < lower_word.size() &&
               std::tolower(static_cast<unsigned char>(text[i + j])) == static_cast<unsigned char>(lower_word[j]))
            ++j;
        if (j == lower_word.size()) return true;
    }
    return false;
}

}  // namespace

// Each pass runs only when the text holds what its pattern cannot match
// without: most log lines skip every pass.
std::string scrub(std::string_view text) {
    const Patterns& p = patterns();
    std::string out(text);
    if (out.find_first_of("=:") != std::string::npos) out = keep_key(p.kv, out);
    if (contains_folded(out, "bearer")) out = keep_key(p.bearer, out);
    if (contains_folded(out, "basic")) out = keep_key(p.basic, out);
    if (out.find("eyJ") != std::string::npos)
        out = p.jwt.replace(out, [](std::string_view, const PCRE2_SIZE*) { return std::string(REDACTED); });
    return out;
}

std::string scrub_home_paths(std::string_view text) {
    const Patterns& p = patterns();
    std::string out(text);
    // A home outside /home and /Users (say /srv/alice): mask its last part.
    const std::string& home = p.home_dir;
    if (!home.empty() && !home.starts_with("/home/") && !home.starts_with("/Users/")) {
        const std::string masked = home.substr(0, home.rfind('/') + 1) + "<user>";
        std::string result;
        std::size_t pos = 0;
        for (std::size_t hit; (hit = out.find(home, pos)) != std::string::npos;) {
            const std::size_t end = hit + home.size();
            if (end < out.size() && is_name_char(out[end])) {
                result.append(out, pos, end - pos);
            } else {
                result.append(out, pos, hit - pos);
                result += masked;
            }
            pos = end;
        }
        result.append(out, pos, std::string::npos);
        out = std::move(result);
    }
    if (out.find("/Users/") == std::string::npos && out.find("/home/") == std::string::npos) return out;
    const int base = p.home.group("base");
    return p.home.replace(out, [base](std::string_view t, const PCRE2_SIZE* ov) {
        return group_text(t, ov, base) + "<user>";
    });
}

std::string scrub_transcript(std::string_view text) {
    return std::string(REDACTED) + " (transcript, " + std::to_string(code_points(text)) + " chars)";
}

nlohmann::ordered_json scrub_json(const nlohmann::ordered_json& value) {
    return value.is_string() ? nlohmann::ordered_json(scrub(value.get_ref<const std::string&>())) : value;
}

nlohmann::ordered_json scrub_home_paths_json(const nlohmann::ordered_json& value) {
    return value.is_string() ? nlohmann::ordered_json(scrub_home_paths(value.get_ref<const std::string&>())) : value;
}

nlohmann::ordered_json scrub_transcript_json(const nlohmann::ordered_json& value) {
    return value.is_string() ? nlohmann::ordered_json(scrub_transcript(value.get_ref<const std::string&>())) : value;
}

bool RecordScrubFilter::filter(platform::log::Record& record) const {
    const std::string cleaned = scrub(record.message);
    if (cleaned != record.message) {
        // The template becomes the scrubbed text so the secret cannot come
        // back when a handler renders the record again; braces are doubled
        // because the text is now a template.
        std::string as_template;
        for (char c : cleaned) {
            as_template += c;
            if (c == '{' || c == '}') as_template += c;
        }
        record.template_text = std::move(as_template);
        record.args.clear();
        record.message = cleaned;
    }
    if (record.exc_type) {
        record.exc_type = scrub(*record.exc_type);
        if (record.exc_text) record.exc_text = scrub(*record.exc_text);
    }
    return true;
}

void install() { platform::log::add_filter(RecordScrubFilter{}); }

}  // namespace murvex::daemon::log_scrub
