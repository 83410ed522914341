// The one client of the Murvex cloud service: the typed error family every
// call raises, the shared keep-alive pool, the request operation with its
// headers and per-phase time-outs, and the four endpoints.
//
// Every call blocks its thread until the answer, a failure or a time-out;
// callers run them off the main thread. The client writes no log records:
// no URL, header (least of all the token) or body ever reaches a log here.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"

namespace murvex::data::murvex_cloud {

inline constexpr const char* ACCESS_DENIED = "access_denied";

// The root of the family; its text is the message shown to the user.
class CloudError : public std::runtime_error {
public:
    explicit CloudError(const std::string& message = "", std::optional<int> status_code = std::nullopt)
        : std::runtime_error(message), user_message(message), status_code(status_code) {}
    std::string user_message;
    std::optional<int> status_code;  // none when no answer came
    // The transport failure behind the error, when there was one.
    std::optional<platform::http::Error> cause;
};

// No bearer, or the service refused the token (401): signing in again cures it.
class CloudAuthError : public CloudError {
public:
    using CloudError::CloudError;
};

// 403: signed in, but the service refuses this account.
class CloudNoAccessError : public CloudError {
public:
    explicit CloudNoAccessError(const std::string& message = "", std::optional<int> status_code = std::nullopt,
                                std::optional<std::string> code = std::nullopt)
        : CloudError(message, status_code), code(std::move(code)) {}
    std::optional<std::string> code;  // "access_denied", "not_on_allowlist" or none
};

// 5xx or a transport failure: retrying may succeed.
class CloudTransientError : public CloudError {
public:
    using CloudError::CloudError;
};

// 429: a retry should wait.
class CloudRateLimitError : public CloudTransientError {
public:
    using CloudTransientError::CloudTransientError;
};

// The answer outlived its read limit; the server may still finish it.
class CloudTimeoutError : public CloudTransientError {
public:
    using CloudTransientError::CloudTransientError;
};

// Any other refusal; the message is the answer's "detail" or "Could not send.".
class CloudClientError : public CloudError {
public:
    using CloudError::CloudError;
};

// The recording file was empty; nothing was sent. A silent skip for callers.
class CloudEmptyAudioError : public CloudClientError {
public:
    using CloudClientError::CloudClientError;
};

// A 2xx answer of the wrong shape. Deliberately outside the family, and its
// message never quotes the body.
class MalformedAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Four limits for one call, each bounding one phase; none bounds the whole call.
struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds read{45'000};
    std::chrono::milliseconds write{45'000};
    // The wait for a pooled connection. The pool never limits how many
    // connections are open at once, so no call waits for one.
    std::chrono::milliseconds pool{45'000};
};

inline constexpr Timeouts _DEFAULT_TIMEOUT{std::chrono::seconds(10), std::chrono::seconds(45),
                                           std::chrono::seconds(45), std::chrono::seconds(45)};
inline constexpr Timeouts _FEEDBACK_TIMEOUT{std::chrono::seconds(10), std::chrono::seconds(15),
                                            std::chrono::seconds(15), std::chrono::seconds(15)};
inline constexpr Timeouts _ME_TIMEOUT{std::chrono::seconds(10), std::chrono::seconds(30),
                                      std::chrono::seconds(30), std::chrono::seconds(30)};
// Kept for callers written against the earlier name.
inline constexpr Timeouts FEEDBACK_TIMEOUTS = _FEEDBACK_TIMEOUT;

inline constexpr double _TRANSCRIBE_TIMEOUT_BASE = 20.0;
inline constexpr double _TRANSCRIBE_TIMEOUT_SLOPE = 0.6;
inline constexpr double _TRANSCRIBE_TIMEOUT_FLOOR = 45.0;
inline constexpr double _TRANSCRIBE_TIMEOUT_CAP = 120.0;

// Answers are small JSON objects; anything larger is refused unread.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1 << 20;
// A transcript or rewritten prompt longer than this (code points) is cut.
inline constexpr std::size_t MAX_TEXT_CHARS = 200'000;

// ---- Results -------------------------------------------------------------------

struct CloudTranscribeResult {
    const std::string text;  // stripped; empty when the answer carried none
};

struct CloudMeResult {
    const bool allowlisted = false;
    const bool access_denied = false;
    const nlohmann::json raw;  // the decoded answer object; {} for a false body
};

// ---- Endpoints -------------------------------------------------------------------

// POST /v1/transcribe: uploads one recording (m4a by its name, else WAV).
// An empty file raises CloudEmptyAudioError before the bearer is looked at;
// a file that cannot be read raises std::system_error and sends nothing.
CloudTranscribeResult transcribe(const std::string& audio_path, const std::string& language,
                                 const std::optional<std::string>& bearer,
                                 const std::optional<std::string>& client_ts = std::nullopt,
                                 std::optional<double> audio_sec = std::nullopt,
                                 const std::optional<std::string>& dictation_id = std::nullopt,
                                 const std::optional<std::string>& postproc_prompt = std::nullopt);

// POST /v1/rewrite-prompt; the rewritten prompt, stripped.
std::string rewrite_prompt(const std::string& text, const std::optional<std::string>& bearer);

// POST /v1/feedback; the answer's "id", or "" when it has none. Reads the
// answer leniently: only the send itself can fail.
std::string send_feedback(const std::string& text, const std::optional<std::string>& bearer,
                          const std::string& app_version, const std::string& platform = "desktop");

// GET /v1/me; `launch` marks the two refreshes that are an application launch.
CloudMeResult fetch_me(const std::optional<std::string>& bearer, bool launch = false);

// ---- Core (the endpoints' building blocks) ----------------------------------------

// The base URL: the `murvex_api_url` setting when it is https, else the
// default; every trailing "/" removed. Read afresh on every call.
std::string _api_url();
// The application version, "-dev" appended in development builds.
std::string _client_version();
// Authorization, version, channel and (only when `launch`) the launch mark.
// Throws CloudAuthError "Not signed in." for a missing or empty bearer.
platform::http::Headers _auth_headers(const std::optional<std::string>& bearer, bool launch = false);

using Form = std::vector<platform::http::Part>;
using Body = std::variant<std::monostate, nlohmann::ordered_json, Form>;

// Sends one call and returns the answer whatever its status. A missing token
// fails before the settings are read or a connection is made. A read time-out
// raises CloudTimeoutError, every other transport failure CloudTransientError.
platform::http::Response request(const std::string& method, const std::string& path,
                                 const std::optional<std::string>& bearer, const Body& body,
                                 const Timeouts& timeout = _DEFAULT_TIMEOUT, bool launch = false);

// `request`, then `_classify_response`: hands back only 2xx answers.
platform::http::Response _request(const std::string& method, const std::string& path,
                                  const std::optional<std::string>& bearer,
                                  const Timeouts& timeout = _DEFAULT_TIMEOUT, bool launch = false,
                                  const Body& body = {});

// Throws the family's error for an answer outside 200 to 299.
void _classify_response(const platform::http::Response& response);

// Local wall time with its UTC offset: 2026-03-14T09:26:53.589793+01:00.
std::string _client_ts();
std::string _format_client_ts(std::chrono::system_clock::time_point when);

// The read limit grows with the recording: 20 s + 0.6 s per second, 45..120 s.
Timeouts _transcribe_timeout(std::optional<double> audio_sec);

// The truth value of a JSON value (absent, null, false, 0, "", [], {} are false).
bool _truthy(const nlohmann::json& value);

// The shared client of the process; created on first use.
std::shared_ptr<platform::http::Client> _get_client();
// Drops the kept-alive connections (before a test server goes away); calls
// in flight finish on the old pool.
void close_connections();

}  // namespace murvex::data::murvex_cloud
