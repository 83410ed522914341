// Holds the built-in speaker awake while a dictation runs, so cue sounds are
// heard at once: a looping stream of digital silence on the default output,
// opened when a deadline is pushed and stopped once it has passed. It acts
// only while the default output is the built-in speaker.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/capture/provider.hpp"
#include "platform/audio_devices.hpp"
#include "platform/audio_output.hpp"

namespace murvex::daemon::output_keepalive {

inline constexpr double HOLD_SEC = 4.0;
inline constexpr double TICK_SEC = 0.5;
inline constexpr int CEILING_SEC = 7200;
inline constexpr int MAX_RESTARTS = 3;
inline constexpr const char* IDLE = "idle";
inline constexpr const char* HOLDING = "holding";
inline constexpr const char* CLOSED = "closed";

// The silent output stream.
class Player {
public:
    virtual ~Player() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool is_playing() = 0;
};

// A PortAudio output stream of zero samples (mono, 16-bit, 44.1 kHz) on the
// default output device. Made on the main thread, then used by the keep-alive
// thread alone; PortAudio is first touched by `start`. When PortAudio cannot
// start, `start` does nothing and nothing plays.
class PortAudioSilencePlayer : public Player {
public:
    PortAudioSilencePlayer() = default;
    ~PortAudioSilencePlayer() override;
    PortAudioSilencePlayer(const PortAudioSilencePlayer&) = delete;
    PortAudioSilencePlayer& operator=(const PortAudioSilencePlayer&) = delete;
    void start() override;
    void stop() override;
    bool is_playing() override;

private:
    bool portaudio_ready();

    void* stream_ = nullptr;
    std::optional<bool> portaudio_;  // none until the first start tried it
};

// The output-device gate's reads. Each value is none when the read failed.
class OutputBinding {
public:
    virtual ~OutputBinding() = default;
    virtual std::optional<unsigned> default_output_id() = 0;
    virtual std::optional<unsigned> transport_type(unsigned objid) = 0;
};
inline constexpr unsigned TRANSPORT_BUILTIN = platform::audio_devices::fourcc("bltn");
inline constexpr unsigned TRANSPORT_USB = platform::audio_devices::fourcc("usb ");
inline constexpr unsigned TRANSPORT_DISPLAY = platform::audio_devices::fourcc("hdmi");
inline constexpr unsigned TRANSPORT_OTHER = platform::audio_devices::fourcc("othr");

// The Linux binding: the default output is the card behind ALSA's default
// playback PCM, numbered card index + 1 (0: the PCM is no card), and its
// transport comes from the card's bus under `sysfs_root`.
using PlaybackReader = std::function<std::optional<platform::audio_output::PlaybackPcm>()>;
std::unique_ptr<OutputBinding> make_alsa_output_binding(
    PlaybackReader read_default = platform::audio_output::read_default_playback,
    std::filesystem::path sysfs_root = platform::audio_output::SYSFS_ROOT);

using BindingFactory = std::function<std::unique_ptr<OutputBinding>()>;
// Replaces the factory behind the gate (tests); an empty one restores the Linux binding.
void set_binding_factory(BindingFactory factory);
std::unique_ptr<OutputBinding> resolve_output_binding();
bool output_is_builtin();

// One window state machine and the thread that drives it.
class KeepAlive {
public:
    explicit KeepAlive(std::shared_ptr<Player> player) : player_(std::move(player)) {}
    void hold_until(double deadline_monotonic);
    void retire();
    // One step of the state machine; the keep-alive thread (or a test) only.
    void tick(double now);
    // The thread body; returns once retired.
    void run();
    std::string state() const { return state_; }
    double ceiling() const { return ceiling_; }
    int restarts() const { return restarts_; }

private:
    void restart();

    std::shared_ptr<Player> player_;
    capture::provider::Event wake_;
    std::atomic<double> deadline_{0.0};
    double ceiling_ = 0.0;
    int restarts_ = 0;
    std::string state_ = IDLE;
    std::atomic<bool> retired_{false};
};

// Main thread, once: binds the keep-alive to `player` and starts its thread.
void install(std::shared_ptr<Player> player);
// Any thread; never blocks; nothing without an installed keep-alive.
void hold_until(double deadline_monotonic);
void shutdown();

}  // namespace murvex::daemon::output_keepalive
