/*
 * Keeps a lock-guarded map from event name to an ordered list of callbacks, each tagged with a
 * unique id. subscribe appends to the list and returns a closure that erases its entry by that id.
 * publish copies the list's callback pointers under the lock and then calls them with the lock
 * released. Anything a callback throws is logged and swallowed.
 */
#include "daemon/events.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>

#include "platform/log.hpp"

namespace murvex::daemon::events {
namespace {

// The id, not the callable, identifies a registration, so subscribing the same function twice
// yields two entries that detach independently.
struct Registration {
    std::uint64_t id;
    std::shared_ptr<Callback> callback;
};

struct Registry {
    std::mutex mu;
    // Keys stay once created, also when their list becomes empty.
    std::map<std::string, std::vector<Registration>> subscribers;
    std::uint64_t next_id = 1;
};

// Leaked: detached threads may publish while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

const platform::log::Logger& log() {
    static const auto* logger = new platform::log::Logger(platform::log::get_logger("murvex.events"));
    return *logger;
}

}  // namespace

Detach subscribe(const std::string& event_name, Callback callback) {
    auto& r = registry();
    std::uint64_t id;
    {
        std::lock_guard lock(r.mu);
        id = r.next_id++;
        // The callback is held through a shared_ptr so a snapshot taken by publish keeps it alive
        // even if it is detached while running.
        r.subscribers[event_name].push_back({id, std::make_shared<Callback>(std::move(callback))});
    }
    // Name and id are captured by value; once the entry is erased, erase_if finds nothing, which
    // is why a second call is a no-op.
    return [event_name, id] {
        auto& reg = registry();
        std::lock_guard lock(reg.mu);
        auto it = reg.subscribers.find(event_name);
        if (it == reg.subscribers.end()) return;
        std::erase_if(it->second, [id](const Registration& entry) { return entry.id == id; });
    };
}

void publish(const std::string& event_name, const Args& args) {
    std::vector<std::shared_ptr<Callback>> snapshot;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.subscribers.find(event_name);
        if (it == r.subscribers.end()) return;
        // Because of the snapshot, a callback detached during this publish still runs this round,
        // and one subscribed during it waits for the next publish.
        for (auto& entry : it->second) snapshot.push_back(entry.callback);
    }
    for (auto& callback : snapshot) {
        try {
            (*callback)(args);
        } catch (const std::exception& e) {
            log().log_exc(platform::log::Level::WARNING, std::current_exception(), "subscriber for '{}' raised: {}",
                          event_name, e.what());
        } catch (...) {
            log().log_exc(platform::log::Level::WARNING, std::current_exception(), "subscriber for '{}' raised: {}",
                          event_name, "");
        }
    }
}

int subscriber_count(const std::string& event_name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.subscribers.find(event_name);
    // Keys are never removed, so -1 means never subscribed, while 0 means every registration was
    // detached.
    return it == r.subscribers.end() ? -1 : static_cast<int>(it->second.size());
}

}  // namespace murvex::daemon::events
