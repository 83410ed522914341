// The capture supervisor's budgets, its clock and abortable waits, and the
// functions that turn a child's open and a failed start into log lines and
// telemetry. Nothing here knows about processes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/capture/provider.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::capture::recovery {

// ---- budgets (the recording lifecycle reads several of them) ----
inline constexpr double START_DEADLINE_SEC = 0.5;
inline constexpr double STOP_BUDGET_SEC = 0.5;
inline constexpr int MAX_RESPAWNS = 3;
inline constexpr double OPEN_READY_BUDGET_SEC = 4.0;
inline constexpr double DEATH_WATCH_INTERVAL_SEC = 0.3;
inline constexpr double UNDER_DELIVERY_RATIO = 0.75;
inline constexpr double UNDER_DELIVERY_MIN_SEC = 3.0;
inline constexpr double SLOW_OPEN_MS = 2000.0;
// A device switch waits twice the slow-open threshold for its fresh child.
inline constexpr double RETARGET_READY_BUDGET_SEC = SLOW_OPEN_MS * 2.0 / 1000.0;
inline constexpr double OPEN_STATUS_TIMEOUT_SEC = 150.0;
inline constexpr double RETARGET_MIN_INTERVAL_SEC = 2.0;
inline constexpr const char* CONTENTION = "contention";
inline constexpr const char* FALL_TO_DEFAULT = "fall_to_default";
inline constexpr double ABORT_POLL_SEC = 0.01;

using provider::Event;

// A timed wait: true when the awaited thing happened within the time-out.
using TimedWait = std::function<bool(double timeout_sec)>;

// Seconds on `clock` (monotonic).
double seconds_of(const platform::runloop::Clock& clock);
// The process's steady clock.
const platform::runloop::Clock& steady_clock();

// True when `wait` resolved inside `budget`; false on the budget or on `abort`
// (the caller reads `abort` to tell them apart). With an abort flag the wait
// runs in slices of ABORT_POLL_SEC so that a released press is noticed quickly.
bool wait_abortable(const TimedWait& wait, double budget, const Event* abort,
                    const platform::runloop::Clock& clock = steady_clock());

// Turns a cycle's first frame and a clean stop into verdicts against their
// deadlines, and lends the supervisor its time source. A test substitutes a
// clock over a ManualClock and may script the waits.
class SupervisorClock {
public:
    explicit SupervisorClock(double start_deadline = START_DEADLINE_SEC, double stop_budget = STOP_BUDGET_SEC,
                             std::shared_ptr<platform::runloop::Clock> time = nullptr);
    virtual ~SupervisorClock() = default;

    // True when the cycle's first frame arrived within the start deadline.
    virtual bool first_frame_healthy(const Event& first_frame, const Event* abort = nullptr) const;
    // One unsliced wait of the stop budget.
    virtual bool stopped_clean(const Event& stopped) const;
    // Monotonic seconds; never blocks.
    virtual double now() const;
    // A timed wait of `event` measured on this clock. With a clock that is not
    // the steady clock it re-checks that clock every millisecond.
    virtual bool wait_event(const Event& event, double timeout_sec) const;

    const platform::runloop::Clock& time() const { return *time_; }
    double start_deadline() const { return start_deadline_; }
    double stop_budget() const { return stop_budget_; }

private:
    double start_deadline_;
    double stop_budget_;
    std::shared_ptr<platform::runloop::Clock> time_;
};

// ---- fault reports ----
// Where the capture faults go: the telemetry front, unless a test installed
// a recorder. Calls never throw.
class FaultSink {
public:
    virtual ~FaultSink() = default;
    virtual void breadcrumb(const std::string& category, const std::string& message, const std::string& level,
                            const nlohmann::json& data);
    virtual void set_tag(const std::string& key, const std::string& value);
    virtual void capture_wedge(const std::string& reason, int respawn_count,
                               const std::optional<nlohmann::json>& detail, const std::string& level);
};
FaultSink& faults();
// Null restores the telemetry front.
void set_fault_sink_for_testing(std::shared_ptr<FaultSink> sink);

// ---- open-status routing and start diagnosis ----
using StartDiag = nlohmann::ordered_json;             // {mode, child_cycle, attempts}
using StoredDiag = std::pair<std::int64_t, StartDiag>;  // (epoch, diagnosis)

// FALL_TO_DEFAULT when a selected device is missing from the enumeration,
// CONTENTION otherwise (present but busy, or the default was the target).
// With no enumeration at all the cause is unknown; it counts as contention.
std::string classify_open_error(const std::optional<std::string>& selected,
                                const std::optional<std::vector<std::string>>& available,
                                const std::optional<std::string>& default_uid);

// Waits for a fresh child's open report and reports what it says.
void route_open_status(provider::CaptureProvider& child, bool felt, double status_timeout);

StartDiag note_start_respawn(double deadline, int attempt, std::int64_t child_cycle, const std::string& mode);

void note_start_giveup(std::int64_t epoch, const StoredDiag& diag, provider::CaptureProvider* child, int attempts);

void log_device_fallback(const provider::DeviceStatus& status);

}  // namespace murvex::daemon::capture::recovery
