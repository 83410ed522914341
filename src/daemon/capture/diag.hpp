// The capture child's hardware diagnostics: listeners on the audio hardware
// that report device events on the status pipe, the per-cycle statistics of
// the audio callbacks, and the stall snapshot the supervisor asks for.
//
// Threads: the child's main thread installs and takes snapshots; the HAL's
// notice thread runs the handlers; the audio callback thread notes callbacks
// and ring drops. The callback thread never waits, so every statistic is an
// atomic read and written as a whole value.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "daemon/capture/wire.hpp"
#include "platform/audio_devices.hpp"

namespace murvex::daemon::capture::diag {

namespace hal = platform::audio_devices;

using hal::fourcc;
inline constexpr hal::ObjectId CA_OBJECT_SYSTEM = hal::SYSTEM_OBJECT;
inline constexpr std::uint32_t CA_SCOPE_GLOBAL = hal::SCOPE_GLOBAL;

struct EventSelector {
    std::string_view event;
    hal::Selector selector;
};
// System-object listeners, in registration order.
inline constexpr std::array<EventSelector, 3> CA_SYSTEM_SELECTORS = {{
    {"default_input_changed", fourcc("dIn ")},
    {"devices_changed", fourcc("dev#")},
    {"service_restarted", fourcc("srst")},
}};
// Watched-device listeners, in registration order.
inline constexpr std::array<EventSelector, 3> CA_DEVICE_SELECTORS = {{
    {"device_dead", fourcc("livn")},
    {"sample_rate_changed", fourcc("nsrt")},
    {"stream_format_changed", fourcc("sfmt")},
}};
inline constexpr hal::Selector CA_SEL_DEFAULT_INPUT = CA_SYSTEM_SELECTORS[0].selector;
inline constexpr hal::Selector CA_SEL_DEVICES = CA_SYSTEM_SELECTORS[1].selector;
inline constexpr hal::Selector CA_SEL_NOMINAL_RATE = CA_DEVICE_SELECTORS[1].selector;
inline constexpr hal::Selector CA_SEL_RUNNING_SOMEWHERE = fourcc("gone");

// The identity and scheduling class of the calling thread: `native_id`, and
// `qos_class` with `relative_priority` where the platform can report them.
// Never throws.
wire::StatusMessage read_callback_qos();

// PortAudio callback status flags, as text ("input overflow, ...").
std::string status_flags_text(unsigned long flags);

// What the snapshot reads of the input stream; none where the stream offers no such query.
class StreamProbe {
public:
    virtual ~StreamProbe() = default;
    virtual std::optional<bool> is_active() const = 0;
    virtual std::optional<bool> is_stopped() const = 0;
    virtual std::optional<double> cpu_load() const = 0;
};

class CaptureDiag {
public:
    // `binding` reads properties and holds listeners; `device_binding` serves
    // the device-state reads. Both come from the HAL factory when null.
    explicit CaptureDiag(wire::Connection& status, std::shared_ptr<hal::AudioHal> binding = nullptr,
                         std::shared_ptr<hal::AudioHal> device_binding = nullptr);
    CaptureDiag(const CaptureDiag&) = delete;
    CaptureDiag& operator=(const CaptureDiag&) = delete;

    // Registers the listeners and sends the baseline "devices_changed". Throws on failure.
    void install();

    // Cycle statistics.
    void on_record_start();
    void note_callback(std::size_t samples, unsigned long status_flags);  // audio callback thread
    void note_ring_drop();                                                // audio callback thread
    wire::StatusMessage snapshot(const StreamProbe* stream);

    // Read by tests.
    std::optional<hal::ObjectId> watched_device() const;
    std::int64_t fire_count(std::string_view event) const;

private:
    using Registration = std::tuple<hal::ObjectId, hal::Selector, hal::ListenerProc>;

    void send(std::string_view event, const wire::StatusMessage& fields = nullptr);
    void bump(std::string_view event, const wire::StatusMessage& fields = nullptr);
    wire::StatusMessage assemble_device_state();
    void attach_device();
    void detach_device_locked();
    void read_default_device();
    void on_system(std::string_view event, hal::Selector selector);
    void on_device(std::string_view event, hal::Selector selector, hal::ObjectId fired);

    static constexpr std::int64_t kNoDevice = -1;

    wire::Connection& status_;
    std::shared_ptr<hal::AudioHal> binding_;
    std::shared_ptr<hal::AudioHal> device_binding_;
    std::atomic<std::int64_t> device_{kNoDevice};
    std::array<std::atomic<std::int64_t>, 6> fire_counts_{};
    std::mutex procs_mu_;  // orders listener moves between install and the notice thread
    std::vector<Registration> system_procs_;
    std::vector<Registration> device_procs_;

    // Cycle statistics; NaN stands for none in the reals.
    std::atomic<double> last_callback_monotonic_;
    std::atomic<std::int64_t> frame_count_{0};
    std::atomic<std::int64_t> sample_count_{0};
    std::atomic<unsigned long> last_status_flags_{0};
    std::atomic<double> gap_min_;
    std::atomic<double> gap_max_;
    std::atomic<double> gap_sum_{0.0};
    std::atomic<std::int64_t> gap_count_{0};
    std::atomic<bool> sched_taken_{false};
    std::atomic<std::int64_t> sched_native_id_{0};
    std::atomic<bool> sched_has_qos_{false};
    std::atomic<std::uint32_t> sched_qos_class_{0};
    std::atomic<int> sched_relative_priority_{0};
    std::atomic<std::int64_t> ring_drops_{0};
};

}  // namespace murvex::daemon::capture::diag
