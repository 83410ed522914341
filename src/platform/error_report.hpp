// Our own small client of the error-report service's envelope protocol:
// DSN parsing, a scope (user, tags, breadcrumbs), events posted as envelopes
// by one sending thread, a bounded flush, and back-off when the service
// answers 429. Plus the logging bridge that turns log records into
// breadcrumbs and events.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"

namespace murvex::platform::error_report {

using Json = nlohmann::ordered_json;

// "https://<public key>@<host>[:port]/<path/><project id>"
struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string host;  // with ":port" when the DSN names one
    std::string path;  // "" or "/prefix" (no trailing slash)
    std::string project_id;
    std::string envelope_url() const;
    std::string auth_header(std::string_view client_name) const;
};

// None when the text is not a DSN: scheme http(s), a key, a host and a
// numeric project id are all required.
std::optional<Dsn> parse_dsn(std::string_view text);

// Sentry level name for a log level ("debug", "info", "warning", "error", "fatal").
std::string level_for(log::Level level);

struct Options {
    std::string dsn;
    std::string release;
    std::string environment;
    std::string server_name;
    std::size_t max_breadcrumbs = 100;
    std::chrono::milliseconds shutdown_timeout{5000};
    std::size_t max_queue = 100;  // envelopes waiting to be sent; newer ones are dropped beyond it
    // Hooks edit in place. They run on the sending thread (events) or on the
    // recording thread (breadcrumbs); whatever they throw is swallowed.
    std::function<void(Json& event)> before_send;
    std::function<void(Json& breadcrumb)> before_breadcrumb;
    std::vector<std::string> argv;  // carried in extra "sys.argv"
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds request_timeout{15000};
};

// The user, tags and breadcrumbs every event of this process carries.
struct Scope {
    Json user;  // null when unset
    Json tags = Json::object();
    std::deque<Json> breadcrumbs;
    void apply(Json& event) const;
};

class Client {
public:
    // Throws std::invalid_argument when the DSN does not parse.
    explicit Client(Options options);
    ~Client();  // closes with the shutdown time-out
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void set_user(Json user);  // null clears
    void set_tag(const std::string& key, const std::string& value);
    void add_breadcrumb(Json breadcrumb);

    // Fills in the defaults and the scope, queues the event and returns its id.
    // The before_send hook runs later, on the sending thread.
    std::string capture_event(Json event);

    // Runs `fn` with a private copy of the scope for the calling thread:
    // everything it sets or captures there leaves the shared scope untouched.
    void with_isolated_scope(const std::function<void(Scope&)>& fn);

    // Waits until every queued envelope has been sent (or dropped); false
    // when the time-out passed first.
    bool flush(std::chrono::milliseconds timeout);
    // Flushes within `timeout`, then stops the sending thread. A request still
    // hanging is abandoned with its thread.
    void close(std::chrono::milliseconds timeout);

    const Options& options() const { return options_; }
    const Dsn& dsn() const { return dsn_; }
    std::size_t sent_count() const;
    std::size_t dropped_count() const;

private:
    struct Shared;
    Scope& current_scope_locked();
    Options options_;
    Dsn dsn_;
    std::shared_ptr<Shared> shared_;
};

// True while a hook of the client runs on the calling thread; the logging
// bridge ignores records logged from inside a hook, so a failing hook can
// never feed itself.
bool in_hook();

// Log records at INFO and above become breadcrumbs, WARNING and above also
// become events. One site (logger and template) sends at most one event per
// window; the repeats in between are counted and reported with the next one.
class LoggingBridge : public log::Handler {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit LoggingBridge(std::weak_ptr<Client> client, Clock clock = {},
                           std::chrono::seconds window = std::chrono::seconds(60));
    void emit(const log::Record& record) override;
    void ignore_logger(const std::string& name);
    // Records that some other path reports by itself (an escaped exception).
    void ignore_record_if(std::function<bool(const log::Record&)> predicate);

private:
    struct Site {
        std::chrono::steady_clock::time_point last;
        long suppressed = 0;
    };
    std::weak_ptr<Client> client_;
    Clock clock_;
    std::chrono::seconds window_;
    std::mutex mu_;
    std::set<std::string> ignored_;
    std::function<bool(const log::Record&)> skip_;
    std::map<std::string, Site> sites_;
};

// 32 lower-case hexadecimal digits from a random UUID.
std::string new_event_id();

}  // namespace murvex::platform::error_report
