// The application's one capture object. It keeps exactly one capture child
// warm, runs one recording cycle at a time under a numbered epoch, judges a
// start by its first frame, respawns on a positive death signal or a missed
// start deadline, switches devices only between cycles, and reports capture
// faults. Repair happens between cycles, never during one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "daemon/capture/provider.hpp"
#include "daemon/capture/recovery.hpp"

namespace murvex::daemon::capture::supervisor {

using provider::CaptureFrame;
using provider::CaptureProvider;
using provider::Event;
using ChildPtr = std::shared_ptr<CaptureProvider>;
using ProviderFactory = std::function<ChildPtr()>;
using Callback = std::function<void()>;

class SupervisedCaptureProvider;

// What the supervisor asks of input-device selection's resolver. The base
// does nothing; input-device selection installs the real one.
class DeviceResolver {
public:
    virtual ~DeviceResolver() = default;
    // A device event from `child`; runs inline on its status reader.
    virtual void on_event(const ChildPtr& child, const nlohmann::ordered_json& payload);
    // Re-baselines the open target; called under the swap lock, so it must
    // take no lock of the supervisor and never block.
    virtual void reset_target(const provider::DeviceStatus& status);
    // Replays the latest device payload once the supervisor is idle.
    virtual void reevaluate();
};
using ResolverFactory = std::function<std::shared_ptr<DeviceResolver>(SupervisedCaptureProvider&)>;
// Every supervisor built afterwards composes its resolver through `factory`.
void set_resolver_factory(ResolverFactory factory);

class SupervisedCaptureProvider {
public:
    explicit SupervisedCaptureProvider(ProviderFactory provider_factory = {},
                                       std::shared_ptr<recovery::SupervisorClock> clock = nullptr,
                                       int max_respawns = recovery::MAX_RESPAWNS);
    ~SupervisedCaptureProvider();
    SupervisedCaptureProvider(const SupervisedCaptureProvider&) = delete;
    SupervisedCaptureProvider& operator=(const SupervisedCaptureProvider&) = delete;

    // Boot: spawns the child (bounded respawns) and starts the death watch.
    void warm();
    bool is_ready();
    // Wake probe: re-warms a dead or never-ready child unless a cycle is active.
    void rewarm();

    bool is_recording() const { return recording_.load(); }
    // The cycle's epoch whenever a cycle was opened, however its start ended;
    // none when refused (a cycle is active, or the supervisor shut down).
    // capture_live fired: live. on_start_death fired: gave up. Neither: aborted.
    std::optional<std::int64_t> record_start(provider::FrameHandler on_frame, Callback capture_live = {},
                                             Callback on_give_up = {}, Callback on_start_death = {},
                                             const Event* abort = nullptr);
    // A stop for a retired or superseded cycle changes nothing.
    void record_stop(std::int64_t epoch);

    // Confirm-before-retire device switch; true when a fresh child became
    // current (or one was spawned because there was none).
    bool retarget(const std::string& reason = "device_event");
    // One-way: stops the current child within the stop budget.
    void shutdown();

    // A consistent view for input-device selection's resolver.
    struct View {
        bool recording = false;
        bool shutting_down = false;
        ChildPtr child;
    };
    View view() const;
    ChildPtr current_child() const;

private:
    struct FramePath;
    enum class Series { Alive, Exhausted, Preempted };
    struct OwnedStop {
        bool owned = false;
        ChildPtr child;
        std::int64_t recorded_samples = 0;
        std::optional<double> live_since;
    };

    ChildPtr make_child();
    ChildPtr settled_child() const;
    ChildPtr spawn_warm(bool felt, std::optional<ChildPtr> expect = std::nullopt, bool idle_only = false);
    Series respawn_on_death(const std::string& reason, std::optional<ChildPtr> expect);
    void watch_death();
    void death_watch_pass(std::int64_t& flagged_epoch, int& backoff, int& skip);

    bool start_healthy(std::int64_t epoch, const Event* abort, const provider::FrameHandler& on_frame);
    provider::FrameHandler watched(const provider::FrameHandler& on_frame);
    void request_diag_snapshot();
    bool retire_cycle(std::int64_t epoch);
    OwnedStop stop_owned_stream(std::int64_t epoch);
    bool under_delivered(std::int64_t samples, std::optional<double> live_since) const;
    void await_stops_on(const ChildPtr& child, const Event* abort);
    std::string classify_retarget_error();

    ProviderFactory factory_;
    std::shared_ptr<recovery::SupervisorClock> clock_;
    const int max_respawns_;
    const double open_status_timeout_ = recovery::OPEN_STATUS_TIMEOUT_SEC;
    const double open_ready_budget_ = recovery::OPEN_READY_BUDGET_SEC;

    // The only lock: field access only, never across a call that can block.
    mutable std::mutex swap_lock_;
    mutable std::condition_variable turn_cv_;  // spawn turns and stops in flight, with swap_lock_
    bool spawn_busy_ = false;          // a kill-then-spawn is running
    ChildPtr stopping_;                // child whose record_stop is running
    ChildPtr child_;
    std::int64_t cycle_ = 0;
    Callback on_give_up_;
    std::optional<double> live_since_;
    std::optional<double> last_retarget_at_;
    recovery::StoredDiag start_diag_{0, recovery::StartDiag::object()};

    std::atomic<bool> recording_{false};
    std::atomic<bool> shutting_down_{false};
    std::atomic<std::int64_t> retired_{0};
    std::atomic<std::int64_t> child_cycles_{0};

    std::shared_ptr<FramePath> frames_;
    Event death_watch_stop_;
    std::thread death_watch_;
    std::shared_ptr<DeviceResolver> resolver_;
};

}  // namespace murvex::daemon::capture::supervisor
