/*
 * Talks to the dictation cloud service over HTTPS through one shared HTTP client created on first
 * use. Every call goes through _request. request builds headers from the bearer token, client
 * version and channel, takes the base URL from settings, encodes a JSON or multipart body and maps
 * transport failures to CloudTimeoutError or CloudTransientError. _classify_response then turns
 * each non-2xx status into a typed cloud exception. The endpoint functions only build payloads and
 * read answers, whose text is stripped of control characters and trimmed.
 */
#include "data/murvex_cloud.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "data/config.hpp"
#include "data/text.hpp"
#include "data/version.hpp"
#include "platform/shared_slot.hpp"

namespace murvex::data::murvex_cloud {
namespace {

using Json = nlohmann::json;

platform::SharedSlot<platform::http::Client> _client;
std::mutex _client_lock;  // guards only the creation of _client

std::shared_ptr<platform::http::Client> make_client() {
    platform::http::ClientOptions options;
    options.max_connections = 5;
    options.keepalive = std::chrono::seconds(30);
    options.connect_retries = 1;
    options.http11_only = true;
    return std::make_shared<platform::http::Client>(options);
}

std::optional<Json> json_body(const std::string& body) {
    // Parsing with exceptions disabled yields a discarded value for invalid JSON, turned here into
    // an empty optional, so callers never see a parse exception.
    auto parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Strings come back without quotes; any other value comes back as its JSON text, so 42 gives "42".
std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The member when the body is an object that holds it with a true value.
std::optional<std::string> true_member(const std::optional<Json>& body, const char* key) {
    if (!body || !body->is_object()) return std::nullopt;
    auto it = body->find(key);
    if (it == body->end() || !_truthy(*it)) return std::nullopt;
    return as_text(*it);
}

// Drops control characters other than line breaks and tabs (a pasted
// escape or NUL would reach the focused application as keystrokes), and
// cuts a runaway text at a code-point boundary.
std::string clean_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t chars = 0;
    // Stops once MAX_TEXT_CHARS kept code points are written; dropped controls do not count
    // towards the limit.
    for (std::size_t i = 0; i < utf8.size() && chars < MAX_TEXT_CHARS;) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The sequence length comes from the lead byte (110xxxxx gives 2, 1110xxxx gives 3,
        // 11110xxx gives 4); a stray continuation or invalid byte counts as a one-byte character
        // and is copied as is.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        // Clamping stops a sequence truncated at the end of the input from reading past it.
        len = std::min(len, utf8.size() - i);
        const bool c0 = c < 0x20 && c != '\n' && c != '\r' && c != '\t';
        const bool del = c == 0x7F;
        // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
        const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(utf8[i + 1]) < 0xA0;
        if (!c0 && !del && !c1) {
            out.append(utf8.substr(i, len));
            ++chars;
        }
        i += len;
    }
    return out;
}

// The "text" of a transcribe or rewrite answer.
std::string read_text(const platform::http::Response& response) {
    auto body = json_body(response.body);
    if (!body || !body->is_object()) throw MalformedAnswerError("the answer is not a JSON object");
    auto it = body->find("text");
    // A missing or falsy "text" (null, "", false, 0) is an empty result rather than an error; only
    // a truthy non-string such as 5 is malformed.
    if (it == body->end() || !_truthy(*it)) return "";
    if (!it->is_string()) throw MalformedAnswerError("the answer's \"text\" is not a string");
    return text::trim(clean_text(it->get_ref<const std::string&>()));
}

std::string read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // errno can be 0 after a failed open, so ENOENT stands in to keep the error code non-zero.
    if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot open the recording");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eofbit and failbit but not badbit, so only badbit marks a real read
    // error.
    if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read the recording");
    return bytes;
}

bool ends_with_m4a(std::string path) {
    // Case-insensitive, so "TAKE.M4A" also counts as m4a.
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
    return path.ends_with(".m4a");
}

}  // namespace

bool _truthy(const nlohmann::json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    // Zero, in any numeric type, is false; any other number is true.
    if (value.is_number()) return value.get<double>() != 0.0;
    // nlohmann's empty() is false for every string, so a string is measured itself.
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return true;
}

std::shared_ptr<platform::http::Client> _get_client() {
    // Fast path without the lock; the second check under the lock stops two racing first calls
    // from each building a client.
    if (auto client = _client.load()) return client;
    std::lock_guard lock(_client_lock);
    if (!_client.load()) _client.store(make_client());
    return _client.load();
}

void close_connections() {
    std::lock_guard lock(_client_lock);
    // The next request builds a fresh client through _get_client.
    _client.store(nullptr);
}

std::string _api_url() {
    // Settings are read on every request, so a changed API URL applies to the next call.
    const auto raw = config::load_config();
    std::string base(config::MURVEX_API_URL_DEFAULT);
    if (raw.is_object()) {
        auto it = raw.find("murvex_api_url");
        if (it != raw.end() && it->is_string() && it->get_ref<const std::string&>().starts_with("https://"))
            base = it->get<std::string>();
    }
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string _client_version() {
    std::string v = version::app_version();
    if (config::IS_DEV()) v += "-dev";
    return v;
}

platform::http::Headers _auth_headers(const std::optional<std::string>& bearer, bool launch) {
    // A missing or empty token fails here, before any network traffic.
    if (!bearer || bearer->empty()) throw CloudAuthError("Not signed in.");
    platform::http::Headers headers = {
        {"Authorization", "Bearer " + *bearer},
        {"X-Murvex-Client-Version", _client_version()},
        {"X-Murvex-Client-Channel", version::update_channel()},
    };
    if (launch) headers.emplace_back("X-Murvex-Client-Launch", "1");
    return headers;
}

platform::http::Response request(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& bearer, const Body& body,
                                 const Timeouts& timeout, bool launch) {
    platform::http::Request req;
    req.headers = _auth_headers(bearer, launch);
    req.method = method;
    req.url = _api_url() + path;
    // A JSON body is serialised with its Content-Type, a Form becomes multipart parts, and any
    // other alternative sends no body.
    if (const auto* json = std::get_if<nlohmann::ordered_json>(&body)) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = json->dump();
    } else if (const auto* form = std::get_if<Form>(&body)) {
        req.parts = *form;
    }
    req.connect_timeout = timeout.connect;
    req.read_timeout = timeout.read;
    req.write_timeout = timeout.write;
    req.max_response_bytes = MAX_ANSWER_BYTES;

    auto result = _get_client()->perform(req);
    // Any response, whatever its status, returns here; statuses are judged by _classify_response.
    if (result.ok()) return std::move(result.response);
    using platform::http::Error;
    // Only a read timeout becomes CloudTimeoutError; every other transport failure, including a
    // connect failure, becomes CloudTransientError, and both keep the transport error as their
    // cause.
    if (result.error == Error::ReadTimeout) {
        CloudTimeoutError error(result.error_text.empty() ? "Request timed out." : result.error_text);
        error.cause = result.error;
        throw error;
    }
    CloudTransientError error(result.error_text.empty() ? "Network error." : result.error_text);
    error.cause = result.error;
    throw error;
}

platform::http::Response _request(const std::string& method, const std::string& path,
                                  const std::optional<std::string>& bearer, const Timeouts& timeout, bool launch,
                                  const Body& body) {
    auto response = request(method, path, bearer, body, timeout, launch);
    _classify_response(response);
    return response;
}

// Example: 422 with {"detail":"Too long"} throws CloudClientError("Too long", 422). For 403 the
// code is a truthy "error" member, else any non-null "detail" (even "" or 0). Statuses 500 and
// above are transient. Every other non-2xx status, including 1xx and 3xx, becomes a client error
// whose message is a truthy "detail" or "Could not send.".
void _classify_response(const platform::http::Response& response) {
    const int status = static_cast<int>(response.status);
    if (status >= 200 && status <= 299) return;
    if (status == 401) throw CloudAuthError("Murvex session expired. Sign in again.", status);
    if (status == 403) {
        const auto body = json_body(response.body);
        std::optional<std::string> code = true_member(body, "error");
        if (!code && body && body->is_object()) {
            auto it = body->find("detail");
            if (it != body->end() && !it->is_null()) code = as_text(*it);
        }
        throw CloudNoAccessError("Access blocked", status, code);
    }
    if (status == 429) throw CloudRateLimitError("Too many requests. Try again shortly.", status);
    if (status >= 500) throw CloudTransientError(fmt::format("Murvex server error ({}).", status), status);
    const auto detail = true_member(json_body(response.body), "detail");
    throw CloudClientError(detail.value_or("Could not send."), status);
}

std::string _format_client_ts(std::chrono::system_clock::time_point when) {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    // Splits microseconds into whole seconds and a fraction; a time before the epoch gives a
    // negative remainder that is corrected below.
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    // Example: -1.5 s gives seconds -1 and fraction -500000, corrected to seconds -2 and fraction
    // 500000, so the fraction printed is never negative.
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = stamp;
    // Six digits of fraction only when it is non-zero, so 250 µs prints ".000250" and a whole
    // second prints none.
    if (fraction != 0) out += fmt::format(".{:06d}", fraction);
    // tm_gmtoff is seconds east of UTC: -12600 gives 210 minutes, printed "-03:30"; a zero offset
    // prints "+00:00", never "Z".
    const long offset = local.tm_gmtoff;
    const long magnitude = std::labs(offset) / 60;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return out;
}

std::string _client_ts() { return _format_client_ts(std::chrono::system_clock::now()); }

// The value is BASE + SLOPE × audio_sec, clamped between FLOOR and CAP, and rounded to whole
// milliseconds; an unknown, zero or negative length gets FLOOR. Only the second field varies with
// the recording; the other three are fixed.
Timeouts _transcribe_timeout(std::optional<double> audio_sec) {
    double read = _TRANSCRIBE_TIMEOUT_FLOOR;
    if (audio_sec && *audio_sec > 0)
        read = std::min(_TRANSCRIBE_TIMEOUT_CAP,
                        std::max(_TRANSCRIBE_TIMEOUT_FLOOR,
                                 _TRANSCRIBE_TIMEOUT_BASE + _TRANSCRIBE_TIMEOUT_SLOPE * *audio_sec));
    using std::chrono::milliseconds;
    return Timeouts{std::chrono::seconds(10), milliseconds(static_cast<long long>(std::llround(read * 1000.0))),
                    std::chrono::seconds(30), std::chrono::seconds(5)};
}

CloudTranscribeResult transcribe(const std::string& audio_path, const std::string& language,
                                 const std::optional<std::string>& bearer, const std::optional<std::string>& client_ts,
                                 std::optional<double> audio_sec, const std::optional<std::string>& dictation_id,
                                 const std::optional<std::string>& postproc_prompt) {
    // A caller-supplied non-empty stamp is kept, so the stamp can mark when recording happened
    // rather than when it was sent.
    const std::string ts = client_ts && !client_ts->empty() ? *client_ts : _client_ts();
    std::string bytes = read_file_bytes(audio_path);
    // An empty file fails before any network request, with status 0.
    if (bytes.empty()) throw CloudEmptyAudioError("empty recording on disk", 0);
    const bool m4a = ends_with_m4a(audio_path);

    Form form;
    form.push_back({"language", language, std::nullopt, std::nullopt});
    form.push_back({"client_ts", ts, std::nullopt, std::nullopt});
    if (dictation_id) form.push_back({"dictation_id", *dictation_id, std::nullopt, std::nullopt});
    if (postproc_prompt) form.push_back({"postproc_prompt", *postproc_prompt, std::nullopt, std::nullopt});
    // The service picks its decoder by the file name's extension.
    form.push_back({"audio", std::move(bytes), m4a ? "audio.m4a" : "audio.wav", m4a ? "audio/m4a" : "audio/wav"});

    auto response = _request("POST", "/v1/transcribe", bearer, _transcribe_timeout(audio_sec), false, form);
    return CloudTranscribeResult{read_text(response)};
}

std::string rewrite_prompt(const std::string& text, const std::optional<std::string>& bearer) {
    nlohmann::ordered_json payload = {{"text", text}, {"client_ts", _client_ts()}};
    auto response = _request("POST", "/v1/rewrite-prompt", bearer, _DEFAULT_TIMEOUT, false, payload);
    return read_text(response);
}

std::string send_feedback(const std::string& text, const std::optional<std::string>& bearer,
                          const std::string& app_version, const std::string& platform) {
    nlohmann::ordered_json payload = {{"text", text}, {"app_version", app_version}, {"platform", platform}};
    auto response = _request("POST", "/v1/feedback", bearer, _FEEDBACK_TIMEOUT, false, payload);
    // Missing or falsy "id" gives ""; a numeric id comes back as its JSON text.
    return true_member(json_body(response.body), "id").value_or("");
}

CloudMeResult fetch_me(const std::optional<std::string>& bearer, bool launch) {
    auto response = _request("GET", "/v1/me", bearer, _ME_TIMEOUT, launch);
    auto body = json_body(response.body);
    if (!body) throw MalformedAnswerError("the account answer is not JSON");
    // A falsy body (null, false, 0, "", [] or {}) means neither allowlisted nor denied, with an
    // empty object as the raw answer.
    if (!_truthy(*body)) return CloudMeResult{false, false, Json::object()};
    // Only a truthy body that is not an object, such as [1] or "yes", is malformed.
    if (!body->is_object()) throw MalformedAnswerError("the account answer is not a JSON object");
    auto flag = [&](const char* key) {
        auto it = body->find(key);
        return it != body->end() && _truthy(*it);
    };
    return CloudMeResult{flag("allowlisted"), flag("access_denied"), *body};
}

}  // namespace murvex::data::murvex_cloud
