// The process-wide registry of observers of settled input-device changes.
// The device resolver hands every settled payload here, so a Settings
// microphone picker refreshes while it is on screen. The registry outlives
// any one capture child or resolver. Callbacks run on the resolver's worker
// thread; one that touches the user interface posts to the main thread.
#pragma once

#include <functional>

#include <nlohmann/json.hpp>

namespace murvex::daemon::capture::device_events {

// The device-state payload: available_uids, default_uid and whatever else
// the event carried, handed on unchanged.
using Payload = nlohmann::ordered_json;
using Callback = std::function<void(const Payload&)>;
using Detach = std::function<void()>;

// Registers `callback` (again, if already registered: each registration is
// called). The detach function ends this one registration; calling it again
// does nothing.
Detach observe(Callback callback);

// Calls every registration in order, outside the lock. A failing callback is
// logged and the rest still run; nothing reaches the caller.
void notify(const Payload& payload);

// Empties the registry; earlier detach functions then do nothing.
void _reset_for_tests();

}  // namespace murvex::daemon::capture::device_events
