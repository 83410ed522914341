/*
 * Implements the capture supervisor's timing and reporting helpers: waits that can be cut short by
 * an abort flag and measured on a chosen clock, a SupervisorClock that judges first-frame and stop
 * deadlines, a replaceable process-wide FaultSink that forwards to telemetry, and readers that
 * turn a child's open status and start diagnosis into log lines and wedge reports.
 * route_open_status waits for the child's open, then reports an error, or the latency and any
 * device fallback. note_start_respawn builds the diagnosis that a caller stores with its epoch,
 * and note_start_giveup attaches it to a wedge report only when that epoch still matches. Device
 * UIDs are logged only as tags from devices::uid_tag.
 */
#include "daemon/capture/recovery.hpp"

#include "daemon/capture/devices.hpp"

#include <algorithm>
#include <mutex>

#include "data/telemetry.hpp"

namespace murvex::daemon::capture::recovery {

namespace runloop = platform::runloop;

// Fractional seconds since the clock's own epoch, so only differences between two readings carry
// meaning.
double seconds_of(const runloop::Clock& clock) {
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

// Built on first use and shared by every default argument of wait_abortable.
const runloop::Clock& steady_clock() {
    static const runloop::SteadyClock clock;
    return clock;
}

// An abort flag that is already set returns false before any slice runs; one set mid-wait is seen
// after the current slice, so a 0.5 s budget runs at most about 50 slices of 0.01 s.
bool wait_abortable(const TimedWait& wait, double budget, const Event* abort, const runloop::Clock& clock) {
    if (abort == nullptr) return wait(budget);
    // The deadline is fixed once, so slices that overrun cannot stretch the budget.
    const double deadline = seconds_of(clock) + budget;
    while (!abort->is_set()) {
        const double remaining = deadline - seconds_of(clock);
        if (remaining <= 0) return false;
        // The last slice shrinks to what remains: with 0.004 s left it waits 0.004 s, not
        // ABORT_POLL_SEC.
        if (wait(std::min(remaining, ABORT_POLL_SEC))) return true;
    }
    return false;
}

// ---- SupervisorClock ----

SupervisorClock::SupervisorClock(double start_deadline, double stop_budget, std::shared_ptr<runloop::Clock> time)
    : start_deadline_(start_deadline), stop_budget_(stop_budget), time_(std::move(time)) {
    // A null time source becomes a fresh steady clock, so time_ is never null and time() and now()
    // may dereference it.
    if (!time_) time_ = std::make_shared<runloop::SteadyClock>();
}

bool SupervisorClock::wait_event(const Event& event, double timeout_sec) const {
    // On the steady clock the event's own timed wait already measures the right time.
    if (dynamic_cast<const runloop::SteadyClock*>(time_.get()) != nullptr) return event.wait(timeout_sec);
    // Another time source (a test's manual clock) moves on its own schedule:
    // re-check it often rather than sleeping on real time.
    const double deadline = now() + timeout_sec;
    for (;;) {
        if (event.is_set()) return true;
        if (now() >= deadline) return false;
        // Each pause is 1 ms of real time; the loop ends only when the event is set or this clock
        // reaches the deadline.
        if (event.wait(0.001)) return true;
    }
}

bool SupervisorClock::first_frame_healthy(const Event& first_frame, const Event* abort) const {
    // Both the deadline and the abort slices are measured on time_, the same clock that now()
    // reads.
    return wait_abortable([&](double t) { return wait_event(first_frame, t); }, start_deadline_, abort, *time_);
}

// No abort flag here: the stop budget is waited in one piece.
bool SupervisorClock::stopped_clean(const Event& stopped) const { return wait_event(stopped, stop_budget_); }

double SupervisorClock::now() const { return seconds_of(*time_); }

// ---- fault reports ----

void FaultSink::breadcrumb(const std::string& category, const std::string& message, const std::string& level,
                           const nlohmann::json& data) {
    data::telemetry::breadcrumb(category, message, level, data);
}

void FaultSink::set_tag(const std::string& key, const std::string& value) { data::telemetry::set_tag(key, value); }

void FaultSink::capture_wedge(const std::string& reason, int respawn_count, const std::optional<nlohmann::json>& detail,
                              const std::string& level) {
    data::telemetry::capture_wedge(reason, respawn_count, detail, level);
}

namespace {

// Allocated and never freed, so the mutex and slot outlive static destruction and late reports
// still find them.
std::mutex& sink_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::shared_ptr<FaultSink>& sink_slot() {
    static auto* slot = new std::shared_ptr<FaultSink>(std::make_shared<FaultSink>());
    return *slot;
}

// Values as a log line's "%s" shows them: text bare, none as None.
std::string text_of(const nlohmann::ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    return provider::render_value(value);
}

// UIDs can carry device names and hardware addresses: logs get a tag.
std::string uid_text(const nlohmann::ordered_json& value) {
    return devices::uid_tag(value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt);
}

std::string text_of(const std::optional<double>& value) {
    return value ? provider::render_value(nlohmann::ordered_json(*value)) : "None";
}

nlohmann::ordered_json member(const nlohmann::ordered_json& map, const char* key) {
    // A non-object map or a missing key yields JSON null, so callers treat absent fields as null
    // and text_of prints them as None.
    if (map.is_object() && map.contains(key)) return map.at(key);
    return nullptr;
}

}  // namespace

FaultSink& faults() {
    // Each call hands out the sink alive at that moment; the sink outlives
    // the call because the slot's old value is only replaced, never freed
    // while a test still reports through it.
    std::lock_guard lock(sink_mutex());
    return *sink_slot();
}

void set_fault_sink_for_testing(std::shared_ptr<FaultSink> sink) {
    // Replaced sinks are kept here for good, so a reference handed out earlier by faults() stays
    // valid.
    static auto* retired = new std::vector<std::shared_ptr<FaultSink>>;
    std::lock_guard lock(sink_mutex());
    retired->push_back(sink_slot());
    // A null argument installs a fresh telemetry-forwarding sink.
    sink_slot() = sink ? std::move(sink) : std::make_shared<FaultSink>();
}

// ---- open-status routing and start diagnosis ----

std::string classify_open_error(const std::optional<std::string>& selected,
                                const std::optional<std::vector<std::string>>& available,
                                const std::optional<std::string>& /*default_uid*/) {
    // default_uid is ignored. Example: selected "a" with available ["b"] gives FALL_TO_DEFAULT;
    // with ["a"] it gives CONTENTION.
    if (!selected || !available) return CONTENTION;
    const bool present = std::find(available->begin(), available->end(), *selected) != available->end();
    return present ? CONTENTION : FALL_TO_DEFAULT;
}

void route_open_status(provider::CaptureProvider& child, bool felt, double status_timeout) {
    const auto& log = provider::logger();
    // A timeout is only logged; no wedge report or breadcrumb is sent.
    if (!child.wait_ready(status_timeout)) {
        log.error("capture child open timed out (no open status reported)");
        return;
    }
    if (auto error = child.open_error()) {
        const auto latency = member(*error, "latency_ms");
        log.error("capture child open_error latency_ms={}", text_of(latency));
        // latency_ms and exc come from the error message, and either becomes null when the child
        // did not send it.
        nlohmann::json detail = {{"exc", member(*error, "exc")}, {"latency_ms", latency}};
        faults().capture_wedge("open_error", 0, detail, "warning");
        return;
    }
    const auto latency = child.first_open_ms();
    log.info("capture child open_ready latency_ms={}", text_of(latency));
    log_device_fallback(child.device_status());
    // With no latency, or at most 2000 ms, nothing more is reported: 1800 ms stops after the info
    // line, 2500 ms goes on to a log line, a tag and a breadcrumb.
    if (!latency || *latency <= SLOW_OPEN_MS) return;
    log.log(felt ? platform::log::Level::WARNING : platform::log::Level::INFO,
            "capture child slow open latency_ms={} felt={}", text_of(latency), felt);
    faults().set_tag("capture.first_open_ms", text_of(latency));
    faults().breadcrumb("recording", "slow open", felt ? "warning" : "info",
                        {{"first_open_ms", *latency}, {"felt", felt}});
}

StartDiag note_start_respawn(double deadline, int attempt, std::int64_t child_cycle, const std::string& mode) {
    provider::logger().info(
        "start unhealthy: no first frame in {}s, respawn attempt {} child_cycle={} mode={}",
        fmt::format("{:.1f}", deadline), attempt, child_cycle, mode);
    // Returned so the caller can pair it with its epoch as the StoredDiag that note_start_giveup
    // later checks.
    StartDiag diag = {{"mode", mode}, {"child_cycle", child_cycle}, {"attempts", attempt}};
    faults().breadcrumb("recording", "start respawn", "info", nlohmann::json(diag));
    return diag;
}

void note_start_giveup(std::int64_t epoch, const StoredDiag& diag, provider::CaptureProvider* child, int attempts) {
    // A superseded start may still be running beside a newer press: its
    // diagnosis must never be pinned on this cycle's give-up.
    const StartDiag in_use =
        diag.first == epoch ? diag.second : StartDiag{{"attempts", attempts}, {"diag_superseded", true}};
    provider::logger().info("record_start cycle={} no first frame (start unhealthy) mode={} child_cycle={} attempts={}",
                            epoch, text_of(member(in_use, "mode")), text_of(member(in_use, "child_cycle")),
                            text_of(member(in_use, "attempts")));
    // A non-object diagnosis is replaced by an empty object so the epoch and device keys can be
    // added.
    nlohmann::ordered_json detail = in_use.is_object() ? in_use : nlohmann::ordered_json::object();
    detail["epoch"] = epoch;
    if (child != nullptr) {
        // Only the cached open report: a live device read could block here,
        // exactly when the audio system may be wedged.
        const auto status = child->device_status();
        const auto available = member(status, "available_uids");
        detail["device_uid"] = member(status, "device_uid");
        detail["device_requested"] = member(status, "device_requested");
        detail["device_fell_back"] = member(status, "device_fell_back");
        detail["available_uid_count"] =
            available.is_array() ? nlohmann::ordered_json(available.size()) : nlohmann::ordered_json(nullptr);
        detail["open_error"] = child->open_error().has_value();
    }
    const auto count = member(in_use, "attempts");
    // The respawn count comes from the chosen diagnosis, so a superseded one reports the passed-in
    // attempts; a non-integer count becomes 0.
    const int respawn_count = count.is_number_integer() ? count.get<int>() : 0;
    faults().capture_wedge("start_giveup", respawn_count, nlohmann::json(detail), "error");
}

void log_device_fallback(const provider::DeviceStatus& status) {
    const auto fell_back = member(status, "device_fell_back");
    // Only a true boolean counts; a missing or non-boolean flag logs nothing.
    if (!fell_back.is_boolean() || !fell_back.get<bool>()) return;
    const auto requested = member(status, "device_requested");
    const auto bound = member(status, "device_uid");
    const auto available = member(status, "available_uids");
    const auto& log = provider::logger();
    // Without an enumeration it cannot be told whether the requested device was connected, so a
    // neutral warning is logged.
    if (!available.is_array() || available.empty()) {
        log.warning("capture child device fell back opened=system_default requested_uid={} bound_uid={}",
                    uid_text(requested), uid_text(bound));
        return;
    }
    // The requested UID is compared as a JSON value, so a null request matches no listed string
    // and takes the info branch.
    const bool connected = std::find(available.begin(), available.end(), requested) != available.end();
    if (connected) {
        log.warning(
            "capture child device bind failed: requested device is connected but did not resolve "
            "opened=system_default requested_uid={} bound_uid={}",
            uid_text(requested), uid_text(bound));
    } else {
        log.info(
            "capture child using system default: pinned device not connected opened=system_default "
            "requested_uid={} bound_uid={}",
            uid_text(requested), uid_text(bound));
    }
}

}  // namespace murvex::daemon::capture::recovery
