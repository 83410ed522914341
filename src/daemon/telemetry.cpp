/*
 * Sets up error reporting and scrubs what it sends. init installs the crash handler, then checks
 * the DSN, the bundle and the DSN's parse before building a client; on success it tags the client,
 * installs terminate and unhandled-exception hooks, attaches a logging bridge with its ignore
 * rules, publishes the client in data::telemetry and registers an exit-time close. Events pass
 * before_send and breadcrumbs before_send_breadcrumb, which redact by key, category and prefix and
 * let no exception out. State holds the bridge, the ignored logger names and a test probe, all
 * under one mutex.
 */
#include "daemon/telemetry.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <execinfo.h>
#include <fstream>
#include <mutex>
#include <set>
#include <sys/utsname.h>

#include "daemon/log_scrub.hpp"
#include "data/config.hpp"
#include "data/version.hpp"
#include "platform/bundle.hpp"
#include "platform/crash_handler.hpp"
#include "platform/error_report.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::telemetry {
namespace {

namespace er = platform::error_report;

const platform::log::Logger& log() {
    static const platform::log::Logger logger = platform::log::get_logger("murvex.telemetry");
    return logger;
}

struct State {
    std::mutex mu;
    std::shared_ptr<er::LoggingBridge> bridge;
    std::set<std::string> ignored;  // loggers named before the bridge existed
    std::function<void(Json&)> probe;
};

State& state() {
    // Never destroyed, so hooks running at process exit can still use it.
    static auto* s = new State;
    return *s;
}

// Arguments are NUL-separated in /proc/self/cmdline; the result is empty when the file cannot be
// opened.
std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

std::string lower(std::string text) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A throw is logged and skips only the tags not yet set; reporting goes on.
void install_default_tags(er::Client& client) {
    try {
        client.set_tag("os.version", platform::crash_handler::os_version());
        utsname uts{};
        ::uname(&uts);
        client.set_tag("os.arch", uts.machine);
        // __cplusplus is a number such as 202002 for C++20; __VERSION__ is the compiler's version
        // text.
        client.set_tag("runtime.version", fmt::format("C++ {} ({})", __cplusplus, __VERSION__));
    } catch (...) {
        log().exception("sentry: default tag install failed");
    }
}

// The event of an exception nobody handled.
Json fatal_event(const crash_reports::ExceptionInfo& exception) {
    // backtrace lists the innermost frame first; walking it backwards puts the innermost frame
    // last in the event.
    Json frames = Json::array();
    for (auto it = exception.symbols.rbegin(); it != exception.symbols.rend(); ++it)
        frames.push_back({{"function", *it}, {"platform", "native"}});
    // A missing name becomes "std::exception" and a missing reason an empty string.
    return Json{{"level", "fatal"},
                {"exception",
                 {{"values", Json::array({{{"type", exception.name.value_or("std::exception")},
                                           {"value", exception.reason.value_or("")},
                                           {"stacktrace", {{"frames", frames}}},
                                           {"mechanism", {{"type", "terminate"}, {"handled", false}}}}})}}}};
}

[[noreturn]] void on_terminate() noexcept {
    // A second terminate, such as one from a throw during the report, skips straight to abort.
    static std::atomic<bool> entered{false};
    if (!entered.exchange(true)) {
        try {
            // std::terminate called with no active exception sends no report.
            if (auto error = std::current_exception()) {
                crash_reports::ExceptionInfo info;
                auto [type, text] = platform::log::describe_exception(error);
                info.name = type;
                info.reason = text;
                // Nothing has unwound yet: this stack is the throw site.
                void* frames[64];
                // At most 64 frames are kept; deeper ones are cut.
                const int count = ::backtrace(frames, 64);
                if (char** lines = ::backtrace_symbols(frames, count)) {
                    for (int i = 0; i < count; ++i) info.symbols.emplace_back(lines[i]);
                    // backtrace_symbols returns one malloc'd block for all lines, freed once.
                    std::free(lines);
                }
                capture_fatal_exception(info);
            }
        } catch (...) {
        }
    }
    // Every path aborts, also when reporting is off, since capture_fatal_exception then returns at
    // once.
    std::abort();
}

// Escapes from threads and run-loop callbacks: reported by the platform, the
// process goes on.
void on_unhandled(std::exception_ptr error, std::string_view where) {
    // Nothing is sent before a client is published or for a null pointer.
    if (!initialized() || !error) return;
    auto [type, text] = platform::log::describe_exception(error);
    // A where that begins with "thread " is tagged threading; any other is tagged runloop.
    const bool thread = where.starts_with("thread ");
    data::telemetry::capture_event(
        Json{{"level", "error"},
             {"exception",
              {{"values", Json::array({{{"type", type},
                                        {"value", text},
                                        {"mechanism", {{"type", thread ? "threading" : "runloop"}, {"handled", false}}}}})}}},
             {"extra", {{"where", std::string(where)}}}});
}

void install_uncaught_handlers() {
    // set_terminate replaces any earlier handler for the whole process.
    std::set_terminate(on_terminate);
    platform::set_unhandled_hook(on_unhandled);
    log().info("sentry: uncaught exception handler installed");
}

}  // namespace

bool initialized() { return data::telemetry::initialized(); }

std::string builtin_dsn() {
    // Empty when there is no main bundle.
    if (const auto* bundle = platform::bundle::main_bundle()) return bundle->string_value("SentryDSN");
    return {};
}

// Example: MURVEX_SENTRY_DSN="" gives none even when the bundle has a DSN; when unset, builtin_dsn
// is used, and its throw or empty result also gives none.
std::optional<std::string> resolve_dsn() {
    if (const char* env = std::getenv("MURVEX_SENTRY_DSN")) {
        if (*env) return std::string(env);
        return std::nullopt;
    }
    try {
        std::string dsn = builtin_dsn();
        if (!dsn.empty()) return dsn;
    } catch (...) {
    }
    return std::nullopt;
}

std::string app_version() { return data::version::app_version(); }

bool running_in_murvex_bundle() { return data::version::running_in_murvex_bundle(); }

std::string resolve_release() {
    const std::string version = app_version();
    return "murvex-desktop@" + (version.empty() ? std::string("unknown") : version);
}

// After the double-start check the crash handler is installed in every case; each later refusal
// (no DSN, outside a bundle without MURVEX_DEV=1, unparsable DSN, client start failure) logs one
// line and returns before any hook or bridge exists.
void init() {
    if (initialized()) {
        log().debug("telemetry.init() called twice; ignoring");
        return;
    }
    // This platform writes no crash reports of its own: our reporter stands in
    // for the system's and runs whether or not reporting is on, so the next
    // launch can still send them.
    crash_reports::install_crash_handler();
    const auto dsn = resolve_dsn();
    if (!dsn) {
        log().info("sentry: DSN unset, telemetry disabled");
        return;
    }
    const char* dev_env = std::getenv("MURVEX_DEV");
    if (!running_in_murvex_bundle() && !(dev_env && std::string_view(dev_env) == "1")) {
        log().info("sentry: not running inside a murvex bundle, telemetry disabled");
        return;
    }
    if (!er::parse_dsn(*dsn)) {
        log().warning("sentry: DSN does not parse, telemetry disabled");
        return;
    }
    bool dev = false;
    try {
        // An IS_DEV that throws counts as prod.
        dev = data::config::IS_DEV();
    } catch (...) {
        dev = false;
    }
    er::Options options;
    options.dsn = *dsn;
    options.release = resolve_release();
    options.environment = dev ? "dev" : "prod";
    options.server_name = "murvex-desktop";
    options.max_breadcrumbs = 100;
    options.shutdown_timeout = std::chrono::seconds(5);
    // The client's hooks call the free functions below, which edit the JSON in place.
    options.before_send = [](Json& event) { before_send(event); };
    options.before_breadcrumb = [](Json& crumb) { before_send_breadcrumb(crumb); };
    options.argv = process_arguments();
    std::shared_ptr<er::Client> client;
    try {
        client = std::make_shared<er::Client>(options);
    } catch (...) {
        log().exception("sentry: client start failed, telemetry disabled");
        return;
    }
    install_default_tags(*client);
    install_uncaught_handlers();

    auto bridge = std::make_shared<er::LoggingBridge>(client);
    // Records of this logger never become reports through the bridge.
    bridge->ignore_logger("murvex.crash_reports.exception");
    // The unhandled hook reports escapes itself; the platform's log line of the
    // same escape stays a breadcrumb.
    bridge->ignore_record_if([](const platform::log::Record& record) {
        // Matches only records of logger "murvex" with template "{} failed" that carry an
        // exception type.
        return record.logger == "murvex" && record.template_text == "{} failed" && record.exc_type.has_value();
    });
    {
        // Names given to ignore_logger before now are replayed onto the bridge under the same lock
        // ignore_logger takes, so no name is missed between the two.
        std::lock_guard lock(state().mu);
        for (const auto& name : state().ignored) bridge->ignore_logger(name);
        state().bridge = bridge;
    }
    platform::log::add_handler(bridge);
    data::telemetry::install_client(client);
    // At a normal exit, queued events get at most the shutdown time-out.
    static std::once_flag exit_hook;
    // call_once keeps a second init after reset_for_testing from registering another atexit hook;
    // the hook fetches the client at exit, so it closes whichever is current, or none.
    std::call_once(exit_hook, [] {
        std::atexit([] {
            if (auto c = data::telemetry::client()) c->close(c->options().shutdown_timeout);
        });
    });
    log().info("sentry: initialized (env={}, release={})", options.environment, resolve_release());
}

// The name is kept even when a bridge exists, so a bridge built by a later init also gets it.
void ignore_logger(const std::string& name) {
    std::lock_guard lock(state().mu);
    state().ignored.insert(name);
    if (state().bridge) state().bridge->ignore_logger(name);
}

Json scrub_value(const std::string& key, const Json& value) {
    // Case-insensitive substring match: "X-Api_Key" lowers to contain "api_key" and "userPassword"
    // contains "password", so both are redacted whatever the value's type.
    const std::string lowered = lower(key);
    for (std::string_view word : SCRUB_KEYS)
        if (lowered.find(word) != std::string::npos) return std::string(log_scrub::REDACTED);
    return value;
}

Json scrub_dict(const Json& object) {
    Json out = Json::object();
    for (auto& [key, value] : object.items()) {
        // Only leaf values go through scrub_value; an object or array under a key such as "audio"
        // is recursed into, not redacted whole.
        if (value.is_object()) out[key] = scrub_dict(value);
        else if (value.is_array()) out[key] = scrub_list(value);
        else out[key] = scrub_value(key, value);
    }
    return out;
}

// Array elements have no key, so scalars pass unchanged and only objects or arrays inside are
// scrubbed.
Json scrub_list(const Json& items) {
    Json out = Json::array();
    for (const auto& item : items) {
        if (item.is_object()) out.push_back(scrub_dict(item));
        else if (item.is_array()) out.push_back(scrub_list(item));
        else out.push_back(item);
    }
    return out;
}

// Free text goes through log_scrub::scrub_json: the message, the logentry message, formatted text
// and params, and each exception's value and type; object params are scrubbed by key instead.
void scrub_event_text(Json& event) {
    if (auto it = event.find("message"); it != event.end() && it->is_string()) *it = log_scrub::scrub_json(*it);
    if (auto it = event.find("logentry"); it != event.end() && it->is_object()) {
        for (const char* key : {"message", "formatted"})
            if (auto m = it->find(key); m != it->end() && m->is_string()) *m = log_scrub::scrub_json(*m);
        if (auto params = it->find("params"); params != it->end()) {
            if (params->is_array()) {
                Json scrubbed = Json::array();
                for (const auto& p : *params) scrubbed.push_back(log_scrub::scrub_json(p));
                *params = std::move(scrubbed);
            } else if (params->is_object()) {
                *params = scrub_dict(*params);
            }
        }
    }
    if (auto it = event.find("exception"); it != event.end() && it->is_object()) {
        if (auto values = it->find("values"); values != it->end() && values->is_array()) {
            for (auto& entry : *values) {
                if (!entry.is_object()) continue;
                if (auto v = entry.find("value"); v != entry.end() && v->is_string()) *v = log_scrub::scrub_json(*v);
                if (auto t = entry.find("type"); t != entry.end() && t->is_string()) *t = log_scrub::scrub_json(*t);
            }
        }
    }
}

// Order: text scrub, test probe, extra, contexts and tags, breadcrumb data, user name, then
// clean_all. A throw at any step skips the rest, logs, and still returns the event with the steps
// already done.
Json& before_send(Json& event) {
    try {
        scrub_event_text(event);
        std::function<void(Json&)> probe;
        {
            std::lock_guard lock(state().mu);
            probe = state().probe;
        }
        if (probe) probe(event);
        if (auto it = event.find("extra"); it != event.end() && it->is_object()) {
            Json extra = scrub_dict(*it);
            // scrub_dict leaves keyless array elements alone, so each argument is passed
            // separately through home-path scrubbing.
            if (auto args = extra.find(ARGV_KEY); args != extra.end() && args->is_array()) {
                Json cleaned = Json::array();
                for (const auto& arg : *args) cleaned.push_back(log_scrub::scrub_home_paths_json(arg));
                *args = std::move(cleaned);
            }
            *it = std::move(extra);
        }
        for (const char* key : {"contexts", "tags"})
            if (auto it = event.find(key); it != event.end() && it->is_object()) *it = scrub_dict(*it);
        if (auto it = event.find("breadcrumbs"); it != event.end() && it->is_object()) {
            if (auto values = it->find("values"); values != it->end() && values->is_array()) {
                for (auto& crumb : *values) {
                    if (!crumb.is_object()) continue;
                    if (auto data = crumb.find("data"); data != crumb.end() && data->is_object()) *data = scrub_dict(*data);
                }
            }
        }
        // Only the user's username is dropped; other user fields stay.
        if (auto it = event.find("user"); it != event.end() && it->is_object()) it->erase("username");
        // Last pass: every text of the event, breadcrumb messages and values
        // under harmless keys included, loses secrets and home-path names.
        event = crash_reports::clean_all(event);
    } catch (...) {
        try {
            log().exception("sentry before_send scrubber raised");
        } catch (...) {
        }
    }
    return event;
}

Json& before_send_breadcrumb(Json& breadcrumb) {
    try {
        // A missing or non-string message leaves the breadcrumb unchanged.
        const Json message = breadcrumb.value("message", Json());
        if (!message.is_string()) return breadcrumb;
        const std::string category = breadcrumb.value("category", Json()).is_string()
                                         ? breadcrumb["category"].get<std::string>()
                                         : std::string();
        const std::string& text = message.get_ref<const std::string&>();
        // Example: category "murvex.recording" masks any message; a message beginning "signed in
        // as" is masked in any category.
        bool mask = std::find(std::begin(SCRUB_BREADCRUMB_CATEGORIES), std::end(SCRUB_BREADCRUMB_CATEGORIES),
                              category) != std::end(SCRUB_BREADCRUMB_CATEGORIES);
        for (std::string_view prefix : SCRUB_BREADCRUMB_PREFIXES) mask = mask || text.starts_with(prefix);
        if (mask) breadcrumb["message"] = std::string(log_scrub::REDACTED);
    } catch (...) {
        try {
            log().exception("sentry before_send_breadcrumb scrubber raised");
        } catch (...) {
        }
    }
    return breadcrumb;
}

void capture_fatal_exception(const crash_reports::ExceptionInfo& exception) {
    if (!initialized()) return;
    try {
        auto client = data::telemetry::client();
        if (!client) return;
        // The sidecar record comes first, then the fatal event, then a flush of at most 2 s,
        // because on_terminate aborts right after this returns.
        crash_reports::record_exception(exception, true);
        client->capture_event(fatal_event(exception));
        client->flush(std::chrono::seconds(2));
    } catch (...) {
    }
}

void capture_native_crash(const Json& event, const Json& scope_tags) {
    if (!initialized()) return;
    try {
        auto client = data::telemetry::client();
        if (!client) return;
        // Breadcrumb clearing and tags apply only to this capture's scope. A non-string tag value
        // is stored as its JSON text, e.g. 3 becomes "3".
        client->with_isolated_scope([&](er::Scope& scope) {
            // This launch's breadcrumbs belong to another process than the one that crashed.
            scope.breadcrumbs.clear();
            if (scope_tags.is_object())
                for (auto& [key, value] : scope_tags.items())
                    scope.tags[key] = value.is_string() ? value.get<std::string>() : value.dump();
            client->capture_event(event);
        });
    } catch (...) {
        try {
            log().exception("sentry: capture_native_crash failed");
        } catch (...) {
        }
    }
}

// The bridge is taken under the lock but removed from logging after releasing it; the client is
// closed with at most 2 s for queued events.
void reset_for_testing() {
    std::shared_ptr<er::LoggingBridge> bridge;
    {
        std::lock_guard lock(state().mu);
        bridge = std::exchange(state().bridge, nullptr);
        state().ignored.clear();
        state().probe = nullptr;
    }
    if (bridge) platform::log::remove_handler(bridge);
    platform::set_unhandled_hook(nullptr);
    if (auto client = data::telemetry::reset_for_testing()) client->close(std::chrono::seconds(2));
}

void set_before_send_probe_for_testing(std::function<void(Json&)> probe) {
    std::lock_guard lock(state().mu);
    state().probe = std::move(probe);
}

}  // namespace murvex::daemon::telemetry
