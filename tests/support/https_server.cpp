#include "https_server.hpp"

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace murvex::testkit {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr make_key() { return KeyPtr(EVP_EC_gen("P-256"), &EVP_PKEY_free); }

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Both issuer and subject are set so extensions such as the "hash" subject key identifier are
    // computed against the right certificates.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("test CA: bad extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext keeps its own copy, so the extension is freed here.
    X509_EXTENSION_free(ext);
}

CertPtr make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    CertPtr cert(X509_new(), &X509_free);
    // A version field of 2 means X.509 v3, which the extensions below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour in the past, so small clock differences do not reject it, until seven
    // days ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // With no issuer the certificate names and signs itself, which makes the authority
    // self-signed. The leaf is signed with the authority's key.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    }
    if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) throw std::runtime_error("test CA: sign failed");
    return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("test CA: cannot write " + path.string());
    if (cert) PEM_write_X509(f, cert);
    // Either part may be null. The certificate files carry only a certificate, and the key file
    // carries only an unencrypted key.
    if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

TestAuthority make_authority() {
    TestAuthority a;
    std::string tmpl = (std::filesystem::temp_directory_path() / "murvex-ca-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, giving the process a folder of its own.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    a.dir = tmpl;
    a.ca_cert = a.dir / "ca.pem";
    a.server_cert = a.dir / "server.pem";
    a.server_key = a.dir / "server-key.pem";
    auto ca_key = make_key();
    auto ca = make_cert(ca_key.get(), "Murvex Test Authority", nullptr, nullptr, 1, true);
    auto key = make_key();
    auto leaf = make_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
    write_pem(a.ca_cert, ca.get(), nullptr);
    write_pem(a.server_cert, leaf.get(), nullptr);
    write_pem(a.server_key, nullptr, key.get());
    // Removes the whole folder when the process exits.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(TestAuthority::get().dir, ec);
    });
    return a;
}

}  // namespace

const TestAuthority& TestAuthority::get() {
    // A function-local static: built on the first call and shared by every later server.
    static const TestAuthority authority = make_authority();
    return authority;
}

void trust_test_authority() { ::setenv("MURVEX_TEST_CA_FILE", TestAuthority::get().ca_cert.c_str(), 1); }

std::string RecordedRequest::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

std::string RecordedRequest::param(const std::string& name) const {
    auto it = params.find(name);
    // An absent parameter also reads as empty.
    return it == params.end() ? std::string() : it->second;
}

HttpsServer::HttpsServer() {
    const auto& ca = TestAuthority::get();
    trust_test_authority();
    server_ = std::make_unique<httplib::SSLServer>(ca.server_cert.c_str(), ca.server_key.c_str());
    if (!server_->is_valid()) throw std::runtime_error("test HTTPS server: bad certificate");
    // Every method registered below and every path, through the .* pattern, reaches dispatch, so
    // requests without a route are still recorded.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    server_->Patch(".*", handler);
    // Binds a free port on loopback only; port_ is what base_url reports.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test HTTPS server: bind failed");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to ten seconds so the server is normally listening before the
    // constructor returns. Past the deadline it returns anyway.
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
    // stop makes listen_after_bind return, so the thread can then be joined.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

void HttpsServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    // Registering the same method and path again replaces the earlier handler.
    routes_[{method, path}] = std::move(handler);
}

void HttpsServer::answer(const std::string& method, const std::string& path, int status, std::string body,
                         std::string content_type) {
    // Status, body and content type are captured by value, so the handler does not depend on the
    // caller's strings.
    on(method, path, [status, body = std::move(body), content_type = std::move(content_type)](
                         const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, content_type);
    });
}

void HttpsServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.body = req.body;
    for (auto& [k, v] : req.params) rec.params.emplace(k, v);
    for (auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    // Multipart parts are keyed by field name; a repeated name keeps the last part.
    for (auto& [k, f] : req.files) rec.parts[k] = RecordedPart{f.filename, f.content_type, f.content};
    Handler handler;
    {
        std::lock_guard lock(mu_);
        // Recorded before the handler runs, so wait_for_requests sees the request even while a
        // handler is held, for example on a Gate.
        requests_.push_back(std::move(rec));
        auto it = routes_.find({req.method, req.path});
        // Copied out and called only after the lock is released, so a handler that blocks does not
        // stop other requests from being recorded or routes from being added.
        if (it != routes_.end()) handler = it->second;
    }
    cv_.notify_all();
    if (handler) handler(req, res);
    else res.status = 404;
    // Taken once more after the handler: the answer reaches the test through
    // sockets, which order nothing for the thread sanitizer, so this is what
    // orders the handler's use of its captures before the test's next call here.
    std::lock_guard done(mu_);
}

std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::size_t HttpsServer::request_count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
}

bool HttpsServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Counts every request since construction or the last clear_requests. With one earlier
    // request, waiting for 2 returns as soon as one more arrives.
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpsServer::clear_requests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

}  // namespace murvex::testkit
