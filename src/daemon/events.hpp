// A process-wide, synchronous publish/subscribe registry of named events.
// Subscribers run on the publisher's thread; the registry lock is never held
// while one runs, so a subscriber may publish, subscribe and detach freely.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace murvex::daemon::events {

// What a publisher passes: positional and named arguments, handed on unchanged.
struct Args {
    std::vector<nlohmann::json> positional;
    std::map<std::string, nlohmann::json> named;
};

using Callback = std::function<void(const Args&)>;
using Detach = std::function<void()>;

// Registers `callback` for `event_name`. The returned function removes exactly
// this registration; calling it again does nothing.
Detach subscribe(const std::string& event_name, Callback callback);

// Calls every callback registered for the event, in subscription order, on the
// calling thread. A subscriber that throws is logged and the rest still run.
void publish(const std::string& event_name, const Args& args = {});

// How many registrations the event has now (-1 when it was never subscribed).
int subscriber_count(const std::string& event_name);

}  // namespace murvex::daemon::events
