/*
 * Runs the audio-capture child: it opens one input stream, reports the result on the status pipe,
 * then drives recording from messages on the control pipe. The stream callback copies each block
 * into a `CaptureRing`, whose drain thread sends the frames over the frame pipe off the audio
 * thread. Stream construction goes through a factory: PortAudio by default, or one registered
 * under a "source:name" environment setting. Objects the audio thread, the drain or diagnostic
 * listeners may touch are handed to `keep_until_exit`, so any exit path can leave at once without
 * releasing them.
 */
#include "daemon/capture/child.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <typeinfo>

#include <fmt/format.h>
#include <portaudio.h>

#include "daemon/capture/devices.hpp"
#include "platform/audio_devices.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::capture::child {

namespace hal = platform::audio_devices;

// ---- CaptureRing ----

CaptureRing::CaptureRing(Send send, std::size_t maxlen, OnDrop on_drop)
    : send_(std::move(send)), maxlen_(std::max<std::size_t>(maxlen, 1)), on_drop_(std::move(on_drop)) {}

// Stopping here flushes the queued frames and joins the drain thread before the members go away.
CaptureRing::~CaptureRing() { stop(); }

// When the ring is full (the capacity is at least 1), the oldest frame is discarded and `on_drop_`
// runs under the lock. The new frame is always kept. For example, with maxlen 3 and 3 frames
// queued, the front frame goes and the size stays 3.
void CaptureRing::enqueue(wire::CaptureFrame frame) {
    {
        std::lock_guard lock(mu_);
        if (deque_.size() >= maxlen_) {
            deque_.pop_front();
            if (on_drop_) on_drop_();
        }
        deque_.push_back(std::move(frame));
    }
    cond_.notify_one();
}

// `joinable` alone is not enough: a drain that ended on a failed send stays joinable until it is
// joined, so the per-thread flag tells running threads from finished ones.
bool CaptureRing::draining_thread_alive() const { return thread_.joinable() && thread_alive_ && thread_alive_->load(); }

// Each start gets a fresh alive flag. The thread holds its own copy of the pointer, so a later
// start that replaces `thread_alive_` cannot free the flag that an older thread still writes.
void CaptureRing::start() {
    if (draining_thread_alive()) return;
    if (thread_.joinable()) thread_.join();  // a drain that ended on a failed send
    {
        std::lock_guard lock(mu_);
        draining_ = true;
    }
    thread_alive_ = std::make_shared<std::atomic<bool>>(true);
    thread_ = platform::spawn("capture-drain", [this, alive = thread_alive_] {
        try {
            drain();
        } catch (const std::exception& e) {
            // The application closed the frame pipe; the control pipe tells the rest.
            std::fprintf(stderr, "capture drain ended: %s\n", e.what());
        }
        alive->store(false);
    }, true);
}

// Clearing `draining_` does not discard frames. The drain keeps sending until the queue is empty,
// including frames queued during the flush, and only then exits and is joined.
void CaptureRing::stop() {
    {
        std::lock_guard lock(mu_);
        draining_ = false;
    }
    cond_.notify_one();
    if (!thread_.joinable()) return;
    thread_.join();
}

std::size_t CaptureRing::queued() const {
    std::lock_guard lock(mu_);
    return deque_.size();
}

// Returns only when it is stopped and the queue is empty. An exception from `send_` leaves the
// loop and is caught by the thread body in `start`.
void CaptureRing::drain() {
    (void)wire::set_thread_qos_user_interactive();
    for (;;) {
        wire::CaptureFrame frame;
        {
            std::unique_lock lock(mu_);
            cond_.wait(lock, [this] { return !draining_ || !deque_.empty(); });
            if (deque_.empty()) return;  // stopped and flushed
            frame = std::move(deque_.front());
            deque_.pop_front();
        }
        send_(frame);  // outside the lock: the callback never waits on the pipe
    }
}

// ---- PortAudio stream ----

PortAudioError::PortAudioError(std::string message, int code) : std::runtime_error(std::move(message)), code_(code) {}

namespace {

class PortAudioInputStream : public InputStream {
public:
    // Opens input only, as interleaved 16-bit samples at the device's high default latency. No
    // device index means the system default input. A missing default or an unknown index throws a
    // `PortAudioError` with code `paInvalidDevice`.
    explicit PortAudioInputStream(const StreamParams& params) : callback_(params.callback) {
        hal::ensure_portaudio();
        PaStreamParameters in{};
        in.device = params.device ? static_cast<PaDeviceIndex>(*params.device) : Pa_GetDefaultInputDevice();
        if (in.device == paNoDevice) throw PortAudioError("Error querying device -1", paInvalidDevice);
        const PaDeviceInfo* info = Pa_GetDeviceInfo(in.device);
        if (!info) throw PortAudioError(Pa_GetErrorText(paInvalidDevice), paInvalidDevice);
        in.channelCount = params.channels;
        in.sampleFormat = paInt16;
        in.suggestedLatency = info->defaultHighInputLatency;
        in.hostApiSpecificStreamInfo = nullptr;
        // `this` is handed to the stream as callback context, so the object must stay at one
        // address while the stream exists.
        const PaError err = Pa_OpenStream(&stream_, &in, nullptr, params.samplerate,
                                          static_cast<unsigned long>(params.blocksize), paNoFlag, &on_block, this);
        if (err != paNoError) throw PortAudioError(Pa_GetErrorText(err), err);
    }
    ~PortAudioInputStream() override { close(); }

    // `paStreamIsNotStopped` counts as success, so starting a stream that is already running does
    // not throw.
    void start() override {
        const PaError err = Pa_StartStream(stream_);
        if (err != paNoError && err != paStreamIsNotStopped) throw PortAudioError(Pa_GetErrorText(err), err);
    }
    void stop() override {
        if (stream_) (void)Pa_StopStream(stream_);
    }
    // Nulling the handle makes repeated `close` calls and the destructor no-ops. Afterwards the
    // status queries return none.
    void close() override {
        if (stream_) (void)Pa_CloseStream(stream_);
        stream_ = nullptr;
    }
    std::optional<bool> is_active() const override {
        if (!stream_) return std::nullopt;
        return Pa_IsStreamActive(stream_) == 1;
    }
    std::optional<bool> is_stopped() const override {
        if (!stream_) return std::nullopt;
        return Pa_IsStreamStopped(stream_) == 1;
    }
    std::optional<double> cpu_load() const override {
        if (!stream_) return std::nullopt;
        return Pa_GetStreamCpuLoad(stream_);
    }

private:
    // Runs on the audio thread. Blocks without input data are skipped, and it always continues, so
    // only `stop` or `close` ends delivery.
    static int on_block(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags flags, void* user) {
        auto* self = static_cast<PortAudioInputStream*>(user);
        if (input && self->callback_) self->callback_(static_cast<const std::int16_t*>(input), frames, flags);
        return paContinue;
    }

    StreamCallback callback_;
    PaStream* stream_ = nullptr;
};

class StreamFactoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Maps source, then name, to a factory, and is guarded by `mu`. The registry is never freed.
struct FactoryRegistry {
    std::mutex mu;
    std::map<std::string, std::map<std::string, StreamFactory>> sources;
};

FactoryRegistry& factory_registry() {
    static auto* r = new FactoryRegistry;
    return *r;
}

// Falls back to the raw name when demangling fails and keeps only the text after the last "::".
// For example, "std::runtime_error" becomes "runtime_error".
std::string demangled(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && text) ? text : name;
    std::free(text);
    const auto colon = out.rfind("::");
    return colon == std::string::npos ? out : out.substr(colon + 2);
}

// Escapes quotes and backslashes with a backslash and turns newlines into spaces. For example,
// it's becomes 'it\'s'.
std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += (c == '\n' ? ' ' : c);
    }
    return out + "'";
}

}  // namespace

std::unique_ptr<InputStream> open_portaudio_stream(const StreamParams& params) {
    return std::make_unique<PortAudioInputStream>(params);
}

// Registering a source and name that already exist replaces the earlier factory.
void register_stream_factory(const std::string& source, const std::string& name, StreamFactory factory) {
    auto& r = factory_registry();
    std::lock_guard lock(r.mu);
    r.sources[source][name] = std::move(factory);
}

// The setting is split at its last colon, so "a:b:c" selects source "a:b" and name "c". An unset
// or empty setting means PortAudio. A missing colon, source or name throws a `StreamFactoryError`.
StreamFactory resolve_stream_factory() {
    const char* value = std::getenv(STREAM_FACTORY_ENV);
    if (!value || !*value) return open_portaudio_stream;
    const std::string text = value;
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw StreamFactoryError(fmt::format("{} has no ':'", STREAM_FACTORY_ENV));
    const std::string source = text.substr(0, colon), name = text.substr(colon + 1);
    auto& r = factory_registry();
    std::lock_guard lock(r.mu);
    auto src = r.sources.find(source);
    if (src == r.sources.end()) throw StreamFactoryError(fmt::format("no stream source named {}", source));
    auto entry = src->second.find(name);
    if (entry == src->second.end()) throw StreamFactoryError(fmt::format("stream source {} has no {}", source, name));
    return entry->second;
}

// Only the callback and the device are set; every other stream parameter keeps its `StreamParams`
// default.
StreamParams stream_kwargs(StreamCallback callback, std::optional<int> device) {
    StreamParams params;
    params.callback = std::move(callback);
    params.device = device;
    return params;
}

// Produces, for example, `PortAudioError('msg', -9996)`, `runtime_error('boom')`, or
// `UnknownError()` for an exception that is not a `std::exception`.
std::string render_failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const PortAudioError& e) {
        return fmt::format("PortAudioError({}, {})", quoted(e.what()), e.code());
    } catch (const std::exception& e) {
        return fmt::format("{}({})", demangled(typeid(e).name()), quoted(e.what()));
    } catch (...) {
        return "UnknownError()";
    }
}

// ---- the worker ----

namespace {

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An unset or empty variable means no device was requested.
std::optional<std::string> requested_device_uid() {
    const char* value = std::getenv(DEVICE_UID_ENV);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// What the audio callback reads: filled on the main thread before the first
// start, never changed afterwards.
struct CallbackState {
    // `diag` is notified of every block, even while idle. `recording` only gates whether blocks
    // are queued.
    std::atomic<bool> recording{false};
    std::atomic<diag::CaptureDiag*> diag{nullptr};
    std::atomic<CaptureRing*> ring{nullptr};
};

// Holds an object until the process ends; its destructor never runs.
void keep_until_exit(std::shared_ptr<void> object) {
    // Both the lock and the vector are leaked on purpose, so kept objects are never destroyed, not
    // even during static destruction at exit.
    static auto* mu = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard lock(*mu);
    kept->push_back(std::move(object));
}

// An empty frame message marks the end of one recording cycle for the reader.
void send_cycle_end(wire::Connection& send_conn) {
    try {
        send_conn.send_bytes({});
    } catch (const wire::WireError&) {
        // The reader is gone; the control pipe will say so.
    }
}

}  // namespace

void run_capture_child(wire::Connection& send_conn, wire::Connection& control_conn, wire::Connection& status_conn) {
    (void)wire::set_thread_qos_user_interactive();

    // Shared with the callback, which may outlive this frame on a failure.
    auto state = std::make_shared<CallbackState>();
    // Copies rows × CHANNELS interleaved samples per block. For example, 512 rows of 1 channel
    // copy 512 values.
    StreamCallback callback = [state](const std::int16_t* samples, std::size_t rows, unsigned long flags) {
        if (auto* d = state->diag.load(std::memory_order_acquire)) d->note_callback(rows, flags);
        if (!state->recording.load(std::memory_order_acquire)) return;
        if (auto* ring = state->ring.load(std::memory_order_acquire)) {
            // The stream reuses its buffer after we return: hand over a copy.
            ring->enqueue(wire::CaptureFrame{std::vector<std::int16_t>(samples, samples + rows * wire::CHANNELS)});
        }
    };

    // Device binding.
    wire::DeviceStatus device_status;
    // A requested uid that fails to resolve leaves the index empty, so the stream opens on the
    // default input and `device_fell_back` is true. The lookups of the default uid and the device
    // list are best effort, and their failures leave those fields empty.
    device_status.device_requested = requested_device_uid();
    if (device_status.device_requested) {
        try {
            device_status.device_index = devices::resolve_uid_to_index(*device_status.device_requested);
        } catch (...) {
        }
    }
    if (device_status.device_index) {
        device_status.device_uid = device_status.device_requested;
    } else {
        try {
            device_status.device_uid = devices::default_input_uid();
        } catch (...) {
        }
    }
    device_status.device_fell_back = device_status.device_requested && !device_status.device_index;
    try {
        device_status.available_uids = devices::device_state().available_uids;
    } catch (...) {
    }

    // The one open, stopped at once: the hardware stays set up, the device idle.
    const double open_started = monotonic_seconds();
    std::shared_ptr<InputStream> stream;
    // Every failure, whether resolving the factory, opening, a null stream or the first stop,
    // takes the one error path. Latency is measured from before the factory lookup.
    try {
        const StreamFactory factory = resolve_stream_factory();
        stream = factory(stream_kwargs(callback, device_status.device_index));
        if (!stream) throw std::runtime_error("stream factory returned no stream");
        stream->stop();
    } catch (...) {
        const double latency_ms = (monotonic_seconds() - open_started) * 1000.0;
        if (stream) keep_until_exit(stream);  // neither started nor closed on this path
        // The status and frame pipes are closed so the reader sees the end, and the child returns
        // without a ready record.
        status_conn.send_status(wire::open_error_record(render_failure(std::current_exception()), latency_ms));
        status_conn.close();
        send_conn.close();
        return;
    }
    // On any failure from here the process ends at once: nothing the audio
    // thread, the drain or a listener may still touch is released, and no
    // stop is waited for (a stalled pipe or device would hang the exit).
    keep_until_exit(stream);

    // The ready record goes out before diagnostics are installed, so a listener failure cannot
    // hold back readiness.
    status_conn.send_status(wire::open_ready_record((monotonic_seconds() - open_started) * 1000.0, device_status));

    // Diagnostics live until the process ends: their listeners stay
    // registered, so they must never refer to a released object.
    std::shared_ptr<diag::CaptureDiag> diagnostics;
    // If installing the listeners fails, capture still runs. With `installed` null, ring drops go
    // uncounted, record start is not noted and snapshot requests are ignored.
    try {
        diagnostics = std::make_shared<diag::CaptureDiag>(status_conn);
        keep_until_exit(diagnostics);
        diagnostics->install();
        state->diag.store(diagnostics.get(), std::memory_order_release);
    } catch (...) {
        status_conn.send_status(
            wire::diag_record("listener_install_failed", {{"exc", render_failure(std::current_exception())}}));
    }
    diag::CaptureDiag* installed = state->diag.load();

    // Frames go to `send_conn`, which the drain lambda holds by reference.
    auto ring = std::make_shared<CaptureRing>(
        [&send_conn](const wire::CaptureFrame& frame) { send_conn.send_frame(frame); }, RING_MAX,
        installed ? CaptureRing::OnDrop([installed] { installed->note_ring_drop(); }) : nullptr);
    keep_until_exit(ring);
    state->ring.store(ring.get(), std::memory_order_release);

    bool cycle_open = false;  // a cycle's frames flowed since the last end marker
    // Clearing `recording` first stops new blocks from being queued, so the end marker sent
    // afterwards always follows the cycle's last frame. `cycle_open` keeps repeated stops, or a
    // shutdown while idle, from sending a marker.
    auto end_cycle = [&] {
        state->recording.store(false, std::memory_order_release);
        stream->stop();  // waits out a callback already running
        ring->stop();    // then flushes what those callbacks queued
        if (cycle_open) send_cycle_end(send_conn);
        cycle_open = false;
    };

    for (;;) {
        std::optional<std::string> message;
        try {
            // A receive failure becomes an empty message and is handled exactly like a shutdown
            // request.
            message = control_conn.recv_bytes();
        } catch (const wire::ReceiveError&) {
            message.reset();
        }
        if (!message || *message == wire::CONTROL_SHUTDOWN) {
            end_cycle();
            stream->close();
            status_conn.close();
            send_conn.close();
            return;  // the control end is left to the end of the process
        }
        // The drain thread starts before the stream, so the first block already has a sender. A
        // second start while recording is harmless: `ring->start` returns early and a running
        // stream tolerates `start`.
        if (*message == wire::CONTROL_RECORD_START) {
            if (installed) installed->on_record_start();
            state->recording.store(true, std::memory_order_release);
            ring->start();
            cycle_open = true;
            stream->start();
        } else if (*message == wire::CONTROL_RECORD_STOP) {
            end_cycle();
        } else if (*message == wire::CONTROL_DIAG_SNAPSHOT) {
            if (installed) status_conn.send_status(wire::diag_record("snapshot", installed->snapshot(stream.get())));
        }
        // Anything else is ignored.
    }
}

// Every exception is swallowed and 0 is returned on every path.
int run_capture_child_guarded(wire::Connection& send_conn, wire::Connection& control_conn,
                              wire::Connection& status_conn) {
    try {
        run_capture_child(send_conn, control_conn, status_conn);
    } catch (...) {
        // The child never reports through its exit status.
    }
    return 0;
}

int run_capture_child(int argc, char** argv) {
    // With SIGPIPE ignored, writing to a closed pipe surfaces as an error instead of killing the
    // process.
    wire::ignore_sigpipe();
    // The three descriptors arrive as argv[2], argv[3] and argv[4], in the order frame, control,
    // status.
    if (argc < 5) return 1;
    int fds[3];
    for (int i = 0; i < 3; ++i) {
        const char* text = argv[2 + i];
        const char* end = text + std::strlen(text);
        auto [ptr, ec] = std::from_chars(text, end, fds[i]);
        // Each must be a whole non-negative decimal number naming an open descriptor. For example,
        // "7x" or "-1" return 1. Close-on-exec keeps the descriptors out of any process started
        // later.
        if (ec != std::errc() || ptr != end || fds[i] < 0 || ::fcntl(fds[i], F_GETFD) < 0) return 1;
        ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
    wire::Connection send_conn(fds[0]), control_conn(fds[1]), status_conn(fds[2]);
    return run_capture_child_guarded(send_conn, control_conn, status_conn);
}

}  // namespace murvex::daemon::capture::child
