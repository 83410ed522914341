/*
 * Keeps one process-wide list of observer callbacks, each tagged with a token that increases on
 * every registration, and passes payloads to them. `observe` appends an entry and returns a
 * closure that erases that entry by its token. `notify` copies the callback pointers under the
 * mutex and calls them after releasing it, so a callback may itself observe or detach without
 * deadlocking.
 */
#include "daemon/capture/device_events.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log.hpp"

namespace murvex::daemon::capture::device_events {

namespace {

struct Registry {
    std::mutex mu;  // guards the list only; no callback runs under it
    std::uint64_t next_token = 1;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<const Callback>>> observers;
};

Registry& registry() {
    // Never deleted, so detach closures that run late still find a live registry.
    static auto* r = new Registry;
    return *r;
}

const platform::log::Logger& logger() {
    static const auto* log = new platform::log::Logger(platform::log::get_logger("murvex.capture"));
    return *log;
}

}  // namespace

Detach observe(Callback callback) {
    auto& r = registry();
    std::uint64_t token;
    {
        std::lock_guard lock(r.mu);
        // Tokens are never reused, so a stale detach cannot remove a later registration.
        token = r.next_token++;
        r.observers.emplace_back(token, std::make_shared<const Callback>(std::move(callback)));
    }
    return [token] {
        auto& reg = registry();
        std::lock_guard lock(reg.mu);
        auto it = std::find_if(reg.observers.begin(), reg.observers.end(),
                               [token](const auto& entry) { return entry.first == token; });
        if (it != reg.observers.end()) reg.observers.erase(it);
    };
}

void notify(const Payload& payload) {
    std::vector<std::shared_ptr<const Callback>> copy;
    {
        auto& r = registry();
        std::lock_guard lock(r.mu);
        // Shared pointers keep a callback detached mid-pass alive until the pass finishes.
        for (const auto& [token, callback] : r.observers) copy.push_back(callback);
    }
    for (const auto& callback : copy) {
        try {
            // An empty callback is skipped rather than throwing `std::bad_function_call`.
            if (*callback) (*callback)(payload);
        } catch (...) {
            logger().exception("device-event observer raised");
        }
    }
}

void _reset_for_tests() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.observers.clear();
}

}  // namespace murvex::daemon::capture::device_events
