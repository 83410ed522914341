// The capture child: the executable started again with
// `--capture-child F C S`. It binds the input device, opens one PortAudio
// input stream and stops it at once (the hardware stays warm, the device
// idle), reports the open on the status pipe, then obeys control tags:
// frames flow to the frame pipe only between "record_start" and
// "record_stop". It writes no log; everything goes over the status pipe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "daemon/capture/diag.hpp"
#include "daemon/capture/wire.hpp"

namespace murvex::daemon::capture::child {

inline constexpr std::size_t RING_MAX = 128;  // frames: about 8.2 s of audio
inline constexpr const char* DEVICE_UID_ENV = "MURVEX_CAPTURE_DEVICE_UID";
inline constexpr const char* STREAM_FACTORY_ENV = "MURVEX_CAPTURE_STREAM_FACTORY";

// A bounded queue of frames between the audio callback and the frame pipe,
// with a drain thread per recording cycle. A full queue drops its oldest
// frame; a stop flushes everything queued before the drain ends.
class CaptureRing {
public:
    using Send = std::function<void(const wire::CaptureFrame&)>;
    using OnDrop = std::function<void()>;

    explicit CaptureRing(Send send, std::size_t maxlen = RING_MAX, OnDrop on_drop = nullptr);
    ~CaptureRing();
    CaptureRing(const CaptureRing&) = delete;
    CaptureRing& operator=(const CaptureRing&) = delete;

    // Audio callback thread: never waits for the pipe.
    void enqueue(wire::CaptureFrame frame);
    // Starts the drain unless one runs.
    void start();
    // Flushes what is queued, then joins the drain.
    void stop();

    std::size_t queued() const;
    bool draining_thread_alive() const;

private:
    void drain();

    Send send_;
    std::size_t maxlen_;
    OnDrop on_drop_;
    mutable std::mutex mu_;
    std::condition_variable cond_;
    std::deque<wire::CaptureFrame> deque_;
    bool draining_ = false;
    std::shared_ptr<std::atomic<bool>> thread_alive_;
    std::thread thread_;
};

// ---- the input stream ----

// (samples of one block, row by row; number of rows; PortAudio status flags)
using StreamCallback = std::function<void(const std::int16_t*, std::size_t, unsigned long)>;

struct StreamParams {
    int samplerate = wire::SAMPLE_RATE;
    int channels = wire::CHANNELS;
    int blocksize = wire::BLOCKSIZE;
    StreamCallback callback;
    std::optional<int> device;  // a PortAudio index; none opens the default input
};

// Built open but not started. `start` on a running stream succeeds; `stop`
// and `close` ignore the library's errors; once `stop` returns no callback
// runs until the next `start`.
class InputStream : public diag::StreamProbe {
public:
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;
};

using StreamFactory = std::function<std::unique_ptr<InputStream>(const StreamParams&)>;

class PortAudioError : public std::runtime_error {
public:
    PortAudioError(std::string message, int code);
    int code() const { return code_; }

private:
    int code_;
};

// The PortAudio input stream (16-bit integer samples, default high input latency).
std::unique_ptr<InputStream> open_portaudio_stream(const StreamParams& params);

// Substitute stream sources are components linked into a program under a
// name; the shipped executable registers none. There is deliberately no way
// to load one from a file path.
void register_stream_factory(const std::string& source, const std::string& name, StreamFactory factory);

// PortAudio, or the substitute "source:name" named by the environment. Throws
// when the value is malformed or names nothing registered.
StreamFactory resolve_stream_factory();

StreamParams stream_kwargs(StreamCallback callback, std::optional<int> device);

// "Type('message')" or "PortAudioError('message', code)": the one-line form of
// a failure that the status records carry.
std::string render_failure(std::exception_ptr error);

// ---- the worker ----

// Runs the child on its three ends; returns when it ends in order. Other
// failures leave as exceptions.
void run_capture_child(wire::Connection& send_conn, wire::Connection& control_conn, wire::Connection& status_conn);

// Runs the worker and returns the child's exit status: 0 in every case.
int run_capture_child_guarded(wire::Connection& send_conn, wire::Connection& control_conn,
                              wire::Connection& status_conn);

// The process entry for `murvex --capture-child F C S`: rebuilds the three
// ends from the descriptor numbers before anything else and runs the guarded
// worker. 1 for a malformed command line.
int run_capture_child(int argc, char** argv);

}  // namespace murvex::daemon::capture::child
