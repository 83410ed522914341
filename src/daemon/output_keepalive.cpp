#include "daemon/output_keepalive.hpp"

#include <chrono>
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

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::mutex factory_mu;
BindingFactory& factory_slot() {
    static BindingFactory factory;
    return factory;
}

// No output-device reader exists on this platform: the gate stays shut, so
// nothing ever opens a stream on a device we cannot identify.
class NoOutputBinding : public OutputBinding {
public:
    std::optional<unsigned> default_output_id() override { return std::nullopt; }
    std::optional<unsigned> transport_type(unsigned) override { return std::nullopt; }
};

std::mutex active_mu;
std::shared_ptr<KeepAlive> active;

int silence_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void*) {
    std::memset(output, 0, frames * sizeof(std::int16_t));
    return paContinue;
}

}  // namespace

PortAudioSilencePlayer::PortAudioSilencePlayer() { initialized_ = Pa_Initialize() == paNoError; }

PortAudioSilencePlayer::~PortAudioSilencePlayer() {
    stop();
    if (initialized_) Pa_Terminate();
}

void PortAudioSilencePlayer::start() {
    if (!initialized_) return;
    if (!stream_) {
        PaStream* stream = nullptr;
        if (Pa_OpenDefaultStream(&stream, 0, 1, paInt16, 44100, paFramesPerBufferUnspecified, silence_callback,
                                 nullptr) != paNoError)
            return;
        stream_ = stream;
    }
    Pa_StartStream(static_cast<PaStream*>(stream_));
}

void PortAudioSilencePlayer::stop() {
    if (!stream_) return;
    Pa_StopStream(static_cast<PaStream*>(stream_));
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
}

bool PortAudioSilencePlayer::is_playing() {
    return stream_ && Pa_IsStreamActive(static_cast<PaStream*>(stream_)) == 1;
}

void set_binding_factory(BindingFactory factory) {
    std::lock_guard lock(factory_mu);
    factory_slot() = std::move(factory);
}

std::unique_ptr<OutputBinding> resolve_output_binding() {
    std::lock_guard lock(factory_mu);
    if (factory_slot()) return factory_slot()();
    return std::make_unique<NoOutputBinding>();
}

bool output_is_builtin() {
    auto binding = resolve_output_binding();
    const auto id = binding->default_output_id();
    if (!id || *id == 0) return false;
    const auto transport = binding->transport_type(*id);
    return transport && *transport == TRANSPORT_BUILTIN;
}

void KeepAlive::hold_until(double deadline_monotonic) {
    deadline_.store(deadline_monotonic);
    wake_.set();
}

void KeepAlive::retire() {
    retired_.store(true);
    wake_.set();
}

void KeepAlive::tick(double now) {
    const double deadline = deadline_.load();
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
    if (state_ == CLOSED) {
        if (now >= deadline) state_ = IDLE;
        return;
    }
    if (now >= deadline) {
        player_->stop();
        state_ = IDLE;
        return;
    }
    if (now >= ceiling_) {
        player_->stop();
        state_ = CLOSED;
        if (!mainthread::throttled({"output_keepalive_ceiling"}))
            log().warning("output keepalive: window hit the {}s ceiling and is closed until the pushes stop",
                          fmt::format("{:.0f}", static_cast<double>(CEILING_SEC)));
        return;
    }
    if (!player_->is_playing()) restart();
}

void KeepAlive::restart() {
    if (!output_is_builtin()) {
        player_->stop();
        state_ = CLOSED;
        log().info("output keepalive: default output left the built-in speaker, window closed");
        return;
    }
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
        if (state_ == IDLE)
            wake_.wait(1e9);
        else
            wake_.wait(TICK_SEC);
        wake_.clear();
        try {
            if (retired_.load()) {
                if (state_ == HOLDING) {
                    player_->stop();
                    state_ = IDLE;
                }
                return;
            }
            tick(monotonic());
        } catch (const std::exception& e) {
            if (!mainthread::throttled(mainthread::exception_key(typeid(e).name())))
                log().exception("output keepalive: tick failed");
        }
    }
}

void install(std::shared_ptr<Player> player) {
    auto fresh = std::make_shared<KeepAlive>(std::move(player));
    {
        std::lock_guard lock(active_mu);
        if (active) active->retire();
        active = fresh;
    }
    platform::spawn("output-keepalive", [fresh] { fresh->run(); });
}

void hold_until(double deadline_monotonic) {
    std::shared_ptr<KeepAlive> current;
    {
        std::lock_guard lock(active_mu);
        current = active;
    }
    if (current) current->hold_until(deadline_monotonic);
}

void shutdown() {
    std::shared_ptr<KeepAlive> current;
    {
        std::lock_guard lock(active_mu);
        current = active;
    }
    if (current) current->retire();
}

}  // namespace murvex::daemon::output_keepalive
