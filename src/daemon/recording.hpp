// The recording flow's one mutable record, the constants that the recording
// and the transcription step share, the small free functions every stage
// uses, and the worker that carries one admitted dictation from the start of
// capture to the end of its transcription.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/capture/provider.hpp"
#include "daemon/capture/recovery.hpp"
#include "daemon/cues.hpp"
#include "daemon/services.hpp"
#include "daemon/transcribing.hpp"
#include "data/audio_encoder.hpp"
#include "data/config.hpp"
#include "platform/shared_slot.hpp"

namespace murvex::daemon::recording {

using Event = capture::provider::Event;
using CaptureFrame = capture::provider::CaptureFrame;
using Sample = data::audio_encoder::Sample;

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr double MIN_DURATION = 0.5;
inline constexpr int TRANSCRIBE_WATCHDOG_SEC = 180;
inline constexpr int HOLD_MAX_RECORDING_SEC = data::config::MAX_TOGGLE_SEC_MAX;
inline constexpr double OPEN_KEEPALIVE_SEC =
    (capture::recovery::OPEN_READY_BUDGET_SEC + capture::recovery::START_DEADLINE_SEC) *
    (capture::recovery::MAX_RESPAWNS + 1);
inline constexpr std::int64_t LOW_DISK_FLOOR_BYTES = 52428800;
inline constexpr double ERROR_PHASE_TTL_SEC = 1.5;
inline constexpr double UNDER_DELIVERY_MIN_SEC = capture::recovery::UNDER_DELIVERY_MIN_SEC;
inline constexpr double UNDER_DELIVERY_RATIO = capture::recovery::UNDER_DELIVERY_RATIO;

// "murvex.recording"
const platform::log::Logger& logger();

// Seconds on the process's monotonic clock.
double monotonic_now();

// A detached worker thread as the record holds it: alive until its body returned.
class WorkerThread {
public:
    bool is_alive() const { return !done_->load(); }
    // Starts `fn` on a detached thread; throws std::system_error when the thread cannot start.
    static std::shared_ptr<WorkerThread> start(std::string name, std::function<void()> fn);
    // True once the body returned within `timeout_sec`.
    bool join_for(double timeout_sec) const;

private:
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Event> ended_ = std::make_shared<Event>();
};

// The one record of the recording flow. Every field is one indivisible value;
// no two fields are ever written together (see the write orders in the
// controller and the worker).
class RecordingState : public services::RecordingState {
public:
    std::atomic<bool> discard{false};
    std::atomic<bool> capture_lost{false};
    std::atomic<int> max_recording_sec{0};  // 0: none, the hold ceiling applies
    std::atomic<std::int64_t> record_seq{0};
    platform::SharedSlot<WorkerThread> record_thread;
    platform::SharedSlot<data::audio_encoder::ChunkList> record_chunks;
    platform::SharedSlot<data::audio_encoder::StreamingEncoder> record_encoder;
    platform::SharedSlot<Event> stop_event;
    std::atomic<bool> suppress_persist{false};
};

bool is_current(const RecordingState& state, std::int64_t my_seq);
// "recording", "busy", "worker_alive", or none when a press may start.
std::optional<std::string> admission_refusal(const RecordingState& state);
// Logs the refusal at INFO with one breadcrumb; always false.
bool refuse(const std::string& reason);
void set_phase(RecordingState& state, const std::string& phase);

// The neighbours of the capture side: the supervisor's cycle operations.
class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    virtual bool is_ready() = 0;
    virtual std::optional<std::int64_t> record_start(capture::provider::FrameHandler on_frame,
                                                     std::function<void()> capture_live,
                                                     std::function<void()> on_give_up,
                                                     std::function<void()> on_start_death, const Event* abort) = 0;
    virtual void record_stop(std::int64_t epoch) = 0;
};

enum class Sound { Start, End, Ding, Lost };

struct TranscribeArgs {
    std::string account_uid;
    std::shared_ptr<transcribing::CancelToken> cancel_token;
    std::optional<std::string> streamed_path;
};

// Everything the controller and the worker reach of the application object
// and its neighbours. The real one adapts MurvexDaemon; tests use fakes.
class RecordingHost : public cues::CueHost {
public:
    virtual RecordingState& state() = 0;
    virtual CaptureSource& capture() = 0;
    virtual data::config::SettingsRecord load_settings() { return data::config::load_settings(); }
    virtual double now() { return monotonic_now(); }
    virtual void hold_until(double deadline);
    virtual void force_idle() = 0;
    virtual void set_capture_start_failed(bool value) = 0;
    virtual void play(Sound sound) = 0;
    // Level meter: the per-frame feed (frame-reader thread; never throws) and
    // the floor it has learnt; none while no meter exists.
    virtual void observe_frame(const CaptureFrame& frame) { (void)frame; }
    virtual std::optional<double> meter_floor() { return std::nullopt; }
    virtual void save_floor(double floor) { (void)floor; }
    virtual std::string archive_stem();
    // The second half of a dictation; handles its own failures.
    virtual void transcribe(std::int64_t my_seq, const std::vector<Sample>& audio, const TranscribeArgs& args) = 0;
    virtual std::string describe_transcribe_error(std::exception_ptr error);
    virtual double transcribe_watchdog_sec() { return TRANSCRIBE_WATCHDOG_SEC; }
    // How long the worker waits for the capture cycle to end before it joins the audio.
    virtual double cycle_end_wait_sec() { return 1.0; }

    // Admission.
    virtual bool should_defer_capture() { return false; }
    virtual std::optional<long> read_prod_pid() { return std::nullopt; }
    virtual bool microphone_granted() { return true; }
    virtual void report_microphone_failure() {}
    virtual services::MaybeIdentity current_identity() = 0;
    virtual void offer_signin() {}
    virtual void fetch_allowlisted_async() {}
};

// Thread entry of one dictation: `record`, then (whether it returned or threw)
// the release of `recording` and of the encoder while the press is current.
void run(const std::shared_ptr<RecordingHost>& host, std::int64_t my_seq, std::shared_ptr<Event> stop_event,
         const std::string& account_uid, std::function<void()> capture_live = {});
void record(const std::shared_ptr<RecordingHost>& host, std::int64_t my_seq, std::shared_ptr<Event> stop_event,
            const std::string& account_uid, std::function<void()> capture_live = {});

}  // namespace murvex::daemon::recording
