// The cloud service client: the error family every call raises, a small
// request helper that adds the headers every call carries, and the feedback
// call. The base URL is the `murvex_api_url` setting.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http.hpp"

namespace murvex::data::murvex_cloud {

// The base of every cloud failure; its text is the message shown to the user.
class CloudError : public std::runtime_error {
public:
    explicit CloudError(const std::string& message = "", std::optional<int> status_code = std::nullopt)
        : std::runtime_error(message), user_message(message), status_code(status_code) {}
    std::string user_message;
    std::optional<int> status_code;
};

// No bearer, or the service answered 401.
class CloudAuthError : public CloudError {
public:
    using CloudError::CloudError;
};

// The service answered 403; `code` is the refusal's "error" or "detail".
class CloudNoAccessError : public CloudError {
public:
    explicit CloudNoAccessError(const std::string& message = "", std::optional<int> status_code = std::nullopt,
                                std::string code = "")
        : CloudError(message, status_code), code(std::move(code)) {}
    std::string code;
};

// 5xx or a transport failure: worth trying again later.
class CloudTransientError : public CloudError {
public:
    using CloudError::CloudError;
};

class CloudRateLimitError : public CloudTransientError {
public:
    using CloudTransientError::CloudTransientError;
};

class CloudTimeoutError : public CloudTransientError {
public:
    using CloudTransientError::CloudTransientError;
};

// Any other refusal; the message is the body's "detail" or "Could not send.".
class CloudClientError : public CloudError {
public:
    using CloudError::CloudError;
};

struct Timeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds read{30'000};
};

inline constexpr Timeouts FEEDBACK_TIMEOUTS{std::chrono::seconds(10), std::chrono::seconds(15)};

// The `murvex_api_url` setting without a trailing "/".
std::string api_base_url();

// Authorization, client version ("-dev" on development builds) and channel.
platform::http::Headers common_headers(const std::string& bearer);

// Sends one JSON request to `path` under the base URL and returns the answer
// whatever its status. A transport failure throws CloudTimeoutError (read
// time-out) or CloudTransientError ("Network error.").
platform::http::Response request(const std::string& method, const std::string& path, const std::string& bearer,
                                 const std::optional<nlohmann::ordered_json>& body, Timeouts timeouts);

// Drops the kept-alive connections (after a sign-out, or before a test
// server goes away); calls in flight finish on the old pool.
void close_connections();

// Throws the cloud error for an answer outside 200 to 299.
void raise_for_status(const platform::http::Response& response);

// POST /v1/feedback; returns the answer's "id", or "" when it has none.
std::string send_feedback(const std::string& text, const std::optional<std::string>& bearer,
                          const std::string& app_version, const std::string& platform = "desktop");

// ---- account status -------------------------------------------------------------

// The account's standing: the body's truth values; a body that decodes to a
// false value counts as an empty object.
struct CloudMeResult {
    bool allowlisted = false;
    bool access_denied = false;
    nlohmann::json raw = nlohmann::json::object();
};

// A 2xx answer whose body is not JSON, or JSON other than an object.
class CloudDecodeError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// GET /v1/me; `launch` adds "X-Murvex-Client-Launch: 1". Throws the cloud
// error family (CloudAuthError "Not signed in." for an empty bearer, before
// sending) or CloudDecodeError.
CloudMeResult fetch_me(const std::string& bearer, bool launch = false);

}  // namespace murvex::data::murvex_cloud
