// Scripted stand-ins for the capture supervisor's timing tables: a fake child
// provider, a clock whose waits move a ManualClock instead of real time, and
// recorders for log lines and fault reports.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/capture/provider.hpp"
#include "daemon/capture/recovery.hpp"
#include "daemon/capture/supervisor.hpp"
#include "platform/log.hpp"
#include "platform/runloop.hpp"

namespace murvex::testkit::capture {

namespace cap = murvex::daemon::capture;
using cap::provider::Event;
using platform::runloop::ManualClock;

// What one fake child does.
struct ChildScript {
    // Ready resolves the open at warm and reports ready; Error resolves it at warm with an
    // open_error report and a fixed 40 ms latency; Never leaves it unresolved until the test calls
    // resolve().
    enum class Open { Ready, Error, Never };
    // False makes the child dead from warm onward, so record_start hands out no frames and
    // is_alive reports false.
    bool alive_on_warm = true;
    Open open = Open::Ready;
    // Reported by first_open_ms once resolved, except under Open::Error, which always reports
    // 40.0; nullopt gives no latency even after a ready open.
    std::optional<double> open_ms = 120.0;
    // Frames handed out synchronously by each record_start, in samples per frame.
    std::vector<int> frames = {1024};
    cap::provider::DeviceStatus device_status = {{"device_uid", "mic-a"}, {"device_fell_back", false},
                                                 {"device_requested", nullptr},
                                                 {"available_uids", {"mic-a", "mic-b"}}};
    // shutdown then blocks on hang_released until kill sets it, or for up to 30 s of real time.
    bool hang_on_shutdown = false;
    // warm throws before setting any state, so warmed() stays false and the child never resolves.
    bool throw_on_warm = false;
    // Runs inside every sliced wait_ready with the manual time so far (seconds).
    std::function<void(double)> on_wait;
};

// Counters are atomics because the supervisor's threads bump them while the test thread reads
// them. Short waits move the shared ManualClock; long waits block on real events.
class FakeChild : public cap::provider::CaptureProvider {
public:
    FakeChild(int serial, ChildScript script, std::shared_ptr<ManualClock> clock)
        : serial(serial), script_(std::move(script)), clock_(std::move(clock)) {}

    const int serial;
    // Each counter goes up once per call of the matching override, whatever the script says.
    std::atomic<int> record_starts{0}, record_stops{0}, kills{0}, snapshots{0}, shutdowns{0};
    // Set only by kill, so a hanging shutdown ends when the supervisor kills the child.
    Event hang_released;

    // The open resolves here for Ready and Error; under Never only resolve() can resolve it later.
    void warm() override {
        if (script_.throw_on_warm) throw std::runtime_error("spawn refused");
        warmed_ = true;
        alive_ = script_.alive_on_warm;
        if (script_.open != ChildScript::Open::Never) resolved_.set();
    }
    void set_event_handler(cap::provider::EventHandler handler) override {
        std::lock_guard lock(mu_);
        handler_ = std::move(handler);
    }
    // The frame handler is stored before the alive check, so a test can push more frames through
    // last_on_frame() even for a dead or failed child. Frames arrive synchronously on the caller's
    // thread, and capture_live fires once, after the first frame. For example, frames {1024, 512}
    // gives a 1024-sample frame, then capture_live, then a 512-sample frame, every sample 7. Empty
    // frames never signal live.
    void record_start(cap::provider::FrameHandler on_frame, cap::provider::LiveHandler capture_live) override {
        ++record_starts;
        {
            std::lock_guard lock(mu_);
            last_on_frame_ = on_frame;
        }
        if (!alive_ || script_.open == ChildScript::Open::Error) return;
        bool first = true;
        for (int n : script_.frames) {
            cap::provider::CaptureFrame frame;
            frame.samples.assign(static_cast<std::size_t>(n), 7);
            on_frame(frame);
            if (first && capture_live) capture_live();
            first = false;
        }
    }
    void record_stop() override { ++record_stops; }
    void request_diag_snapshot() override { ++snapshots; }
    void shutdown() override {
        ++shutdowns;
        // The wait is in real seconds, not manual time, so a shutdown that is never released costs
        // 30 s of wall time.
        if (script_.hang_on_shutdown) hang_released.wait(30.0);
        alive_ = false;
    }
    bool is_alive() override {
        // The hook is cleared before it runs, so it fires once even if it calls is_alive itself.
        if (auto hook = std::exchange(on_first_is_alive, nullptr)) hook();
        return alive_;
    }
    // Runs once, inside the next is_alive call (set it before the child is shared).
    std::function<void()> on_first_is_alive;
    // kill does not resolve the open: a long wait_ready on an unresolved child wakes here and
    // returns false.
    void kill() override {
        ++kills;
        alive_ = false;
        hang_released.set();
        resolved_or_dead_.set();
    }
    // Short waits are one scripted slice. A resolved child returns at once. Otherwise on_wait runs
    // with the manual time, then the clock jumps by the whole timeout, and the result is
    // rechecked, so on_wait can call resolve() to land the open inside that slice. At manual time
    // 2.0 with timeout 0.5, on_wait sees 2.0 and the clock ends at 2.5.
    bool wait_ready(double timeout) override {
        // The background open-status routing waits 150 s: it must wait on its
        // own and never move the scripted clock.
        if (timeout > 60.0) {
            resolved_or_dead_.wait(timeout);
            return resolved_.is_set();
        }
        if (resolved_.is_set()) return true;
        if (script_.on_wait) script_.on_wait(seconds_now());
        clock_->advance(platform::runloop::seconds(timeout));
        return resolved_.is_set();
    }
    // An Error open is resolved but never ready.
    bool is_ready() override { return resolved_.is_set() && script_.open == ChildScript::Open::Ready; }
    std::optional<cap::provider::StatusMessage> open_error() override {
        if (!resolved_.is_set() || script_.open != ChildScript::Open::Error) return std::nullopt;
        return cap::provider::StatusMessage{{"kind", "open_error"}, {"exc", "OSError('busy')"}, {"latency_ms", 40.0}};
    }
    std::optional<double> first_open_ms() override {
        if (!resolved_.is_set()) return std::nullopt;
        return script_.open == ChildScript::Open::Error ? std::optional<double>(40.0) : script_.open_ms;
    }
    cap::provider::DeviceStatus device_status() override {
        // An empty object stands for no device until a successful open has resolved.
        if (!resolved_.is_set() || script_.open == ChildScript::Open::Error) return cap::provider::DeviceStatus::object();
        return script_.device_status;
    }

    // Test controls.
    void die() {
        // Wakes a long wait_ready without resolving the open, so that wait returns false.
        alive_ = false;
        resolved_or_dead_.set();
    }
    void resolve() {
        // Both events are set, so a long wait_ready wakes and returns true.
        resolved_.set();
        resolved_or_dead_.set();
    }
    bool warmed() const { return warmed_; }
    cap::provider::FrameHandler last_on_frame() {
        std::lock_guard lock(mu_);
        return last_on_frame_;
    }
    // The handler is copied under the lock and called outside it, so a handler that calls
    // set_event_handler does not deadlock on the non-recursive mu_.
    void emit_device_event(const std::string& name, const nlohmann::ordered_json& payload) {
        cap::provider::EventHandler handler;
        {
            std::lock_guard lock(mu_);
            handler = handler_;
        }
        if (handler) handler(name, payload);
    }

private:
    // Manual time in seconds, the value passed to on_wait.
    double seconds_now() const { return cap::recovery::seconds_of(*clock_); }
    ChildScript script_;
    std::shared_ptr<ManualClock> clock_;
    std::atomic<bool> warmed_{false}, alive_{false};
    // resolved_ records that the open finished; resolved_or_dead_ also wakes on death, and only
    // the long wait_ready waits on it.
    Event resolved_, resolved_or_dead_;
    std::mutex mu_;
    cap::provider::EventHandler handler_;
    cap::provider::FrameHandler last_on_frame_;
};

// Builds fake children from a queue of scripts (the default script once empty)
// and keeps every child it made.
class FakeFactory {
public:
    explicit FakeFactory(std::shared_ptr<ManualClock> clock) : clock_(std::move(clock)) {}

    // Each copy is consumed by one factory call, in push order.
    void push(ChildScript script, int times = 1) {
        std::lock_guard lock(mu_);
        for (int i = 0; i < times; ++i) scripts_.push_back(script);
    }
    void set_default(ChildScript script) {
        std::lock_guard lock(mu_);
        default_ = std::move(script);
    }
    // One-shot: the next factory call clears it and throws before the hook runs, so no script is
    // consumed and no serial is used.
    void fail_next() { fail_next_ = true; }
    // Runs inside every factory call, before the child is made.
    void on_make(std::function<void()> hook) {
        std::lock_guard lock(mu_);
        on_make_ = std::move(hook);
    }

    // The lambda captures this, so the FakeFactory must outlive every use of the returned factory.
    // The hook is copied and run outside the lock, so it may call push, made or count.
    cap::supervisor::ProviderFactory factory() {
        return [this]() -> cap::supervisor::ChildPtr {
            if (fail_next_.exchange(false)) throw std::runtime_error("factory failed");
            std::function<void()> hook;
            {
                std::lock_guard lock(mu_);
                hook = on_make_;
            }
            if (hook) hook();
            std::lock_guard lock(mu_);
            ChildScript script = default_;
            if (!scripts_.empty()) {
                script = scripts_.front();
                scripts_.pop_front();
            }
            // Serials follow creation order starting at 1, matching child(serial) and made()
            // indexing.
            auto child = std::make_shared<FakeChild>(static_cast<int>(made_.size()) + 1, std::move(script), clock_);
            made_.push_back(child);
            return child;
        };
    }
    std::vector<std::shared_ptr<FakeChild>> made() {
        std::lock_guard lock(mu_);
        return made_;
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return made_.size();
    }
    std::shared_ptr<FakeChild> child(std::size_t serial) {
        std::lock_guard lock(mu_);
        // Serial 0 or any serial above count() gives nullptr.
        return serial >= 1 && serial <= made_.size() ? made_[serial - 1] : nullptr;
    }

private:
    std::shared_ptr<ManualClock> clock_;
    std::mutex mu_;
    std::deque<ChildScript> scripts_;
    ChildScript default_;
    std::vector<std::shared_ptr<FakeChild>> made_;
    std::atomic<bool> fail_next_{false};
    std::function<void()> on_make_;
};

// A supervisor clock whose waits jump a ManualClock forward instead of
// sleeping: a missed deadline costs no real time and the timeline is exact.
class ScriptedClock : public cap::recovery::SupervisorClock {
public:
    // Only the start deadline can be changed; the stop budget is always STOP_BUDGET_SEC.
    explicit ScriptedClock(std::shared_ptr<ManualClock> manual, double start_deadline = cap::recovery::START_DEADLINE_SEC)
        : SupervisorClock(start_deadline, cap::recovery::STOP_BUDGET_SEC, manual), manual_(std::move(manual)) {}
    // The same slice as FakeChild::wait_ready: on_wait may set the event before the clock jumps by
    // the whole timeout.
    bool wait_event(const Event& event, double timeout) const override {
        if (event.is_set()) return true;
        if (on_wait) on_wait(cap::recovery::seconds_of(*manual_));
        manual_->advance(platform::runloop::seconds(timeout));
        return event.is_set();
    }
    // The stop verdict waits on a real thread: give it real time.
    bool stopped_clean(const Event& stopped) const override { return stopped.wait(stop_budget()); }
    // Runs inside every scripted wait with the manual time so far (seconds).
    std::function<void(double)> on_wait;

private:
    std::shared_ptr<ManualClock> manual_;
};

struct FaultCall {
    std::string kind;  // "breadcrumb", "tag", "wedge"
    std::string name;  // message, tag key or wedge reason
    std::string level;
    // Nonzero only for wedge calls; breadcrumbs and tags record 0.
    int respawn_count = 0;
    // Holds the breadcrumb data, the tag value as a JSON string, or the wedge detail, which is
    // null when absent.
    nlohmann::json data;
};

class FaultRecorder : public cap::recovery::FaultSink {
public:
    // The first argument is dropped, so it cannot be matched by named().
    void breadcrumb(const std::string&, const std::string& message, const std::string& level,
                    const nlohmann::json& data) override {
        add({"breadcrumb", message, level, 0, data});
    }
    void set_tag(const std::string& key, const std::string& value) override { add({"tag", key, "", 0, value}); }
    void capture_wedge(const std::string& reason, int respawn_count, const std::optional<nlohmann::json>& detail,
                       const std::string& level) override {
        add({"wedge", reason, level, respawn_count, detail ? *detail : nlohmann::json()});
    }
    std::vector<FaultCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // Filters a copy taken under the lock, so callers may run while other threads keep recording.
    std::vector<FaultCall> named(const std::string& kind, const std::string& name) {
        std::vector<FaultCall> out;
        for (auto& c : calls())
            if (c.kind == kind && c.name == name) out.push_back(c);
        return out;
    }

private:
    void add(FaultCall call) {
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(call));
    }
    std::mutex mu_;
    std::vector<FaultCall> calls_;
};

class LogRecorder : public platform::log::Handler {
public:
    void emit(const platform::log::Record& record) override {
        std::lock_guard lock(mu_);
        records_.push_back(record);
    }
    std::vector<platform::log::Record> records() {
        std::lock_guard lock(mu_);
        return records_;
    }
    // Messages that start with `prefix`, at any level.
    std::vector<platform::log::Record> starting(const std::string& prefix) {
        std::vector<platform::log::Record> out;
        for (auto& r : records())
            if (r.message.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

private:
    std::mutex mu_;
    std::vector<platform::log::Record> records_;
};

// Installs the recorders for one test and removes them afterwards.
struct Recorders {
    std::shared_ptr<FaultRecorder> faults = std::make_shared<FaultRecorder>();
    std::shared_ptr<LogRecorder> logs = std::make_shared<LogRecorder>();
    // The reset clears earlier handlers before DEBUG is set, so this test's recorder sees every
    // record, debug included.
    Recorders() {
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        platform::log::add_handler(logs);
        cap::recovery::set_fault_sink_for_testing(faults);
    }
    // The fault sink goes back to null, but the DEBUG root level stays until the next reset.
    ~Recorders() {
        cap::recovery::set_fault_sink_for_testing(nullptr);
        platform::log::remove_handler(logs);
    }
};

}  // namespace murvex::testkit::capture
