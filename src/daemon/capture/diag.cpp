/*
 * Reports audio hardware events from the capture child and keeps per-cycle statistics of its audio
 * callbacks. CaptureDiag registers listeners through binding_ on the system object, and through
 * attach_device on the current default input device. attach_device drops the previous device's
 * listeners under procs_mu_ whenever the default changes. Each firing goes through bump, which
 * counts it by its position in wire::HARDWARE_EVENTS and sends a diag record on the status
 * connection, with a fresh device-state read where the device set matters. The audio thread
 * updates atomics in note_callback and note_ring_drop; on_record_start zeroes them, and snapshot
 * reads them together with live hardware properties.
 */
#include "daemon/capture/diag.hpp"

#include <chrono>
#include <cmath>
#include <dlfcn.h>
#include <limits>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <portaudio.h>

#include "daemon/capture/devices.hpp"

namespace murvex::daemon::capture::diag {

namespace {

// NaN marks an unset real, because an atomic double has no separate empty state; real_or_null
// turns NaN into JSON null.
constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

double monotonic_seconds() {
    // steady_clock keeps gaps unaffected by wall-clock changes; the result is in seconds.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

wire::StatusMessage real_or_null(double value) {
    return std::isnan(value) ? wire::StatusMessage(nullptr) : wire::StatusMessage(value);
}

template <typename T>
wire::StatusMessage or_null(const std::optional<T>& value) {
    return value ? wire::StatusMessage(*value) : wire::StatusMessage(nullptr);
}

// An unknown event returns the length of HARDWARE_EVENTS, and callers count only slots below the
// size of fire_counts_.
std::size_t event_slot(std::string_view event) {
    for (std::size_t i = 0; i < std::size(wire::HARDWARE_EVENTS); ++i)
        if (wire::HARDWARE_EVENTS[i] == event) return i;
    return std::size(wire::HARDWARE_EVENTS);
}

}  // namespace

wire::StatusMessage read_callback_qos() {
    wire::StatusMessage record = wire::StatusMessage::object();
    // The kernel thread id is recorded first, so it survives any failure in the QoS lookup below.
    record["native_id"] = static_cast<std::int64_t>(::syscall(SYS_gettid));
    try {
        // Resolved afresh each call; a platform without the call keeps the id alone.
        using SelfFn = void* (*)();
        using GetQosFn = int (*)(void*, std::uint32_t*, int*);
        // Both symbols are looked up by name at run time, so the code links and runs where
        // pthread_get_qos_class_np does not exist.
        void* self_sym = ::dlsym(RTLD_DEFAULT, "pthread_self");
        void* qos_sym = ::dlsym(RTLD_DEFAULT, "pthread_get_qos_class_np");
        if (!self_sym || !qos_sym) return record;
        std::uint32_t qos_class = 0;
        int relative_priority = 0;
        reinterpret_cast<GetQosFn>(qos_sym)(reinterpret_cast<SelfFn>(self_sym)(), &qos_class, &relative_priority);
        record["qos_class"] = qos_class;
        record["relative_priority"] = relative_priority;
    } catch (...) {
    }
    return record;
}

std::string status_flags_text(unsigned long flags) {
    // Names are joined in this fixed order; other bits are not shown. Example:
    // paInputOverflow|paPrimingOutput gives "input overflow, priming output", and a value holding
    // only unknown bits gives "".
    static constexpr std::pair<unsigned long, const char*> kNames[] = {
        {paInputOverflow, "input overflow"},   {paInputUnderflow, "input underflow"},
        {paOutputOverflow, "output overflow"}, {paOutputUnderflow, "output underflow"},
        {paPrimingOutput, "priming output"},
    };
    std::string text;
    for (const auto& [bit, name] : kNames) {
        if (!(flags & bit)) continue;
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// binding_ is filled now, while a null device_binding_ is filled only by install. The NaN start
// values make the first callback and the gap extremes read as unset.
CaptureDiag::CaptureDiag(wire::Connection& status, std::shared_ptr<hal::AudioHal> binding,
                         std::shared_ptr<hal::AudioHal> device_binding)
    : status_(status),
      binding_(binding ? std::move(binding) : hal::resolve_device_binding()),
      device_binding_(std::move(device_binding)),
      last_callback_monotonic_(kNone),
      gap_min_(kNone),
      gap_max_(kNone) {}

void CaptureDiag::install() {
    if (!device_binding_) device_binding_ = hal::resolve_device_binding();
    // The default is read before any listener exists, so attach_device knows which object to
    // watch.
    read_default_device();
    {
        std::lock_guard lock(procs_mu_);
        // Each proc is kept in system_procs_ for the object's life; registration results are
        // discarded.
        for (const auto& [event, selector] : CA_SYSTEM_SELECTORS) {
            auto proc = hal::AudioHal::make_listener(
                [this, event, selector](hal::ObjectId) { on_system(event, selector); });
            (void)binding_->add_listener(CA_OBJECT_SYSTEM, selector, proc);
            system_procs_.emplace_back(CA_OBJECT_SYSTEM, selector, std::move(proc));
        }
    }
    attach_device();
    // This baseline counts as one devices_changed firing until on_record_start resets the counts.
    bump("devices_changed", assemble_device_state());
}

void CaptureDiag::read_default_device() {
    // A failed read stores kNoDevice, which attach_device treats as nothing to watch.
    const auto id = binding_->read_uint32(CA_OBJECT_SYSTEM, CA_SEL_DEFAULT_INPUT);
    device_.store(id ? static_cast<std::int64_t>(*id) : kNoDevice);
}

void CaptureDiag::attach_device() {
    // Under one lock, so a default change firing during install cannot lose
    // or strand a registration.
    std::lock_guard lock(procs_mu_);
    // Old listeners are removed first, so at most one device's set is registered at a time.
    detach_device_locked();
    const std::int64_t device = device_.load();
    if (device == kNoDevice) return;
    const auto object = static_cast<hal::ObjectId>(device);
    // Each handler gets the id of the firing object, which on_device uses to read the new nominal
    // rate.
    for (const auto& [event, selector] : CA_DEVICE_SELECTORS) {
        auto proc = hal::AudioHal::make_listener(
            [this, event, selector](hal::ObjectId fired) { on_device(event, selector, fired); });
        (void)binding_->add_listener(object, selector, proc);
        device_procs_.emplace_back(object, selector, std::move(proc));
    }
}

void CaptureDiag::detach_device_locked() {
    for (const auto& [object, selector, proc] : device_procs_) (void)binding_->remove_listener(object, selector, proc);
    device_procs_.clear();  // released only after their removal
}

void CaptureDiag::on_system(std::string_view event, hal::Selector selector) {
    if (selector == CA_SEL_DEFAULT_INPUT) {
        read_default_device();
        const std::int64_t device = device_.load();
        wire::StatusMessage fields = wire::StatusMessage::object();
        // kNoDevice goes out as null, never as -1.
        fields["device"] = device == kNoDevice ? wire::StatusMessage(nullptr) : wire::StatusMessage(device);
        const wire::StatusMessage state = assemble_device_state();
        fields["available_uids"] = state["available_uids"];
        fields["default_uid"] = state["default_uid"];
        bump(event, fields);  // the record goes out before the listeners move
        attach_device();
    } else if (selector == CA_SEL_DEVICES) {
        // A device-list change carries the full state; service_restarted goes out with no fields.
        bump(event, assemble_device_state());
    } else {
        bump(event);
    }
}

void CaptureDiag::on_device(std::string_view event, hal::Selector selector, hal::ObjectId fired) {
    if (selector == CA_SEL_NOMINAL_RATE) {
        // A failed rate read sends "value" as null.
        bump(event, {{"value", or_null(binding_->read_float64(fired, CA_SEL_NOMINAL_RATE))}});
    } else if (event == "device_dead") {
        // Only device_dead carries device state; stream_format_changed sends no fields.
        bump(event, assemble_device_state());
    } else {
        bump(event);
    }
}

void CaptureDiag::bump(std::string_view event, const wire::StatusMessage& fields) {
    const std::size_t slot = event_slot(event);
    if (slot < fire_counts_.size()) fire_counts_[slot].fetch_add(1);  // counted even if the send is lost
    send(event, fields);
}

void CaptureDiag::send(std::string_view event, const wire::StatusMessage& fields) {
    try {
        // Only WireError is caught here; any other exception from the send reaches the caller.
        status_.send_status(wire::diag_record(event, fields));
    } catch (const wire::WireError&) {
        // The application has gone; device events are best effort.
    }
}

wire::StatusMessage CaptureDiag::assemble_device_state() {
    wire::StatusMessage state = wire::StatusMessage::object();
    try {
        // A binding over device_binding_ is built on each call, so every state is a fresh hardware
        // read.
        const devices::DeviceBinding binding(device_binding_);
        const devices::DeviceState read = devices::device_state(&binding);
        state["available_uids"] = or_null(read.available_uids);
        state["default_uid"] = or_null(read.default_uid);
    } catch (...) {
        // A failed read is two nones, never an empty list: the resolver would
        // take an empty list as every device gone.
        state["available_uids"] = nullptr;
        state["default_uid"] = nullptr;
    }
    return state;
}

void CaptureDiag::on_record_start() {
    // Every statistic is reset except the scheduling fields. Those stay hidden until sched_taken_
    // is set again by the cycle's first callback; device_ and the listeners are left untouched.
    for (auto& count : fire_counts_) count.store(0);
    frame_count_.store(0);
    sample_count_.store(0);
    last_callback_monotonic_.store(kNone);
    last_status_flags_.store(0);
    gap_min_.store(kNone);
    gap_max_.store(kNone);
    gap_sum_.store(0.0);
    gap_count_.store(0);
    sched_taken_.store(false);
    ring_drops_.store(0);
}

void CaptureDiag::note_callback(std::size_t samples, unsigned long status_flags) {
    const double now = monotonic_seconds();
    // Each field is a separate load and store rather than a compare-exchange, which holds only
    // while one thread makes these calls. Example: callbacks at 10.000, 10.010 and 10.030 s give
    // gap_min 0.010, gap_max 0.020, gap_sum 0.030 and gap_count 2, and thus a mean of 0.015.
    const double last = last_callback_monotonic_.load(std::memory_order_relaxed);
    // A cycle's first callback has no predecessor, so it sets the time but records no gap.
    if (!std::isnan(last)) {
        const double gap = now - last;
        const double lo = gap_min_.load(std::memory_order_relaxed);
        const double hi = gap_max_.load(std::memory_order_relaxed);
        if (std::isnan(lo) || gap < lo) gap_min_.store(gap, std::memory_order_relaxed);
        if (std::isnan(hi) || gap > hi) gap_max_.store(gap, std::memory_order_relaxed);
        gap_sum_.store(gap_sum_.load(std::memory_order_relaxed) + gap, std::memory_order_relaxed);
        gap_count_.fetch_add(1, std::memory_order_relaxed);
    }
    last_callback_monotonic_.store(now, std::memory_order_relaxed);
    frame_count_.fetch_add(1, std::memory_order_relaxed);
    sample_count_.fetch_add(static_cast<std::int64_t>(samples), std::memory_order_relaxed);
    // The acquire pairs with the release store below, so snapshot never sees sched_taken_ true
    // without the id and QoS fields written before it.
    if (!sched_taken_.load(std::memory_order_acquire)) {
        // Once per cycle, on its first callback: which thread runs the audio.
        const wire::StatusMessage qos = read_callback_qos();
        sched_native_id_.store(qos["native_id"].get<std::int64_t>(), std::memory_order_relaxed);
        const bool has_qos = qos.contains("qos_class");
        if (has_qos) {
            sched_qos_class_.store(qos["qos_class"].get<std::uint32_t>(), std::memory_order_relaxed);
            sched_relative_priority_.store(qos["relative_priority"].get<int>(), std::memory_order_relaxed);
        }
        sched_has_qos_.store(has_qos, std::memory_order_relaxed);
        sched_taken_.store(true, std::memory_order_release);
    }
    // Zero flags leave the last nonzero value in place, so the snapshot shows the cycle's latest
    // trouble rather than the latest callback.
    if (status_flags != 0) last_status_flags_.store(status_flags, std::memory_order_relaxed);
}

void CaptureDiag::note_ring_drop() { ring_drops_.fetch_add(1, std::memory_order_relaxed); }

wire::StatusMessage CaptureDiag::snapshot(const StreamProbe* stream) {
    // These hardware properties are read at snapshot time, not taken from the cycle atomics.
    const auto default_now = binding_->read_uint32(CA_OBJECT_SYSTEM, CA_SEL_DEFAULT_INPUT);
    const std::int64_t device = device_.load();
    std::optional<std::uint32_t> running;
    // Without a watched device, device_running_somewhere is null.
    if (device != kNoDevice) running = binding_->read_uint32(static_cast<hal::ObjectId>(device), CA_SEL_RUNNING_SOMEWHERE);

    // Statistics are read one by one while callbacks may still run, so they can come from slightly
    // different moments.
    const std::int64_t gap_count = gap_count_.load();
    const double gap_sum = gap_sum_.load();

    wire::StatusMessage fire_counts = wire::StatusMessage::object();
    // Each key is the HARDWARE_EVENTS name at the same slot as its count.
    for (std::size_t i = 0; i < fire_counts_.size(); ++i) fire_counts[std::string(wire::HARDWARE_EVENTS[i])] = fire_counts_[i].load();

    wire::StatusMessage sched = nullptr;
    if (sched_taken_.load(std::memory_order_acquire)) {
        sched = wire::StatusMessage::object();
        sched["native_id"] = sched_native_id_.load();
        if (sched_has_qos_.load()) {
            sched["qos_class"] = sched_qos_class_.load();
            sched["relative_priority"] = sched_relative_priority_.load();
        }
    }
    const unsigned long flags = last_status_flags_.load();

    wire::StatusMessage snap = wire::StatusMessage::object();
    snap["device"] = device == kNoDevice ? wire::StatusMessage(nullptr) : wire::StatusMessage(device);
    // True only when a device is watched, the default read succeeds, and the default still names
    // that device.
    snap["is_still_default_input"] =
        device != kNoDevice && default_now && static_cast<std::int64_t>(*default_now) == device;
    snap["fire_counts"] = fire_counts;
    snap["stream_active"] = stream ? or_null(stream->is_active()) : wire::StatusMessage(nullptr);
    snap["stream_stopped"] = stream ? or_null(stream->is_stopped()) : wire::StatusMessage(nullptr);
    snap["last_callback_monotonic"] = real_or_null(last_callback_monotonic_.load());
    snap["frame_count"] = frame_count_.load();
    snap["sample_count"] = sample_count_.load();
    snap["gap_min"] = real_or_null(gap_min_.load());
    snap["gap_max"] = real_or_null(gap_max_.load());
    // With no gaps yet, the mean is null rather than a division by zero.
    snap["gap_mean"] = gap_count > 0 ? wire::StatusMessage(gap_sum / static_cast<double>(gap_count))
                                     : wire::StatusMessage(nullptr);
    snap["cpu_load"] = stream ? or_null(stream->cpu_load()) : wire::StatusMessage(nullptr);
    snap["callback_sched"] = sched;
    snap["ring_drops"] = ring_drops_.load();
    // Zero means no callback reported trouble this cycle, and it goes out as null.
    snap["last_status_flags"] = flags ? wire::StatusMessage(status_flags_text(flags)) : wire::StatusMessage(nullptr);
    snap["device_running_somewhere"] = or_null(running);
    return snap;
}

std::optional<hal::ObjectId> CaptureDiag::watched_device() const {
    const std::int64_t device = device_.load();
    if (device == kNoDevice) return std::nullopt;
    return static_cast<hal::ObjectId>(device);
}

std::int64_t CaptureDiag::fire_count(std::string_view event) const {
    const std::size_t slot = event_slot(event);
    // Events outside HARDWARE_EVENTS read as 0 instead of failing.
    return slot < fire_counts_.size() ? fire_counts_[slot].load() : 0;
}

}  // namespace murvex::daemon::capture::diag
