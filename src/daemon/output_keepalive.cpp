/*
 * Keeps the built-in speaker awake with a silent PortAudio stream while a deadline pushed through
 * `hold_until` lies ahead. `install` makes one KeepAlive and a thread that runs its `run` loop.
 * Callers on any thread only store a deadline and wake that thread. Each `tick` moves the window
 * between idle, holding and closed, and asks the output gate whether the default output is the
 * built-in speaker before it opens or restarts the stream. The gate builds a fresh OutputBinding
 * from the replaceable factory on every check.
 */
#include "daemon/output_keepalive.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <portaudio.h>

#include "daemon/mainthread.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::output_keepalive {

namespace {

const platform::log::Logger& log() {
    static const auto logger = platform::log::get_logger("murvex.output_keepalive");
    return logger;
}

// Seconds on the steady clock as a double; `tick` compares deadlines against this value, so
// deadlines passed to `hold_until` must come from the same clock.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex factory_mu;
// Function-local static, read and replaced only under `factory_mu`; empty means the ALSA binding
// is used.
BindingFactory& factory_slot() {
    static BindingFactory factory;
    return factory;
}

// Reads the default output once per gate check: the gate asks for the device,
// then for that device's transport, and both answers come from one PCM read.
class AlsaOutputBinding : public OutputBinding {
public:
    AlsaOutputBinding(PlaybackReader read_default, std::filesystem::path sysfs_root)
        : read_default_(std::move(read_default)), sysfs_root_(std::move(sysfs_root)) {}

    std::optional<unsigned> default_output_id() override {
        last_ = read_default_();
        if (!last_) return std::nullopt;
        // Card 0 is id 1 and card 3 is id 4; a PCM with no card gives 0, which `output_is_builtin`
        // treats as not built-in.
        return last_->card < 0 ? 0u : static_cast<unsigned>(last_->card) + 1;
    }

    std::optional<unsigned> transport_type(unsigned objid) override {
        // A card we did not just read: which of its outputs is meant is
        // unknown, and it may be the display one.
        if (!last_ || last_->card < 0 || static_cast<unsigned>(last_->card) + 1 != objid) return std::nullopt;
        const auto transport = platform::audio_output::transport_of(*last_, sysfs_root_);
        if (!transport) return std::nullopt;
        switch (*transport) {
            case platform::audio_output::Transport::builtin: return TRANSPORT_BUILTIN;
            case platform::audio_output::Transport::usb: return TRANSPORT_USB;
            case platform::audio_output::Transport::display: return TRANSPORT_DISPLAY;
            case platform::audio_output::Transport::other: return TRANSPORT_OTHER;
        }
        return std::nullopt;
    }

private:
    PlaybackReader read_default_;
    std::filesystem::path sysfs_root_;
    std::optional<platform::audio_output::PlaybackPcm> last_;
};

// The one current keep-alive; `install` replaces it and `hold_until` and `shutdown` reach it under
// `active_mu`.
std::mutex active_mu;
std::shared_ptr<KeepAlive> active;

// Mono 16-bit, as the stream is opened.
int silence_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void*) {
    // Two bytes per frame, so a 512-frame buffer zeroes 1024 bytes.
    std::memset(output, 0, frames * sizeof(std::int16_t));
    return paContinue;
}

}  // namespace

PortAudioSilencePlayer::~PortAudioSilencePlayer() { stop(); }

bool PortAudioSilencePlayer::portaudio_ready() {
    // Tried once: a PortAudio that cannot start leaves start a no-op, and the
    // window's restart limit closes it.
    if (!portaudio_) {
        try {
            platform::audio_devices::ensure_portaudio();
            portaudio_ = true;
        } catch (const std::exception& e) {
            log().warning("output keepalive: PortAudio unavailable, no silent stream: {}", e.what());
            portaudio_ = false;
        }
    }
    return *portaudio_;
}

void PortAudioSilencePlayer::start() {
    if (!portaudio_ready()) return;
    // A stream that is still active is left as it is rather than reopened.
    if (is_playing()) return;
    // A stream that ended on its own is opened afresh: the default device may
    // have changed under it.
    stop();
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info) {
        if (!mainthread::throttled({"output_keepalive_no_device"}))
            log().info("output keepalive: no default output device to hold");
        return;
    }
    // Latency means nothing for silence; large buffers wake us least often.
    const PaStreamParameters params{device, 1, paInt16, info->defaultHighOutputLatency, nullptr};
    PaStream* stream = nullptr;
    PaError err = Pa_OpenStream(&stream, nullptr, &params, 44100, paFramesPerBufferUnspecified, paNoFlag,
                                silence_callback, nullptr);
    if (err == paNoError) {
        err = Pa_StartStream(stream);
        // A stream that opened but would not start is closed here, so `stream_` stays null and
        // nothing is kept.
        if (err != paNoError) Pa_CloseStream(stream);
    }
    if (err != paNoError) {
        if (!mainthread::throttled({"output_keepalive_open"}))
            log().info("output keepalive: silent stream did not start: {}", Pa_GetErrorText(err));
        return;
    }
    stream_ = stream;
}

void PortAudioSilencePlayer::stop() {
    if (!stream_) return;
    auto* stream = static_cast<PaStream*>(stream_);
    // Cleared first so `is_playing` reads false from here on, even while the abort and close run.
    stream_ = nullptr;
    Pa_AbortStream(stream);  // silence has nothing worth draining
    Pa_CloseStream(stream);
}

bool PortAudioSilencePlayer::is_playing() {
    // Only 1 counts as active; 0 or a negative error code reads as stopped, and `tick` then tries
    // a restart.
    return stream_ && Pa_IsStreamActive(static_cast<PaStream*>(stream_)) == 1;
}

std::unique_ptr<OutputBinding> make_alsa_output_binding(PlaybackReader read_default,
                                                        std::filesystem::path sysfs_root) {
    return std::make_unique<AlsaOutputBinding>(std::move(read_default), std::move(sysfs_root));
}

void set_binding_factory(BindingFactory factory) {
    std::lock_guard lock(factory_mu);
    factory_slot() = std::move(factory);
}

std::unique_ptr<OutputBinding> resolve_output_binding() {
    std::lock_guard lock(factory_mu);
    // The factory runs with `factory_mu` held, so it must not call `set_binding_factory` itself.
    if (factory_slot()) return factory_slot()();
    return make_alsa_output_binding();
}

bool output_is_builtin() {
    // A new binding per check, so `transport_type` answers from the PCM read that
    // `default_output_id` made in this same call.
    auto binding = resolve_output_binding();
    const auto id = binding->default_output_id();
    if (!id || *id == 0) return false;
    const auto transport = binding->transport_type(*id);
    return transport && *transport == TRANSPORT_BUILTIN;
}

void KeepAlive::hold_until(double deadline_monotonic) {
    // The store comes before the wake, so the thread, roused from its long idle wait, already
    // reads the new deadline.
    deadline_.store(deadline_monotonic);
    wake_.set();
}

void KeepAlive::retire() {
    retired_.store(true);
    wake_.set();
}

void KeepAlive::tick(double now) {
    const double deadline = deadline_.load();
    // Idle opens a window only for a deadline still ahead and a built-in output. For example, at
    // now 100 with deadline 104, the ceiling becomes 7300 and the stream starts.
    if (state_ == IDLE) {
        if (now >= deadline) return;
        if (!output_is_builtin()) {
            state_ = CLOSED;
            return;
        }
        ceiling_ = now + CEILING_SEC;
        restarts_ = 0;
        player_->start();
        state_ = HOLDING;
        return;
    }
    // Closed lasts as long as pushes keep the deadline ahead; once one tick sees it passed, the
    // next push may open a fresh window.
    if (state_ == CLOSED) {
        if (now >= deadline) state_ = IDLE;
        return;
    }
    if (now >= deadline) {
        player_->stop();
        state_ = IDLE;
        return;
    }
    // The ceiling is fixed when the window opens, so later pushes never extend it.
    if (now >= ceiling_) {
        player_->stop();
        state_ = CLOSED;
        if (!mainthread::throttled({"output_keepalive_ceiling"}))
            log().warning("output keepalive: window hit the {}s ceiling and is closed until the pushes stop",
                          fmt::format("{:.0f}", static_cast<double>(CEILING_SEC)));
        return;
    }
    // A stream that stopped on its own is restarted only while the window is still open and below
    // its ceiling.
    if (!player_->is_playing()) restart();
}

void KeepAlive::restart() {
    if (!output_is_builtin()) {
        player_->stop();
        state_ = CLOSED;
        log().info("output keepalive: default output left the built-in speaker, window closed");
        return;
    }
    // With MAX_RESTARTS 3, the first three stops are restarted and the fourth closes the window;
    // the count resets when a new window opens.
    if (restarts_ >= MAX_RESTARTS) {
        player_->stop();
        state_ = CLOSED;
        if (!mainthread::throttled({"output_keepalive_unstable"}))
            log().warning("output keepalive: silent stream would not stay up after {} restarts, window closed",
                          restarts_);
        return;
    }
    restarts_ += 1;
    if (!mainthread::throttled({"output_keepalive_restart"}))
        log().info("output keepalive: silent stream stopped on its own, restarting");
    player_->start();
}

void KeepAlive::run() {
    for (;;) {
        // While idle the wait is effectively unbounded, so only a push or `retire` wakes the
        // thread; an open window is checked every TICK_SEC.
        if (state_ == IDLE)
            wake_.wait(1e9);
        else
            wake_.wait(TICK_SEC);
        // Cleared after waking so the next wait blocks again; the deadline itself lives in the
        // atomic, not in the event.
        wake_.clear();
        try {
            // Retirement is checked before any tick, so a retired keep-alive never opens a stream.
            // Only a holding window has a stream left to stop.
            if (retired_.load()) {
                if (state_ == HOLDING) {
                    player_->stop();
                    state_ = IDLE;
                }
                return;
            }
            tick(monotonic());
        } catch (const std::exception& e) {
            // A failed tick is logged, throttled by exception type, and the loop keeps running.
            if (!mainthread::throttled(mainthread::exception_key(typeid(e).name())))
                log().exception("output keepalive: tick failed");
        }
    }
}

void install(std::shared_ptr<Player> player) {
    auto fresh = std::make_shared<KeepAlive>(std::move(player));
    {
        std::lock_guard lock(active_mu);
        // The previous keep-alive is retired and woken, so its thread stops its stream and returns
        // on its own.
        if (active) active->retire();
        active = fresh;
    }
    // The lambda owns a reference to `fresh`, so the object outlives its replacement until `run`
    // returns.
    platform::spawn("output-keepalive", [fresh] { fresh->run(); });
}

void hold_until(double deadline_monotonic) {
    std::shared_ptr<KeepAlive> current;
    {
        std::lock_guard lock(active_mu);
        current = active;
    }
    // The pointer is copied under the lock and used outside it; `KeepAlive::hold_until` only
    // stores and signals, so the caller does not block.
    if (current) current->hold_until(deadline_monotonic);
}

void shutdown() {
    std::shared_ptr<KeepAlive> current;
    {
        std::lock_guard lock(active_mu);
        current = active;
    }
    // Retires the current keep-alive but leaves it as `active`, so later pushes reach an object
    // whose thread has returned.
    if (current) current->retire();
}

}  // namespace murvex::daemon::output_keepalive
