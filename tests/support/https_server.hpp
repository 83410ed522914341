// A per-run test certificate authority and a local HTTPS server on 127.0.0.1
// that records every request and plays scripted answers. It stands in for the
// cloud service, the identity provider, the error-report ingest and the feed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace murvex::testkit {

// Made once per test process; the files live until it exits.
struct TestAuthority {
    std::filesystem::path dir;
    std::filesystem::path ca_cert;      // PEM: trust this
    std::filesystem::path server_cert;  // PEM: 127.0.0.1 and localhost
    std::filesystem::path server_key;
    static const TestAuthority& get();
};

// Points the application's HTTP layer at the test authority (MURVEX_TEST_CA_FILE).
void trust_test_authority();

struct RecordedPart {
    std::string filename;
    std::string content_type;
    std::string content;
};

struct RecordedRequest {
    std::string method;
    std::string path;                                  // without the query
    std::multimap<std::string, std::string> params;    // query (and form fields)
    std::multimap<std::string, std::string> headers;   // as httplib keeps them (case-insensitive lookups via header())
    std::string body;
    std::map<std::string, RecordedPart> parts;         // multipart fields by name
    std::string header(const std::string& name) const;
    std::string param(const std::string& name) const;
};

class HttpsServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    HttpsServer();  // listens on 127.0.0.1 at a free port
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;  // "https://127.0.0.1:<port>"

    // Scripted answers by method and path; the latest registration wins.
    void on(const std::string& method, const std::string& path, Handler handler);
    void answer(const std::string& method, const std::string& path, int status, std::string body,
                std::string content_type = "application/json");

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear_requests();

    httplib::SSLServer& raw() { return *server_; }

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::pair<std::string, std::string>, Handler> routes_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace murvex::testkit
