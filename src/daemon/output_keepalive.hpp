// Holds the built-in speaker awake while a dictation runs, so cue sounds are
// heard at once: a looping stream of digital silence on the default output,
// opened when a deadline is pushed and stopped once it has passed. It acts
// only while the default output is the built-in speaker.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/capture/provider.hpp"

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

// A PortAudio output stream of zero samples on the default output device.
class PortAudioSilencePlayer : public Player {
public:
    PortAudioSilencePlayer();
    ~PortAudioSilencePlayer() override;
    void start() override;
    void stop() override;
    bool is_playing() override;

private:
    void* stream_ = nullptr;
    bool initialized_ = false;
};

// The output-device gate's reads. Each value is none when the read failed.
class OutputBinding {
public:
    virtual ~OutputBinding() = default;
    virtual std::optional<unsigned> default_output_id() = 0;
    virtual std::optional<unsigned> transport_type(unsigned objid) = 0;
};
inline constexpr unsigned TRANSPORT_BUILTIN = 1651274862;  // "bltn"
using BindingFactory = std::function<std::unique_ptr<OutputBinding>()>;
// Replaces the factory behind the gate (tests, or a platform with a reader).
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
