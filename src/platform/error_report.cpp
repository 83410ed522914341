/*
 * Sends error events to the report service in the background and turns log records into
 * breadcrumbs and events. capture_event fills in defaults and applies the current scope on the
 * caller's thread, then queues the event under the shared mutex. One sending thread (Shared::run)
 * pops each event, runs before_send, wraps it in an envelope and posts it, counting it as sent or
 * dropped. All mutable state lives in Shared, which both the Client and the thread's closure hold,
 * so the thread can outlive a Client that detaches it. A 429 answer sets blocked_until, and both
 * send_one and capture_event drop events until it passes.
 */
#include "platform/error_report.hpp"

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/thread.hpp"

namespace murvex::platform::error_report {
namespace {

constexpr std::string_view kClientName = "murvex-desktop/1.0";

// A depth rather than a flag, so a hook that triggers another hook stays marked until the
// outermost guard ends.
thread_local int t_hook_depth = 0;

// Marks the calling thread as running a hook for as long as it lives.
struct HookGuard {
    HookGuard() { ++t_hook_depth; }
    ~HookGuard() { --t_hook_depth; }
};

// Wall-clock seconds with a fractional part, for event and breadcrumb timestamps; back-off uses
// steady_clock instead.
double epoch_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// UTC with whole seconds, e.g. "2024-01-02T03:04:05Z"; the 20 characters fit the 32-byte buffer.
std::string iso_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// An empty string counts as not numeric, so a DSN whose project id is missing fails.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Seconds to stay quiet after a 429: Retry-After, else the first figure of
// the service's own rate-limit header, else a minute.
std::chrono::seconds backoff_for(const http::Response& response) {
    // Only the leading digits are read: "120" gives 120 s, and a rate-limit value "60:error:org"
    // gives 60 s. A date-form Retry-After starts with a letter, so it falls through to the next
    // header.
    for (const char* name : {"retry-after", "x-sentry-rate-limits"}) {
        auto value = response.header(name);
        if (!value) continue;
        std::size_t i = 0;
        while (i < value->size() && std::isdigit(static_cast<unsigned char>((*value)[i]))) ++i;
        // Capping at nine digits keeps stol from overflowing; longer figures fall through to the
        // next header or the one-minute default.
        if (i > 0 && i < 10) return std::chrono::seconds(std::stol(value->substr(0, i)));
    }
    return std::chrono::seconds(60);
}

// What the client keeps per thread while an isolated scope is open.
thread_local std::vector<std::pair<const void*, Scope*>> t_isolated;

}  // namespace

bool in_hook() { return t_hook_depth > 0; }

// The per-thread generator is seeded with two random_device draws so that all 64 bits of state
// vary.
std::string new_event_id() {
    static thread_local std::mt19937_64 rng{std::random_device{}() ^
                                            (static_cast<std::uint64_t>(std::random_device{}()) << 32)};
    std::uint64_t hi = rng(), lo = rng();
    // Clears bits 12–15 of the high half and sets them to 4, the version digit at hex position 12
    // of the 32.
    hi = (hi & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
    // Forces the top two bits of the low half to binary 10, the UUID variant.
    lo = (lo & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant
    return fmt::format("{:016x}{:016x}", hi, lo);
}

std::optional<Dsn> parse_dsn(std::string_view text) {
    Dsn dsn;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
    std::string_view rest = text.substr(scheme_end + 3);
    const auto at = rest.find('@');
    const auto first_slash = rest.find('/');
    // The '@' must come before any '/', so an '@' inside the path is never taken as the key
    // separator.
    if (at == std::string_view::npos || (first_slash != std::string_view::npos && at > first_slash)) return std::nullopt;
    std::string_view user = rest.substr(0, at);
    if (auto colon = user.find(':'); colon != std::string_view::npos) user = user.substr(0, colon);  // legacy secret part
    if (user.empty()) return std::nullopt;
    dsn.public_key = std::string(user);
    rest = rest.substr(at + 1);
    const auto slash = rest.find('/');
    // A slash at position 0 would mean an empty host.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    dsn.host = std::string(rest.substr(0, slash));
    std::string_view path = rest.substr(slash);  // "/…/<id>"
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto last = path.rfind('/');
    dsn.project_id = std::string(path.substr(last + 1));
    dsn.path = std::string(path.substr(0, last));
    if (!all_digits(dsn.project_id)) return std::nullopt;
    // Whitespace, '?' or '#' in the host would break the envelope URL built from it.
    if (dsn.host.find_first_of(" \t\r\n?#") != std::string::npos) return std::nullopt;
    return dsn;
}

std::string Dsn::envelope_url() const {
    return fmt::format("{}://{}{}/api/{}/envelope/", scheme, host, path, project_id);
}

std::string Dsn::auth_header(std::string_view client_name) const {
    return fmt::format("Sentry sentry_version=7, sentry_client={}, sentry_key={}", client_name, public_key);
}

// CRITICAL maps to "fatal"; NOTSET and any value not listed fall back to "info".
std::string level_for(log::Level level) {
    switch (level) {
        case log::Level::DEBUG: return "debug";
        case log::Level::INFO: return "info";
        case log::Level::WARNING: return "warning";
        case log::Level::ERROR: return "error";
        case log::Level::CRITICAL: return "fatal";
        case log::Level::NOTSET: break;
    }
    return "info";
}

// The event's own user and breadcrumbs take precedence, while scope tags overwrite event tags.
// Breadcrumbs are copied as they stand at this call.
void Scope::apply(Json& event) const {
    if (!user.is_null() && !event.contains("user")) event["user"] = user;
    // Scope tags win over an event's own tags of the same key.
    if (!tags.empty()) {
        Json& event_tags = event["tags"];
        if (!event_tags.is_object()) event_tags = Json::object();
        for (auto& [key, value] : tags.items()) event_tags[key] = value;
    }
    if (!event.contains("breadcrumbs")) {
        Json values = Json::array();
        for (const auto& crumb : breadcrumbs) values.push_back(crumb);
        event["breadcrumbs"] = {{"values", std::move(values)}};
    }
}

// in_flight counts events popped but not yet finished, so flush also waits for the one being
// posted.
struct Client::Shared {
    Options options;
    Dsn dsn;
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<Json> queue;
    std::size_t in_flight = 0;
    bool stopping = false;
    Scope scope;
    std::chrono::steady_clock::time_point blocked_until{};
    std::size_t sent = 0;
    std::size_t dropped = 0;
    http::Client http{http::ClientOptions{2, std::chrono::seconds(30), std::string(kClientName)}};
    std::thread thread;

    void run();
    void send_one(Json event);
};

// Exits only once the queue is empty. close sets stopping and clears the queue, so the thread ends
// after any send already running.
void Client::Shared::run() {
    for (;;) {
        Json event;
        {
            std::unique_lock lock(mu);
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            event = std::move(queue.front());
            queue.pop_front();
            // Incremented under the same lock as the pop, so flush never sees an empty queue with
            // zero in flight while an event sits between the two.
            ++in_flight;
        }
        try {
            send_one(std::move(event));
        } catch (...) {
            std::lock_guard lock(mu);
            ++dropped;
        }
        {
            std::lock_guard lock(mu);
            --in_flight;
        }
        // Wakes flush after every event, sent or dropped.
        idle.notify_all();
    }
}

// The lock is held only for the checks and the final counting, so callers can queue events during
// a slow request. before_send runs unlocked, so a hook may call back into the client.
void Client::Shared::send_one(Json event) {
    {
        std::lock_guard lock(mu);
        if (std::chrono::steady_clock::now() < blocked_until) {
            ++dropped;
            return;
        }
    }
    if (options.before_send) {
        HookGuard guard;
        try {
            options.before_send(event);
        } catch (...) {
            // The hook reports its own failures; the event still goes out.
        }
    }
    // The replace handler substitutes invalid UTF-8 instead of throwing, so a malformed string
    // does not lose the whole event.
    const std::string payload = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    Json header = {{"event_id", event.value("event_id", std::string())}, {"sent_at", iso_now()}};
    Json item = {{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
    http::Request request;
    request.method = "POST";
    request.url = dsn.envelope_url();
    request.headers = {{"Content-Type", "application/x-sentry-envelope"},
                       {"X-Sentry-Auth", dsn.auth_header(kClientName)}};
    // The envelope is three newline-terminated lines: the envelope header, the item header with
    // the payload's byte length, and the payload.
    request.body = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
    request.connect_timeout = options.connect_timeout;
    request.read_timeout = options.request_timeout;
    request.total_timeout = options.request_timeout;
    request.max_response_bytes = 64 << 10;
    const http::Result result = http.perform(request);
    std::lock_guard lock(mu);
    // A 429 also drops everything still queued, and capture_event refuses new events until
    // blocked_until passes. Transport failures and other statuses drop only this event.
    if (result.ok() && result.response.status == 429) {
        blocked_until = std::chrono::steady_clock::now() + backoff_for(result.response);
        ++dropped;
        // What waits behind a refused event would be refused too.
        dropped += queue.size();
        queue.clear();
    } else if (result.ok() && result.response.status >= 200 && result.response.status < 300) {
        ++sent;
    } else {
        ++dropped;
    }
}

// The lambda captures its own copy of shared_, so Shared stays alive for as long as the sending
// thread runs.
Client::Client(Options options) : options_(std::move(options)) {
    auto dsn = parse_dsn(options_.dsn);
    if (!dsn) throw std::invalid_argument("error reporting: the DSN does not parse");
    dsn_ = *dsn;
    shared_ = std::make_shared<Shared>();
    shared_->options = options_;
    shared_->dsn = dsn_;
    shared_->thread = spawn("murvex-sentry", [shared = shared_] { shared->run(); }, true);
}

Client::~Client() { close(options_.shutdown_timeout); }

// Searches newest first for an isolated scope of this client on this thread. Pointers from other
// clients are skipped, so nested scopes of two clients never mix. The caller must hold
// shared_->mu.
Scope& Client::current_scope_locked() {
    for (auto it = t_isolated.rbegin(); it != t_isolated.rend(); ++it)
        if (it->first == this) return *it->second;
    return shared_->scope;
}

void Client::set_user(Json user) {
    std::lock_guard lock(shared_->mu);
    current_scope_locked().user = std::move(user);
}

void Client::set_tag(const std::string& key, const std::string& value) {
    std::lock_guard lock(shared_->mu);
    current_scope_locked().tags[key] = value;
}

void Client::add_breadcrumb(Json breadcrumb) {
    // The timestamp is set before the hook, so the hook sees it. The hook runs on the calling
    // thread outside the lock.
    if (!breadcrumb.contains("timestamp")) breadcrumb["timestamp"] = epoch_seconds();
    if (options_.before_breadcrumb) {
        HookGuard guard;
        try {
            options_.before_breadcrumb(breadcrumb);
        } catch (...) {
        }
    }
    std::lock_guard lock(shared_->mu);
    auto& crumbs = current_scope_locked().breadcrumbs;
    crumbs.push_back(std::move(breadcrumb));
    while (crumbs.size() > options_.max_breadcrumbs) crumbs.pop_front();
}

// A non-object becomes a message holding its JSON text, so "boom" is reported as "\"boom\"".
// Caller-supplied fields are kept, except platform and sdk, which are always overwritten.
std::string Client::capture_event(Json event) {
    if (!event.is_object()) event = Json{{"message", event.dump()}};
    if (!event.contains("event_id")) event["event_id"] = new_event_id();
    if (!event.contains("timestamp")) event["timestamp"] = epoch_seconds();
    if (!event.contains("level")) event["level"] = "error";
    event["platform"] = "native";
    if (!event.contains("release") && !options_.release.empty()) event["release"] = options_.release;
    if (!event.contains("environment") && !options_.environment.empty()) event["environment"] = options_.environment;
    if (!event.contains("server_name") && !options_.server_name.empty()) event["server_name"] = options_.server_name;
    event["sdk"] = {{"name", "murvex.error_report"}, {"version", "1.0"}};
    if (!options_.argv.empty()) {
        Json& extra = event["extra"];
        if (!extra.is_object()) extra = Json::object();
        if (!extra.contains("sys.argv")) extra["sys.argv"] = options_.argv;
    }
    const std::string id = event["event_id"].get<std::string>();
    {
        std::lock_guard lock(shared_->mu);
        current_scope_locked().apply(event);
        // A refused event still returns its id; only dropped_count records it.
        if (std::chrono::steady_clock::now() < shared_->blocked_until || shared_->stopping ||
            shared_->queue.size() >= options_.max_queue) {
            ++shared_->dropped;
            return id;
        }
        shared_->queue.push_back(std::move(event));
    }
    shared_->wake.notify_one();
    return id;
}

// The copy is taken under the lock, and its address is pushed for this thread. Pop's destructor
// removes it even if fn throws, and the copy is discarded afterwards.
void Client::with_isolated_scope(const std::function<void(Scope&)>& fn) {
    Scope copy;
    {
        std::lock_guard lock(shared_->mu);
        copy = current_scope_locked();
    }
    t_isolated.emplace_back(this, &copy);
    struct Pop {
        ~Pop() { t_isolated.pop_back(); }
    } pop;
    fn(copy);
}

// Returns true only when the queue is empty and no send is in flight; run signals idle after each
// event.
bool Client::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mu);
    return shared_->idle.wait_for(lock, timeout, [&] { return shared_->queue.empty() && shared_->in_flight == 0; });
}

// Events left after the flush count as dropped. An event still in flight makes the thread detach
// instead of join, so close never waits past the time-out.
void Client::close(std::chrono::milliseconds timeout) {
    if (!shared_) return;
    flush(timeout);
    bool busy;
    {
        std::lock_guard lock(shared_->mu);
        shared_->stopping = true;
        busy = shared_->in_flight > 0;
        shared_->dropped += shared_->queue.size();
        shared_->queue.clear();
    }
    shared_->wake.notify_all();
    if (shared_->thread.joinable()) {
        // A request that hangs past the time-out keeps its thread; it owns a
        // share of the state and ends on its own.
        if (busy) shared_->thread.detach();
        else shared_->thread.join();
    }
}

std::size_t Client::sent_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->sent;
}

std::size_t Client::dropped_count() const {
    std::lock_guard lock(shared_->mu);
    return shared_->dropped;
}

// Sets the inherited handler level to INFO. The default clock is steady_clock, and a test can
// inject its own.
LoggingBridge::LoggingBridge(std::weak_ptr<Client> client, Clock clock, std::chrono::seconds window)
    : client_(std::move(client)), clock_(std::move(clock)), window_(window) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    level = log::Level::INFO;
}

void LoggingBridge::ignore_logger(const std::string& name) {
    std::lock_guard lock(mu_);
    ignored_.insert(name);
}

void LoggingBridge::ignore_record_if(std::function<bool(const log::Record&)> predicate) {
    std::lock_guard lock(mu_);
    skip_ = std::move(predicate);
}

void LoggingBridge::emit(const log::Record& record) {
    // Hook records are ignored before anything else is done. The weak pointer leaves the client's
    // lifetime to its owner, and records are dropped once it is gone.
    if (in_hook() || record.level < log::Level::INFO) return;
    auto client = client_.lock();
    if (!client) return;
    long suppressed = 0;
    bool send_event = record.level >= log::Level::WARNING;
    {
        std::lock_guard lock(mu_);
        if (ignored_.count(record.logger)) return;
        if (send_event && skip_ && skip_(record)) send_event = false;
        if (send_event) {
            // The logger and template are joined by a unit separator, so "a"+"bc" and "ab"+"c"
            // stay apart. Using the template lets records that differ only in arguments share a
            // site.
            Site& site = sites_[record.logger + '\x1f' + record.template_text];
            const auto now = clock_();
            // A zero time marks a site never sent. With a 60 s window, records at 0 s, 10 s, 30 s
            // and 70 s give an event at 0 s and one at 70 s carrying suppressed_repeats 2. The
            // window is measured from the last event sent.
            if (site.last.time_since_epoch().count() != 0 && now - site.last < window_) {
                ++site.suppressed;
                send_event = false;
            } else {
                suppressed = site.suppressed;
                site.suppressed = 0;
                site.last = now;
            }
        }
    }
    if (send_event) {
        Json event = {{"level", level_for(record.level)},
                      {"logger", record.logger},
                      {"logentry", {{"message", record.template_text}, {"formatted", record.message}, {"params", record.args}}}};
        if (record.exc_type) {
            event["exception"] = {{"values", Json::array({{{"type", *record.exc_type},
                                                           {"value", record.exc_text.value_or("")},
                                                           {"mechanism", {{"type", "logging"}, {"handled", true}}}}})}};
        }
        if (suppressed > 0) event["extra"] = {{"suppressed_repeats", suppressed}};
        client->capture_event(std::move(event));
    }
    // Every record that is not ignored still becomes a breadcrumb, even when its event was
    // suppressed or skipped. It is added after capture_event, so an event never carries its own
    // record.
    client->add_breadcrumb({{"type", "default"},
                            {"category", record.logger},
                            {"message", record.message},
                            {"level", level_for(record.level)}});
}

}  // namespace murvex::platform::error_report
