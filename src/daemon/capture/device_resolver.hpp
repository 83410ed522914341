// Turns the capture child's device events into device switches. Events
// arrive on the current child's status reader; one worker thread at a time
// settles each burst (a plug or unplug fires several), hands the final
// payload to the device-change observers and, between recordings only, asks
// the supervisor to switch when the device the live child bound is no longer
// the one it should record from. A pin the fresh child could not bind is
// remembered with the device set it failed under, so a fall-back does not
// read as a pending change that re-switches for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "daemon/capture/device_events.hpp"
#include "daemon/capture/provider.hpp"
#include "daemon/capture/supervisor.hpp"

namespace murvex::daemon::capture::device_resolver {

using supervisor::ChildPtr;
using Payload = device_events::Payload;

inline constexpr double SETTLE_SEC = 0.2;
// Events that never pause for SETTLE_SEC are handled after this long anyway:
// a storm must not postpone a needed switch for ever.
inline constexpr double SETTLE_MAX_SEC = 2.0;

// The debounce's timing seam.
class ResolverClock {
public:
    explicit ResolverClock(double settle_sec = SETTLE_SEC, double settle_max_sec = SETTLE_MAX_SEC);
    virtual ~ResolverClock() = default;

    // Waits up to the settle time on `rearm`: true as soon as it is set (a
    // newer payload landed), false after a quiet settle time. With a settle
    // time of 0 it answers the flag's state at once.
    virtual bool settle(const provider::Event& rearm) const;
    // Monotonic seconds, for the cap on the total settle.
    virtual double now() const;
    double settle_max_sec() const { return settle_max_sec_; }

private:
    double settle_sec_;
    double settle_max_sec_;
};

// What the resolver asks of the capture supervisor.
class Supervisor {
public:
    virtual ~Supervisor() = default;
    virtual ChildPtr current_child() = 0;
    virtual bool recording() = 0;
    virtual bool shutting_down() = 0;
    // True exactly when a fresh child became current.
    virtual bool retarget(const std::string& reason) = 0;
};

// The real supervisor behind that interface.
class SupervisorLink : public Supervisor {
public:
    explicit SupervisorLink(supervisor::SupervisedCaptureProvider& sup) : sup_(sup) {}
    ChildPtr current_child() override { return sup_.current_child(); }
    bool recording() override { return sup_.is_recording(); }
    bool shutting_down() override { return sup_.view().shutting_down; }
    bool retarget(const std::string& reason) override { return sup_.retarget(reason); }

private:
    supervisor::SupervisedCaptureProvider& sup_;
};

class DeviceResolver : public supervisor::DeviceResolver, public std::enable_shared_from_this<DeviceResolver> {
public:
    // Starts no thread. Must be owned by a shared_ptr (the worker keeps it alive).
    explicit DeviceResolver(std::shared_ptr<Supervisor> sup, std::shared_ptr<ResolverClock> clock = nullptr);

    // Inline on `child`'s status reader: stores the payload and makes sure a
    // worker will take it. Bounded work, no waiting.
    void on_event(const ChildPtr& child, const nlohmann::ordered_json& payload) override;
    // Called under the supervisor's swap lock: takes only the resolver's own
    // leaf lock.
    void reset_target(const provider::DeviceStatus& status) override;
    // The record-end replay of the last readable payload.
    void reevaluate() override;

    // Read by tests.
    bool worker_running();
    struct Target {
        bool seeded = false;
        std::optional<std::string> uid;  // none is a valid bind: no default was readable
        bool operator==(const Target&) const = default;
    };
    Target open_target();
    using Memo = std::pair<std::optional<std::string>, std::set<std::string>>;
    std::optional<Memo> unbindable();

private:
    void loop();
    void apply(const Payload& payload);
    void seed();
    void reset_locked(const provider::DeviceStatus& status);

    std::shared_ptr<Supervisor> sup_;
    std::shared_ptr<ResolverClock> clock_;

    std::mutex lock_;  // pending_ and running_
    std::optional<Payload> pending_;
    bool running_ = false;
    provider::Event newer_;

    std::mutex state_mu_;  // a leaf: never held across a call out
    Target open_target_;
    std::uint64_t generation_ = 0;  // bumped by every reset_target
    std::optional<Memo> unbindable_;
    std::optional<Payload> last_payload_;
};

// Every supervisor built afterwards composes this resolver. The application
// calls it once at start-up, before it builds the capture supervisor.
void install();

}  // namespace murvex::daemon::capture::device_resolver
