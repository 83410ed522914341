/*
 * Forwards error-reporting calls to one shared client kept in a mutex-guarded slot, with an atomic
 * flag that lets each call return at once while no client is installed. install_client sets both
 * the slot and the flag, and reset_for_testing clears them. Each reporting call runs through
 * guarded, which copies the shared pointer under the lock and then uses that copy outside it. A
 * client swapped out in the meantime therefore stays alive until the call ends. Failures inside a
 * reporting call become a log record and are never rethrown.
 */
#include "data/telemetry.hpp"

#include <atomic>
#include <mutex>

#include "platform/error_report.hpp"
#include "platform/log.hpp"

namespace murvex::data::telemetry {
namespace {

using platform::error_report::Json;

// Read without the lock as a fast off switch; the release stores in install_client and
// reset_for_testing pair with the acquire loads.
std::atomic<bool> g_initialized{false};

// Allocated once and never deleted, so the mutex and the slot stay usable by calls made while
// static objects are being destroyed at exit.
std::mutex& client_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::shared_ptr<platform::error_report::Client>& client_slot() {
    static auto* slot = new std::shared_ptr<platform::error_report::Client>;
    return *slot;
}

const platform::log::Logger& log() {
    static const platform::log::Logger logger = platform::log::get_logger("murvex.telemetry");
    return logger;
}

// The frame of every call: off means return at once; a failure is logged
// with the operation's name and goes no further.
template <typename Fn>
void guarded(const char* operation, Fn&& fn) noexcept {
    // The flag is checked before any lock is taken, so a call made while reporting is off costs
    // one atomic load.
    if (!g_initialized.load(std::memory_order_acquire)) return;
    try {
        // A copy of the shared pointer: the client outlives fn even if another thread replaces or
        // clears the slot meanwhile.
        auto c = client();
        // The flag and the slot can briefly disagree while reset_for_testing runs, hence this
        // second check.
        if (!c) return;
        fn(*c);
    } catch (...) {
        // The logging call is itself guarded, because an exception leaving this noexcept function
        // would end the program.
        try {
            log().exception("sentry: {} failed", operation);
        } catch (...) {
        }
    }
}

// Turns capture_wedge's detail into a context object: an object passes through, a string holding a
// JSON object is parsed, and any other value that is not null or "" is wrapped as {"detail":
// value}. Null and "" give {}.
Json wedge_context(const nlohmann::json& detail) {
    if (detail.is_object()) return detail;
    if (detail.is_string()) {
        const auto& text = detail.get_ref<const std::string&>();
        if (text.empty()) return Json::object();
        // Passing false disables exceptions, so text that is not JSON yields a discarded value;
        // that is not an object and falls through to the wrapping below.
        Json parsed = Json::parse(text, nullptr, false);
        if (parsed.is_object()) return parsed;
        return Json{{"detail", text}};
    }
    if (detail.is_null()) return Json::object();
    return Json{{"detail", detail}};
}

}  // namespace

bool initialized() noexcept { return g_initialized.load(std::memory_order_acquire); }

std::shared_ptr<platform::error_report::Client> client() noexcept {
    std::lock_guard lock(client_mutex());
    return client_slot();
}

// A null client turns reporting off. The flag is stored while the lock is held, so it matches the
// slot for any caller that takes the lock.
void install_client(std::shared_ptr<platform::error_report::Client> c) {
    std::lock_guard lock(client_mutex());
    const bool on = c != nullptr;
    client_slot() = std::move(c);
    g_initialized.store(on, std::memory_order_release);
}

std::shared_ptr<platform::error_report::Client> reset_for_testing() {
    // The flag goes off before the slot is emptied, so new calls return early instead of reaching
    // a client that is about to go.
    g_initialized.store(false, std::memory_order_release);
    std::lock_guard lock(client_mutex());
    return std::exchange(client_slot(), nullptr);
}

void breadcrumb(const std::string& category, const std::string& message, const std::string& level,
                const std::optional<nlohmann::json>& data) noexcept {
    guarded("breadcrumb", [&](auto& c) {
        Json crumb = {{"category", category}, {"message", message}, {"level", level}, {"data", Json::object()}};
        // Null or empty data leaves "data" as {}; the dump and parse copy the value into the
        // reporting Json type.
        if (data && !data->is_null() && !data->empty()) crumb["data"] = Json::parse(data->dump());
        c.add_breadcrumb(std::move(crumb));
    });
}

void set_tag(const std::string& key, const std::string& value) noexcept {
    guarded("set_tag", [&](auto& c) { c.set_tag(key, value); });
}

void set_user(const std::string& uid) noexcept {
    if (uid.empty()) return;
    guarded("set_user", [&](auto& c) { c.set_user(Json{{"id", uid}}); });
}

void clear_user() noexcept {
    guarded("clear_user", [&](auto& c) { c.set_user(nullptr); });
}

void capture_message(const std::string& message, const std::string& level) noexcept {
    guarded("capture_message", [&](auto& c) { c.capture_event(Json{{"level", level}, {"message", message}}); });
}

void capture_exception(std::exception_ptr error) noexcept {
    // With no argument and no exception being handled, error stays null and the lambda sends
    // nothing.
    if (!error) error = std::current_exception();
    guarded("capture_exception", [&](auto& c) {
        if (!error) return;
        auto [type, text] = platform::log::describe_exception(error);
        // Sends a single exception entry marked handled, with its type and text taken from
        // describe_exception.
        c.capture_event(Json{{"level", "error"},
                             {"exception",
                              {{"values", Json::array({{{"type", type},
                                                        {"value", text},
                                                        {"mechanism", {{"type", "generic"}, {"handled", true}}}}})}}}});
    });
}

void capture_wedge(const std::string& reason, int respawn_count, const std::optional<nlohmann::json>& detail,
                   const std::string& level) noexcept {
    guarded("capture_wedge", [&](auto& c) {
        Json event = {{"level", level},
                      {"message", "capture wedge: " + reason},
                      {"tags", {{"wedge.reason", reason}, {"wedge.respawn_count", respawn_count}}}};
        if (detail) {
            Json context = wedge_context(*detail);
            // An empty context, as from null or "", adds no "contexts" key.
            if (!context.empty()) event["contexts"] = {{"wedge", std::move(context)}};
        }
        c.capture_event(std::move(event));
        // The caller kills the capture child next: let the event leave first.
        c.flush(std::chrono::seconds(2));
    });
}

bool flush(std::chrono::milliseconds timeout) noexcept {
    bool done = true;
    // done stays true when reporting is off or the flush throws, so false only means the client's
    // own flush reported a time-out.
    guarded("flush", [&](auto& c) { done = c.flush(timeout); });
    return done;
}

std::string capture_event(const nlohmann::ordered_json& event) noexcept {
    std::string id;
    // id stays empty when reporting is off or the capture throws.
    guarded("capture_event", [&](auto& c) { id = c.capture_event(event); });
    return id;
}

}  // namespace murvex::data::telemetry
