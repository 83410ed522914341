// The seam between the application and one capture child process:
// `CaptureProvider`, through which the supervisor drives one child, and
// `ChildCaptureProvider`, which spawns the child from our own executable and
// owns the application ends of its three pipes.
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
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/capture/wire.hpp"
#include "platform/log.hpp"

namespace murvex::daemon::capture::provider {

using wire::CaptureFrame;
using wire::StatusMessage;
// What a child's open bound: device_uid, device_fell_back, device_requested,
// available_uids (only the keys the child sent).
using DeviceStatus = nlohmann::ordered_json;

using FrameHandler = std::function<void(const CaptureFrame&)>;
using LiveHandler = std::function<void()>;
// A device event: its name and its fields (the record without kind and event).
using EventHandler = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

// A manual-reset event flag that any thread may set, clear, test or wait on.
class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // True when set within `timeout_sec` of real time (at once when already set).
    bool wait(double timeout_sec) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

inline const char* const DEVICE_EVENTS[] = {"devices_changed", "default_input_changed", "device_dead"};
bool is_device_event(const std::string& event);

// "murvex.capture": the provider, recovery and supervisor all log here.
const platform::log::Logger& logger();

class CaptureProvider {
public:
    virtual ~CaptureProvider() = default;
    // Spawns the child open-but-stopped; never waits for the open.
    virtual void warm() = 0;
    virtual void set_event_handler(EventHandler handler) = 0;
    // One recording cycle on the open stream; `capture_live` fires once, after
    // the cycle's first frame went to `on_frame`.
    virtual void record_start(FrameHandler on_frame, LiveHandler capture_live = {}) = 0;
    virtual void record_stop() = 0;
    virtual void request_diag_snapshot() = 0;
    // Best effort; may block while the child's native close hangs.
    virtual void shutdown() = 0;
    virtual bool is_alive() = 0;
    virtual void kill() = 0;
    // True once the open resolved (ready or error) within the time-out.
    virtual bool wait_ready(double timeout_sec) = 0;
    virtual bool is_ready() = 0;
    virtual std::optional<StatusMessage> open_error() = 0;
    virtual std::optional<double> first_open_ms() = 0;
    virtual DeviceStatus device_status() = 0;
};

// A status value as a log line shows it: {'key': 'text', 'n': 1.5, 'x': None}.
std::string render_value(const nlohmann::ordered_json& value);

// The command-line prefix that starts our own image.
std::vector<std::string> app_executable();

// The configured input-device UID: a non-empty text, else none. Read at
// every warm, so a changed setting reaches the next child spawned.
std::optional<std::string> configured_device_uid();

class ChildCaptureProvider : public CaptureProvider {
public:
    ChildCaptureProvider();
    ~ChildCaptureProvider() override;
    ChildCaptureProvider(const ChildCaptureProvider&) = delete;
    ChildCaptureProvider& operator=(const ChildCaptureProvider&) = delete;

    void warm() override;
    void set_event_handler(EventHandler handler) override;
    void record_start(FrameHandler on_frame, LiveHandler capture_live = {}) override;
    void record_stop() override;
    void request_diag_snapshot() override;
    void shutdown() override;
    bool is_alive() override;
    void kill() override;
    bool wait_ready(double timeout_sec) override;
    bool is_ready() override;
    std::optional<StatusMessage> open_error() override;
    std::optional<double> first_open_ms() override;
    DeviceStatus device_status() override;

    // The child's process id, or -1 before warm.
    int pid() const;
    // Best effort, never throws.
    void send_control(std::string_view msg);

private:
    struct Core;
    struct Cycle;
    static void read_status(const std::shared_ptr<Core>& core);
    static void drain(const std::shared_ptr<Core>& core, const std::shared_ptr<Cycle>& cycle);
    void end_cycle(bool join);
    void await_exit();

    std::shared_ptr<Core> core_;
    std::mutex cycle_mu_;  // guards cycle_ only; never held across a join
    std::shared_ptr<Cycle> cycle_;
};

}  // namespace murvex::daemon::capture::provider
