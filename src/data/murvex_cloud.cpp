#include "data/murvex_cloud.hpp"

#include <memory>
#include <mutex>

#include "data/config.hpp"
#include "data/version.hpp"

namespace murvex::data::murvex_cloud {
namespace {

// One keep-alive pool for every cloud call.
struct SharedClient {
    std::mutex mu;
    std::shared_ptr<platform::http::Client> client = std::make_shared<platform::http::Client>();
};

SharedClient& shared_client() {
    static auto* shared = new SharedClient;
    return *shared;
}

std::shared_ptr<platform::http::Client> client() {
    auto& shared = shared_client();
    std::lock_guard lock(shared.mu);
    return shared.client;
}

std::optional<nlohmann::json> json_body(const std::string& body) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

bool truthy(const nlohmann::json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

std::string as_text(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The body's member as text, or "" when the body is no object or lacks it.
std::string member_text(const std::optional<nlohmann::json>& body, const char* key) {
    if (!body || !body->is_object()) return "";
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) return "";
    return as_text(*it);
}

}  // namespace

std::string api_base_url() {
    std::string base = config::load_settings().murvex_api_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

platform::http::Headers common_headers(const std::string& bearer) {
    std::string client_version = version::app_version();
    if (config::IS_DEV()) client_version += "-dev";
    return {
        {"Authorization", "Bearer " + bearer},
        {"X-Murvex-Client-Version", client_version},
        {"X-Murvex-Client-Channel", version::update_channel()},
    };
}

platform::http::Response request(const std::string& method, const std::string& path, const std::string& bearer,
                                 const std::optional<nlohmann::ordered_json>& body, Timeouts timeouts) {
    platform::http::Request req;
    req.method = method;
    req.url = api_base_url() + path;
    req.headers = common_headers(bearer);
    if (body) {
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = body->dump();
    }
    req.connect_timeout = timeouts.connect;
    req.read_timeout = timeouts.read;
    auto result = client()->perform(req);
    if (result.error == platform::http::Error::ReadTimeout) throw CloudTimeoutError("Request timed out.");
    if (!result.ok()) throw CloudTransientError("Network error.");
    return std::move(result.response);
}

void close_connections() {
    auto& shared = shared_client();
    std::lock_guard lock(shared.mu);
    shared.client = std::make_shared<platform::http::Client>();
}

void raise_for_status(const platform::http::Response& response) {
    const int status = static_cast<int>(response.status);
    if (status >= 200 && status < 300) return;
    if (status == 401) throw CloudAuthError("Murvex session expired. Sign in again.", status);
    const auto body = json_body(response.body);
    if (status == 403) {
        std::string code = member_text(body, "error");
        if (code.empty()) code = member_text(body, "detail");
        throw CloudNoAccessError("Access blocked", status, code);
    }
    if (status == 429) throw CloudRateLimitError("Too many requests. Try again shortly.", status);
    if (status >= 500) throw CloudTransientError("Murvex server error (" + std::to_string(status) + ").", status);
    std::optional<std::string> detail;
    if (body && body->is_object())
        if (auto it = body->find("detail"); it != body->end() && !it->is_null()) detail = as_text(*it);
    throw CloudClientError(detail.value_or("Could not send."), status);
}

std::string send_feedback(const std::string& text, const std::optional<std::string>& bearer,
                          const std::string& app_version, const std::string& platform) {
    if (!bearer || bearer->empty()) throw CloudAuthError("Not signed in.");
    nlohmann::ordered_json payload = {{"text", text}, {"app_version", app_version}, {"platform", platform}};
    auto response = request("POST", "/v1/feedback", *bearer, payload, FEEDBACK_TIMEOUTS);
    raise_for_status(response);
    auto body = json_body(response.body);
    if (!body || !body->is_object()) return "";
    auto id = body->find("id");
    if (id == body->end() || !truthy(*id)) return "";
    return as_text(*id);
}

// ---- account status -------------------------------------------------------------

CloudMeResult fetch_me(const std::string& bearer, bool launch) {
    if (bearer.empty()) throw CloudAuthError("Not signed in.");
    platform::http::Request req;
    req.method = "GET";
    req.url = api_base_url() + "/v1/me";
    req.headers = common_headers(bearer);
    if (launch) req.headers.emplace_back("X-Murvex-Client-Launch", "1");
    req.connect_timeout = std::chrono::seconds(10);
    req.read_timeout = std::chrono::seconds(30);
    auto result = client()->perform(req);
    if (result.error == platform::http::Error::ReadTimeout) throw CloudTimeoutError("Request timed out.");
    if (!result.ok()) throw CloudTransientError("Network error.");
    raise_for_status(result.response);
    auto body = nlohmann::json::parse(result.response.body, nullptr, false);
    if (body.is_discarded()) throw CloudDecodeError("account status is not JSON");
    if (!truthy(body)) body = nlohmann::json::object();
    if (!body.is_object()) throw CloudDecodeError("account status is not an object");
    CloudMeResult me;
    if (auto it = body.find("allowlisted"); it != body.end()) me.allowlisted = truthy(*it);
    if (auto it = body.find("access_denied"); it != body.end()) me.access_denied = truthy(*it);
    me.raw = std::move(body);
    return me;
}

}  // namespace murvex::data::murvex_cloud
