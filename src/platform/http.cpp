/*
 * Sends HTTP requests through libcurl easy handles that all attach to one share object per Client,
 * so connections, DNS results and TLS sessions carry over between calls. perform runs perform_once
 * and repeats it only after a connect failure, up to connect_retries more times. perform_once
 * fills a Result by wiring three callbacks: on_body copies the body into a size-capped Sink,
 * on_header collects lower-cased headers, and on_progress aborts a transfer whose byte counts stop
 * moving for the read or write limit. After the transfer, curl's code, the connect timings and the
 * callback state are mapped to one Error value.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace murvex::platform::http {
namespace {

// curl_global_init runs once per process, however many Clients are built and from however many
// threads, before any share or easy handle is created.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Write target for on_body: the body string to fill, the byte cap, and a flag that tells
// perform_once the abort came from the cap and not from the network.
struct Sink {
    std::string* body;
    std::size_t limit;
    bool overflow = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // A chunk that would pass the limit is rejected whole, not truncated; with a limit of 100 and
    // 90 bytes stored, a 16-byte chunk sets overflow and the body keeps the 90. Returning less
    // than n makes curl stop the transfer.
    if (sink->body->size() + n > sink->limit) {
        sink->overflow = true;
        return 0;  // aborts the transfer
    }
    sink->body->append(data, n);
    return n;
}

// curl calls this once per header line, including the status line and the blank line that ends
// each block; a line without a colon adds nothing, except that a status line clears earlier
// entries so only the last response's headers remain.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<Headers*>(user);
    std::string_view line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Names are lower-cased so Response::header can match them case-insensitively with a plain
        // comparison.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // The value is trimmed of leading spaces and tabs and trailing CR, LF and spaces, so
        // "Content-Type:  text/html\r\n" becomes ("content-type", "text/html"); a repeated name
        // gets one entry per line.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
        headers->emplace_back(std::move(name), std::string(value));
    } else if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new response (after 100-continue) starts over
    }
    // Returning the full length tells curl the line was consumed; any other value would abort the
    // transfer.
    return size * count;
}

// Per-phase stall watch: the read and write limits bound the wait for the
// next byte, never the whole call, so a slow transfer that keeps moving lives.
struct StallWatch {
    CURL* curl;
    std::chrono::milliseconds read_limit;
    std::chrono::milliseconds write_limit;
    // -1 never equals a real byte count, so the first callback records movement and starts the
    // idle clock.
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
    std::chrono::steady_clock::time_point last_move{};
    // Set only by on_progress when it aborts; perform_once reads it to tell a stall from other
    // failures.
    Error stalled = Error::None;
};

// Called repeatedly by curl during the transfer. While the connect phase is unfinished
// (pretransfer time 0), or the received or sent count changed, it just records the time; otherwise
// it compares the idle time with the chosen limit and a nonzero return makes curl abort.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* watch = static_cast<StallWatch*>(user);
    const auto now = std::chrono::steady_clock::now();
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(watch->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // The connect phase has its own limit.
    if (pretransfer == 0 || dlnow != watch->last_down || ulnow != watch->last_up) {
        watch->last_down = dlnow;
        watch->last_up = ulnow;
        watch->last_move = now;
        return 0;
    }
    // Upload still incomplete means the write limit applies: 4096 of 10000 bytes sent picks
    // write_limit, and once all 10000 are sent the wait for the answer uses read_limit. A GET has
    // both totals 0, so it uses read_limit.
    const bool sending = ulnow < ultotal;
    const auto limit = sending ? watch->write_limit : watch->read_limit;
    // With a read_limit of 30000 ms, a transfer whose counts last changed 30001 ms ago is stopped
    // with ReadTimeout.
    if (now - watch->last_move > limit) {
        watch->stalled = sending ? Error::WriteTimeout : Error::ReadTimeout;
        return 1;  // aborts the transfer
    }
    return 0;
}

// Only these two errors make perform try again; TLS, read, write and size failures come back at
// once.
bool is_connect_failure(Error error) {
    return error == Error::Connect || error == Error::ConnectTimeout;
}

}  // namespace

// Lower-cases the queried name to match the stored names and returns the first match, so for a
// repeated header only the earliest value is seen; nullopt when none matches.
std::optional<std::string> Response::header(std::string_view name) const {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (auto& [k, v] : headers)
        if (k == lower) return v;
    return std::nullopt;
}

// State behind Client: its options, the libcurl share handle, the share's mutexes and a running
// count of newly opened connections.
struct Client::Impl {
    ClientOptions options;
    CURLSH* share = nullptr;
    // One mutex per curl_lock_data value, so different kinds of shared data, such as DNS and
    // connections, can be locked by different threads at the same time.
    std::mutex locks[CURL_LOCK_DATA_LAST];
    // Atomic because concurrent perform calls add to it.
    std::atomic<long> opened{0};

    // Lock callback for the share: the data kind indexes locks, and the access mode is ignored, so
    // shared and exclusive requests both take the mutex exclusively.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

// Registers the lock callbacks with this Impl as their user data before turning on sharing of
// connections, DNS cache and TLS sessions; impl_ is heap-allocated and Client is not copyable, so
// the pointer handed to curl stays valid for the Client's life.
Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->options = std::move(options);
    impl_->share = curl_share_init();
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::~Client() {
    if (impl_->share) curl_share_cleanup(impl_->share);
}

// Sum of CURLINFO_NUM_CONNECTS over every attempt, retries included.
long Client::connections_opened() const { return impl_->opened; }

// One attempt plus at most connect_retries more, each only after a Connect or ConnectTimeout
// result; with connect_retries 2 and three refused connections, three attempts run and the last
// result is returned.
Result Client::perform(const Request& request) {
    Result result = perform_once(request);
    for (int retry = 0; retry < impl_->options.connect_retries && is_connect_failure(result.error); ++retry)
        result = perform_once(request);
    return result;
}

// Each attempt gets a fresh easy handle, so reuse of connections comes only through the share; the
// header list, mime and handle are freed before returning on success and on failure alike.
Result Client::perform_once(const Request& request) {
    Result result;
    CURL* curl = curl_easy_init();
    if (!curl) {
        result.error = Error::Other;
        result.error_text = "curl_easy_init failed";
        return result;
    }
    curl_slist* header_list = nullptr;
    for (auto& [k, v] : request.headers) header_list = curl_slist_append(header_list, (k + ": " + v).c_str());
    // A body larger than 1 KiB would otherwise wait for "100 Continue".
    header_list = curl_slist_append(header_list, "Expect:");

    // The Sink and the StallWatch live in this frame and reach curl by pointer; curl_easy_perform
    // is synchronous, so both outlive every callback.
    Sink sink{&result.response.body, request.max_response_bytes};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Attaching the share lets this new handle reuse pooled connections, cached DNS entries and
    // TLS sessions.
    curl_easy_setopt(curl, CURLOPT_SHARE, impl_->share);
    // NOSIGNAL stops curl from using signals for its timeouts, which matters when several threads
    // perform requests at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Redirects are not followed, so a 3xx comes back as the response; only http and https URLs
    // are accepted.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // An extra CA bundle is set only when the variable is non-empty; peer and host verification
    // stay on either way.
    if (const char* ca = std::getenv("MURVEX_TEST_CA_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, impl_->options.max_connections);
    // keepalive, in seconds, becomes the longest idle age of a connection that may be reused.
    curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(impl_->options.keepalive.count()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, impl_->options.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // A total_timeout of 0 leaves CURLOPT_TIMEOUT_MS unset, so only the connect limit and the
    // stall watch apply.
    if (request.total_timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (impl_->options.http11_only) curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // A write_timeout of 0 falls back to read_timeout.
    StallWatch watch{curl, request.read_timeout,
                     request.write_timeout.count() > 0 ? request.write_timeout : request.read_timeout};
    // curl turns progress callbacks off by default; enabling them is what makes the stall watch
    // run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.response.headers);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

    curl_mime* mime = nullptr;
    // Non-empty parts send multipart/form-data and body is ignored; for any method other than
    // POST, CUSTOMREQUEST replaces the method name, so a PUT can carry the form.
    if (!request.parts.empty()) {
        mime = curl_mime_init(curl);
        for (auto& part : request.parts) {
            curl_mimepart* p = curl_mime_addpart(mime);
            curl_mime_name(p, part.name.c_str());
            curl_mime_data(p, part.data.data(), part.data.size());
            if (part.filename) curl_mime_filename(p, part.filename->c_str());
            if (part.content_type) curl_mime_type(p, part.content_type->c_str());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // Any other method sends body as given with an explicit size, so embedded zero bytes are
        // kept.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    const CURLcode code = curl_easy_perform(curl);
    long new_connections = 0;
    // NUM_CONNECTS counts connections this transfer newly opened, 0 when it reused a pooled one.
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections);
    impl_->opened += new_connections;
    // The status is read even after a failure and stays 0 when no response line arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.response.status);

    // Aborts caused by the callbacks are checked first, because curl reports them as ordinary
    // error codes that would otherwise be mapped to Other.
    if (code != CURLE_OK) {
        result.error_text = curl_easy_strerror(code);
        // connected_at holds the TLS handshake time, or the TCP connect time when no handshake
        // finished; 0 means that stage never completed.
        double connected_at = 0;
        curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME, &connected_at);
        if (connected_at == 0) curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &connected_at);
        const bool is_https = request.url.rfind("https:", 0) == 0;
        // On a curl timeout, https counts as a connect timeout until the TLS handshake is done and
        // http until TCP connects: an https request that connected but timed out mid-handshake
        // gives ConnectTimeout, and one that timed out after the handshake gives ReadTimeout.
        double tls_done = 0;
        curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME, &tls_done);
        if (sink.overflow) result.error = Error::TooLarge;
        else if (watch.stalled != Error::None) {
            result.error = watch.stalled;
            result.error_text = watch.stalled == Error::ReadTimeout ? "Timed out waiting for the answer"
                                                                    : "Timed out sending the request";
        }
        else if (code == CURLE_OPERATION_TIMEDOUT)
            result.error = (is_https ? tls_done == 0 : connected_at == 0) ? Error::ConnectTimeout : Error::ReadTimeout;
        else if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST) result.error = Error::Connect;
        else if (code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
                 code == CURLE_SSL_CACERT_BADFILE)
            result.error = Error::Tls;
        else result.error = Error::Other;
    }
    // Handle-owned resources are released before the handle itself is cleaned up.
    if (mime) curl_mime_free(mime);
    curl_slist_free_all(header_list);
    curl_easy_cleanup(curl);
    return result;
}

// Keeps ASCII letters, digits and -_.~ and writes every other byte as %XX with uppercase hex, so
// "a b/ü" in UTF-8 becomes "a%20b%2F%C3%BC".
std::string url_encode(std::string_view value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else {
            out += '%';
            // High four bits of the byte first, then the low four.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Keeps everything up to and including '?', then each parameter name with its value replaced by
// "***"; a parameter without '=' is kept as written and any fragment is dropped, so
// "h/p?a=1&flag#x" becomes "h/p?a=***&flag".
std::string redact_query(std::string_view url) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, q + 1));
    std::string_view rest = url.substr(q + 1);
    auto hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    bool first = true;
    // The first flag forces one pass for an empty query, so "h/p?" comes back unchanged; the '&'
    // separators are written back between pairs, including empty ones: "a=1&&b=2" gives
    // "a=***&&b=***".
    while (!rest.empty() || first) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        auto eq = pair.find('=');
        out += std::string(pair.substr(0, eq));
        if (eq != std::string_view::npos) out += "=***";
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace murvex::platform::http
