/*
 * Routes URLs by host to registered callbacks and queues those whose host has no callback yet.
 * dispatch finds the host with _host_of. Under the single lock it either copies that host's
 * callback or appends the URL to the pending queue. register_ stores a callback and takes the
 * queued URLs for its host out in arrival order. Every callback runs outside the lock through
 * safe_dispatch, which parses the query and logs any exception. split, decode and valid_utf8 do
 * the parsing that _host_of, _parse_query_ordered and _redact_url share.
 */
#include "daemon/url_handler.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/log.hpp"

namespace murvex::daemon::url_handler {
namespace {

namespace plog = platform::log;

const plog::Logger& log() {
    // Allocated once and never freed, so it stays usable for the whole life of the process, static
    // teardown included.
    static const auto* l = new plog::Logger(plog::get_logger("murvex.url_handler"));
    return *l;
}

struct State {
    std::mutex lock;  // guards callbacks and pending together
    std::map<std::string, Callback> callbacks;
    std::deque<std::string> pending;
    bool installed = false;
};

State& state() {
    // Never freed, like the logger; one instance is shared by every thread that delivers or
    // registers.
    static auto* s = new State;
    return *s;
}

std::string lower(std::string text) {
    // std::tolower needs a value representable as unsigned char, hence the cast in the lambda.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string quoted(const std::string& host) { return "'" + host + "'"; }

// The parts of a URL that routing and logging need.
struct Parts {
    std::string scheme;
    std::optional<std::string> authority;
    std::string path;
    std::string query;
    bool has_query = false;
};

bool valid_scheme(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
    });
}

Parts split(const std::string& url) {
    Parts parts;
    std::string rest = url;
    if (auto colon = url.find(':'); colon != std::string::npos && valid_scheme(url.substr(0, colon))) {
        parts.scheme = url.substr(0, colon);
        rest = url.substr(colon + 1);
    }
    std::size_t at = 0;
    if (rest.starts_with("//")) {
        const auto end = rest.find_first_of("/?#", 2);
        parts.authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        at = end == std::string::npos ? rest.size() : end;
    }
    std::string tail = rest.substr(at);
    // The fragment is cut before the query is split, so a '?' after '#' never starts a query.
    if (auto hash = tail.find('#'); hash != std::string::npos) tail.resize(hash);
    const auto q = tail.find('?');
    parts.path = tail.substr(0, q);
    if (q != std::string::npos) {
        parts.has_query = true;
        parts.query = tail.substr(q + 1);
    }
    return parts;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes that do not form UTF-8 become U+FFFD, one per offending byte.
std::string valid_utf8(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte sets the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
        // 11110xxx four. Any other lead, a stray continuation byte included, gets length 0 and is
        // rejected.
        int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        // Each following byte must be a continuation byte of the form 10xxxxxx.
        for (int k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
        // Leads 0xC0 and 0xC1 can only encode values below 0x80, so they are refused. Example: C3
        // A9 passes, while C0 80 becomes two replacement characters.
        if (ok && len == 2 && c < 0xC2) ok = false;
        if (ok) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is consumed on failure, so the next byte gets its own chance to start
            // a sequence.
            ++i;
        }
    }
    return out;
}

// '+' becomes a space, and '%' followed by two hex digits becomes one byte; any other '%' is kept
// as it is. Example: "a+b%41%2" gives "a bA%2". Bytes are gathered first and repaired as UTF-8
// afterwards, so "%C3%A9" yields one two-byte character.
std::string decode(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() + 0 && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return valid_utf8(bytes);
}

// The query is parsed again on each call. An exception from the callback is logged with the
// redacted URL and swallowed, so it neither reaches dispatch's caller nor stops a replay loop.
void safe_dispatch(const std::string& host, const std::string& url, const Callback& cb) {
    try {
        cb(url, _parse_query(url));
    } catch (...) {
        log().exception("URL handler for host={} raised on {}", quoted(host), _redact_url(url));
    }
}

}  // namespace

std::string _host_of(const std::string& url) {
    const Parts parts = split(url);
    if (!parts.authority) return "";
    std::string host = *parts.authority;
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    const auto open = host.find('[');
    const auto close = host.find(']');
    if ((open == std::string::npos) != (close == std::string::npos))
        throw std::invalid_argument("Invalid IPv6 URL");
    if (open != std::string::npos) {
        const auto end = host.find(']', open);
        if (end == std::string::npos) throw std::invalid_argument("Invalid IPv6 URL");
        host = host.substr(open + 1, end - open - 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return lower(host);
}

std::vector<std::pair<std::string, std::vector<std::string>>> _parse_query_ordered(const std::string& url) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    const Parts parts = split(url);
    std::size_t start = 0;
    const std::string& query = parts.query;
    // The <= bound lets the piece after a trailing '&' be visited; empty pieces from "&&" or a
    // trailing '&' are skipped. Example: "?a=1&b&a=%41" gives a: ["1", "A"] and b: [""].
    while (parts.has_query && start <= query.size()) {
        const auto amp = query.find('&', start);
        const std::string piece = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            const std::string key = decode(piece.substr(0, eq));
            const std::string value = eq == std::string::npos ? "" : decode(piece.substr(eq + 1));
            // The linear lookup keeps keys in order of first appearance, and a repeated key adds
            // its value to the earlier entry.
            auto it = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return entry.first == key; });
            if (it == out.end()) out.push_back({key, {value}});
            else it->second.push_back(value);
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

Params _parse_query(const std::string& url) {
    Params params;
    // std::map sorts the keys, so the first-appearance order is lost here.
    for (auto& [key, values] : _parse_query_ordered(url)) params[key] = values;
    return params;
}

std::string _redact_url(const std::string& url) {
    const Parts parts = split(url);
    // A URL with no query, or with an empty one, goes to the log unchanged.
    if (parts.query.empty()) return url;
    std::string keys;
    for (const auto& [key, values] : _parse_query_ordered(url)) {
        // A key whose values are all empty has nothing to hide and is left out entirely.
        if (std::none_of(values.begin(), values.end(), [](const std::string& v) { return !v.empty(); })) continue;
        if (!keys.empty()) keys += '&';
        keys += key + "=***";
    }
    // The URL is rebuilt with a lower-cased scheme and "://" and always ends in "?", even when
    // every key was left out.
    return lower(parts.scheme) + "://" + parts.authority.value_or("") + parts.path + "?" + keys;
}

void install() {
    auto& s = state();
    {
        std::lock_guard lock(s.lock);
        // The flag is tested and set under the lock, so among concurrent calls only one goes on to
        // log.
        if (s.installed) return;
        s.installed = true;
    }
    log().info("AE kAEGetURL handler installed");
}

void register_(const std::string& host_in, Callback callback) {
    const std::string host = lower(host_in);
    auto& s = state();
    std::vector<std::string> replay;
    {
        std::lock_guard lock(s.lock);
        // Registering the same host again replaces its earlier callback.
        s.callbacks[host] = callback;
        std::deque<std::string> keep;
        // This host's queued URLs are taken out in arrival order, and the rest keep their order.
        for (auto& url : s.pending) {
            std::string url_host;
            try {
                url_host = _host_of(url);
            } catch (...) {
                continue;  // never queued: dispatch refuses these first
            }
            if (url_host == host) replay.push_back(url);
            else keep.push_back(url);
        }
        s.pending.swap(keep);
    }
    // Replay runs after the lock is released, so a callback may itself call dispatch or register_
    // without deadlocking on the mutex.
    for (const auto& url : replay) safe_dispatch(host, url, callback);
    if (!replay.empty()) log().info("replayed {} queued URL(s) for host={}", replay.size(), quoted(host));
}

void dispatch(const std::string& url) {
    // A malformed authority throws here, before anything is queued. A URL with no authority gets
    // host "" and goes to whatever registered "".
    const std::string host = _host_of(url);
    auto& s = state();
    Callback cb;
    {
        std::lock_guard lock(s.lock);
        auto it = s.callbacks.find(host);
        if (it == s.callbacks.end()) {
            // Example: with 64 URLs queued, the 65th is appended, the size becomes 65 and the
            // oldest is removed, leaving 64.
            s.pending.push_back(url);
            log().info("queued {} (no handler for host={})", _redact_url(url), quoted(host));
            // A flood of URLs for a host that never registers must not grow without end.
            if (s.pending.size() > MAX_PENDING) {
                s.pending.pop_front();
                log().warning("URL queue full; dropped the oldest queued URL");
            }
            return;
        }
        // The callback is copied so it can run after the lock is released, even if register_
        // replaces it in the meantime.
        cb = it->second;
    }
    safe_dispatch(host, url, cb);
}

void handle_get_url(const std::string& url) {
    try {
        // An empty URL is only logged and never routed.
        if (url.empty()) {
            log().warning("AE kAEGetURL fired without a direct object");
            return;
        }
        log().info("AE kAEGetURL: {}", _redact_url(url));
        dispatch(url);
    } catch (...) {
        log().exception("AE kAEGetURL handler crashed");
    }
}

void reset_for_testing() {
    // Clears the callbacks, the queue and the installed flag under the lock, so install logs again
    // on its next call.
    auto& s = state();
    std::lock_guard lock(s.lock);
    s.callbacks.clear();
    s.pending.clear();
    s.installed = false;
}

}  // namespace murvex::daemon::url_handler
