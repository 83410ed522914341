// A small HTTP client over libcurl, shared by every part that talks to a
// server. HTTPS certificates are always verified; tests may add a trusted
// authority through MURVEX_TEST_CA_FILE.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace murvex::platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Part {
    std::string name;
    std::string data;
    std::optional<std::string> filename;      // set for a file part
    std::optional<std::string> content_type;
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;               // ignored when `parts` is not empty
    std::vector<Part> parts;        // multipart/form-data
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds read_timeout{30'000};    // longest time without a byte received
    std::chrono::milliseconds write_timeout{0};        // longest time without a byte sent; 0: read_timeout
    std::chrono::milliseconds total_timeout{0};        // 0: no overall limit
    std::size_t max_response_bytes = 8 << 20;
};

struct Response {
    long status = 0;
    Headers headers;                // names lower-cased
    std::string body;
    std::optional<std::string> header(std::string_view name) const;
};

enum class Error { None, Connect, ConnectTimeout, ReadTimeout, WriteTimeout, TooLarge, Tls, Other };

struct Result {
    Error error = Error::None;
    std::string error_text;         // curl's description; never holds the body
    Response response;
    bool ok() const { return error == Error::None; }
};

struct ClientOptions {
    long max_connections = 5;                    // kept-alive connections in the pool
    std::chrono::seconds keepalive{30};          // an idle connection older than this is not reused
    std::string user_agent = "murvex";
    // A connection that cannot be made (refused, unreachable, connect or TLS
    // handshake time-out) is tried this many more times at once; nothing had
    // been sent, so no request goes out twice.
    int connect_retries = 0;
    bool http11_only = false;
};

// A pool of keep-alive connections shared by every request made through it.
// Safe to use from several threads at once.
class Client {
public:
    explicit Client(ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Result perform(const Request& request);
    // How many new connections this client opened (for keep-alive checks).
    // An attempt that never connected does not count.
    long connections_opened() const;

private:
    Result perform_once(const Request& request);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percent-encodes a query or form value.
std::string url_encode(std::string_view value);

// "https://h/p?a=1&b=2" -> "https://h/p?a=***&b=***", for logging.
std::string redact_query(std::string_view url);

}  // namespace murvex::platform::http
