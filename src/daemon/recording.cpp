/*
 * Runs one dictation cycle on a worker thread: it opens capture, collects frames until stop or the
 * length cap, decides how the cycle ended, analyses the audio, and hands it to a transcription
 * thread under a watchdog. The callbacks given to the capture layer share a Cycle by shared
 * ownership, so late frames and the stop thread keep working after the worker has left. Writes to
 * RecordingState that a newer cycle may own are guarded by is_current against this cycle's
 * sequence number. run wraps record so that, on any exit of a current cycle, the recording flag is
 * cleared and any encoder still stored in state is abandoned.
 */
#include "daemon/recording.hpp"

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "daemon/output_keepalive.hpp"
#include "data/audio_archive.hpp"
#include "data/telemetry.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::recording {

const platform::log::Logger& logger() {
    static const auto log = platform::log::get_logger("murvex.recording");
    return log;
}

// Seconds on the steady clock, so deadlines are unaffected by wall-clock changes.
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// done and ended are shared into the thread, so the returned handle can be dropped while the
// thread runs.
std::shared_ptr<WorkerThread> WorkerThread::start(std::string name, std::function<void()> fn) {
    auto handle = std::make_shared<WorkerThread>();
    auto done = handle->done_;
    auto ended = handle->ended_;
    platform::spawn(std::move(name), [fn = std::move(fn), done, ended] {
        struct Mark {
            std::shared_ptr<std::atomic<bool>> done;
            std::shared_ptr<Event> ended;
            // The destructor marks completion when fn returns, and also when an exception from fn
            // unwinds this lambda.
            ~Mark() {
                done->store(true);
                ended->set();
            }
        } mark{done, ended};
        fn();
    });
    return handle;
}

// True when the thread ended within timeout_sec.
bool WorkerThread::join_for(double timeout_sec) const { return ended_->wait(timeout_sec); }

// A worker whose my_seq no longer matches record_seq has been superseded and must leave phase and
// flags alone.
bool is_current(const RecordingState& state, std::int64_t my_seq) { return state.record_seq.load() == my_seq; }

// The reasons are checked in this order and the first match wins; nullopt means a new recording
// may begin.
std::optional<std::string> admission_refusal(const RecordingState& state) {
    if (state.recording()) return "recording";
    if (state.busy()) return "busy";
    const auto thread = state.record_thread.load();
    if (thread && thread->is_alive()) return "worker_alive";
    return std::nullopt;
}

// Always returns false, so a caller can return refuse(...) directly.
bool refuse(const std::string& reason) {
    logger().info("record begin refused: reason={}", reason);
    data::telemetry::breadcrumb("recording", "refused", "info", nlohmann::json{{"reason", reason}});
    return false;
}

void set_phase(RecordingState& state, const std::string& phase) {
    state.set_phase(phase);
    // Only the error phase gets a deadline, ERROR_PHASE_TTL_SEC from now; any other phase clears
    // it.
    state.set_error_deadline(phase == "error" ? std::optional<double>(monotonic_now() + ERROR_PHASE_TTL_SEC)
                                              : std::nullopt);
}

void RecordingHost::hold_until(double deadline) { output_keepalive::hold_until(deadline); }

std::string RecordingHost::archive_stem() { return data::audio_archive::new_stem().string(); }

// A null pointer, or an exception not derived from std::exception, gives "Unknown error."
std::string RecordingHost::describe_transcribe_error(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "Unknown error.";
}

namespace {

// What the callbacks handed to other threads share with the worker. They
// hold it by shared ownership, so a frame that arrives after the worker
// returned still has a live list to land in.
struct Cycle {
    std::shared_ptr<RecordingHost> host;
    std::shared_ptr<data::audio_encoder::ChunkList> chunks = std::make_shared<data::audio_encoder::ChunkList>();
    std::shared_ptr<Event> stop_event;
    Event lost;
    Event cycle_ended;
    bool overlay_on = true;
    std::optional<double> t_live;  // worker thread only
};

// The size is read once, so chunks appended during the sum are left out. A total of twice
// SAMPLE_RATE samples gives 2.0 s.
double chunk_seconds(const data::audio_encoder::ChunkList& chunks) {
    const std::size_t n = chunks.size();
    std::size_t samples = 0;
    for (std::size_t i = 0; i < n; ++i) samples += chunks.at(i).size();
    return static_cast<double>(samples) / SAMPLE_RATE;
}

// Catches whatever escapes transcribe itself: the user is told, and the phase turns to error only
// if this cycle is still current.
void guarded_transcribe(const std::shared_ptr<RecordingHost>& host, std::int64_t my_seq,
                        const std::shared_ptr<const std::vector<Sample>>& audio, const TranscribeArgs& args) {
    try {
        host->transcribe(my_seq, *audio, args);
    } catch (...) {
        logger().exception("transcribe failed before its own guard");
        host->notify_user("Transcription failed", host->describe_transcribe_error(std::current_exception()));
        if (is_current(host->state(), my_seq)) set_phase(host->state(), "error");
    }
}

// Clears busy on every return from the transcription hand-off, including the timeout path.
struct BusyRelease {
    RecordingState& state;
    ~BusyRelease() { state.set_busy(false); }
};

}  // namespace

void record(const std::shared_ptr<RecordingHost>& host, std::int64_t my_seq, std::shared_ptr<Event> stop_event,
            const std::string& account_uid, std::function<void()> capture_live) {
    RecordingState& st = host->state();
    auto cycle = std::make_shared<Cycle>();
    cycle->host = host;
    cycle->stop_event = stop_event;

    // 1. Set-up.
    st.record_chunks.store(cycle->chunks);
    // Cleared at the start so that a previous cycle's fault flag does not carry over.
    st.capture_lost = false;
    // A max_recording_sec of 0 marks a hold recording; any other value marks a toggle.
    logger().info("record begin mode={}", st.max_recording_sec.load() == 0 ? "hold" : "toggle");
    const auto settings = host->load_settings();
    // Settings are read once per cycle; changes made mid-recording do not reach this cycle.
    cycle->overlay_on = settings.overlay_enabled;
    const bool save_audio = settings.save_audio;

    capture::provider::FrameHandler on_frame = [cycle](const CaptureFrame& frame) {
        cycle->chunks->append(frame.samples);
        // Frames always go to the chunk list; the overlay sees them only when it is enabled.
        if (cycle->overlay_on) cycle->host->observe_frame(frame);
    };
    auto live = [cycle, capture_live = std::move(capture_live)] {
        // Only the first live call sets t_live, which is where the held time starts.
        if (!cycle->t_live) cycle->t_live = cycle->host->now();
        if (capture_live) capture_live();
    };
    // A capture that gives up sets both lost and stop, so the wait loop ends and the ending code
    // sees the fault.
    auto on_give_up = [cycle] {
        cycle->lost.set();
        cycle->stop_event->set();
    };
    // A capture that dies while starting is reported through set_capture_start_failed.
    auto on_start_death = [cycle] { cycle->host->set_capture_start_failed(true); };

    std::optional<std::int64_t> epoch;
    std::shared_ptr<data::audio_encoder::StreamingEncoder> encoder;
    std::optional<std::string> stop_cause;
    int cap = HOLD_MAX_RECORDING_SEC;
    double t_end = 0.0;

    // Captures by reference, so it sees the current epoch and encoder when it runs. t_end marks
    // the end of the held time.
    auto stop_steps = [&] {
        t_end = host->now();
        if (epoch) {
            const std::int64_t e = *epoch;
            // The capture stop runs on its own thread, and cycle_ended is set whether the stop
            // returns or throws.
            platform::spawn("record-stop", [cycle, e] {
                try {
                    cycle->host->capture().record_stop(e);
                } catch (...) {
                    cycle->cycle_ended.set();
                    throw;
                }
                cycle->cycle_ended.set();
            });
        }
        if (encoder) encoder->stop();
    };

    // 2.-5. The guarded capture region.
    try {
        // Keeps the output alive for OPEN_KEEPALIVE_SEC while capture opens.
        host->hold_until(host->now() + OPEN_KEEPALIVE_SEC);
        epoch = host->capture().record_start(on_frame, live, on_give_up, on_start_death, stop_event.get());
        // No epoch means capture refused because another cycle is active; this cycle ends idle
        // with no sound and no notice.
        if (!epoch) {
            logger().info("record: capture refused, cycle already active (seq={})", my_seq);
            data::telemetry::breadcrumb("recording", "capture refused (cycle active)");
            if (is_current(st, my_seq)) set_phase(st, "idle");
            host->force_idle();
            return;
        }

        // The streaming encoder starts only if capture already went live during record_start and
        // audio saving is on. If it fails to start, only the file is lost.
        if (cycle->t_live && save_audio) {
            try {
                const std::string path = host->archive_stem() + ".m4a";
                encoder = data::audio_encoder::StreamingEncoder::start(cycle->chunks, path, SAMPLE_RATE);
            } catch (const std::exception& e) {
                logger().warning("m4a stream did not start: {}", e.what());
                encoder = nullptr;
            }
            if (is_current(st, my_seq)) st.record_encoder.store(encoder);
        }

        try {
            while (!stop_event->is_set()) {
                // Re-read on every pass, so a cap change applies to the running recording; 0 or
                // less means HOLD_MAX_RECORDING_SEC. For example, a stored 300 stops once the
                // chunks hold 300 s.
                const int stored = st.max_recording_sec.load();
                cap = stored > 0 ? stored : HOLD_MAX_RECORDING_SEC;
                if (chunk_seconds(*cycle->chunks) >= cap) {
                    logger().info("max ({}s) reached - auto-stop cause={}", cap, "settings");
                    stop_cause = "settings";
                    break;
                }
                host->hold_until(host->now() + output_keepalive::HOLD_SEC);
                // Waits at most one second, then re-checks the cap and extends the output hold.
                stop_event->wait(1.0);
            }
        } catch (...) {
            // The stop steps run before any exception propagates, so capture and encoder are
            // stopped on this path too.
            stop_steps();
            throw;
        }
        stop_steps();
    } catch (const std::exception& e) {
        // Only std::exception is handled here, and the user-facing reset happens only when this
        // cycle is current.
        const std::string what = e.what();
        logger().error("record error: {}", what);
        if (is_current(st, my_seq)) {
            st.set_recording(false);
            host->play(Sound::End);
            host->force_idle();
            set_phase(st, "idle");
            host->notify_user("Microphone unavailable",
                              "Couldn't open audio input (" + what +
                                  ").\n\nCheck System Settings → Sound → Input, or reconnect a microphone, "
                                  "then try again.");
        }
        return;
    }

    // 6. Choice of ending.
    const bool lost = cycle->lost.is_set();
    // When the cap is reached, the recording flag is cleared and the user is told the cap in whole
    // minutes, truncated: 600 s gives 10, 90 s gives 1.
    if (stop_cause == "settings") {
        st.set_recording(false);
        host->play(Sound::End);
        host->force_idle();
        const int stored = st.max_recording_sec.load();
        const int minutes = (stored > 0 ? stored : HOLD_MAX_RECORDING_SEC) / 60;
        host->notify_user("Recording auto-stopped",
                          "Capped at " + std::to_string(minutes) + " minutes. Adjust in Settings → Hotkey.");
    } else {
        // A discarded cycle, or one that captured nothing, ends idle without transcription.
        if (st.discard.load() || cycle->chunks->size() == 0) {
            if (is_current(st, my_seq)) set_phase(st, "idle");
            return;
        }
        // On a capture fault the recording flag is cleared here.
        if (lost) {
            st.set_recording(false);
            host->force_idle();
        }
    }

    // The stop flushes the child's last blocks; keep them (bounded wait).
    if (epoch && !cycle->cycle_ended.wait(host->cycle_end_wait_sec()))
        logger().info("record: capture cycle still ending, joining the audio received so far");

    // 7. Analysis.
    auto audio = std::make_shared<const std::vector<Sample>>(cycle->chunks->concat());
    // Root mean square of the samples, used only for the log line; empty audio gives 0.
    float sum = 0.0f;
    for (const Sample s : *audio) sum += static_cast<float>(s) * static_cast<float>(s);
    const float rms = audio->empty() ? 0.0f : std::sqrt(sum / static_cast<float>(audio->size()));
    const double recorded = static_cast<double>(audio->size()) / SAMPLE_RATE;
    logger().info("recorded {}s  rms={}", fmt::format("{:.2f}", recorded), fmt::format("{:.0f}", rms));
    // held is the time from the first live call to the stop; with no live call it is 0, which
    // never counts as under-delivery.
    const double held = cycle->t_live ? t_end - *cycle->t_live : 0.0;
    // Under-delivery means at least UNDER_DELIVERY_MIN_SEC was held yet less than
    // UNDER_DELIVERY_RATIO of that time was recorded; with ratio r, a 10 s hold yielding under
    // 10·r s counts.
    const bool under_delivered = held >= UNDER_DELIVERY_MIN_SEC && recorded < UNDER_DELIVERY_RATIO * held;
    const bool fault = lost || under_delivered;
    if (fault) {
        if (lost)
            logger().warning("recording cut short by a capture fault: recorded={}s held={}s", fmt::format("{:.2f}", recorded),
                             fmt::format("{:.2f}", held));
        else
            logger().warning("recording under-delivered: recorded={}s held={}s", fmt::format("{:.2f}", recorded),
                             fmt::format("{:.2f}", held));
        // Set only when the audio is long enough to go on to transcription; shorter faulty
        // recordings get the nothing-pasted cue instead.
        st.capture_lost = recorded >= MIN_DURATION;
    }

    // 8. Too short.
    if (recorded < MIN_DURATION) {
        if (is_current(st, my_seq)) {
            // A short recording with no fault ends silently.
            if (fault) cues::cue_nothing_pasted(*host, cycle->overlay_on);
            set_phase(st, "idle");
        }
        return;
    }

    // 9. Noise floor.
    if (cycle->overlay_on) {
        // The meter floor is saved only when the overlay ran and the meter reported a floor.
        if (const auto floor = host->meter_floor()) host->save_floor(*floor);
    }

    // 10. Finalise.
    std::optional<std::string> streamed_path;
    if (encoder) {
        try {
            // streamed_path is set only when finalize succeeds; otherwise transcription gets no
            // path.
            if (encoder->finalize(*audio)) streamed_path = encoder->path();
        } catch (const std::exception& e) {
            logger().warning("m4a stream did not finalize: {}", e.what());
        }
    }

    // 11. Transcription hand-off.
    set_phase(st, "transcribing");
    // busy stays set until BusyRelease runs, and admission_refusal turns away new recordings
    // meanwhile.
    st.set_busy(true);
    BusyRelease release{st};
    auto cancel_token = std::make_shared<transcribing::CancelToken>();
    TranscribeArgs args{account_uid, cancel_token, streamed_path};
    std::shared_ptr<WorkerThread> thread;
    try {
        // Captures shared copies of host, audio and args, so the thread does not depend on this
        // frame.
        thread = WorkerThread::start("transcribe", [host, my_seq, audio, args] {
            guarded_transcribe(host, my_seq, audio, args);
        });
    } catch (const std::system_error& e) {
        // No thread, no transcription: end the dictation as a failed one.
        logger().error("transcribe thread did not start: {}", e.what());
        host->notify_user("Transcription failed", e.what());
        if (is_current(st, my_seq)) set_phase(st, "error");
        return;
    }
    const double limit = host->transcribe_watchdog_sec();
    // On timeout the token asks transcription to cancel and the phase turns to error; the thread
    // is not waited on any further.
    if (!thread->join_for(limit)) {
        const auto secs = static_cast<long>(std::lround(limit));
        logger().error("transcribe watchdog: thread alive after {}s, forcing recovery", secs);
        cancel_token->set();
        host->notify_user("Transcription timed out", "No response from OpenAI after " + std::to_string(secs) + "s.");
        set_phase(st, "error");
    }
}

void run(const std::shared_ptr<RecordingHost>& host, std::int64_t my_seq, std::shared_ptr<Event> stop_event,
         const std::string& account_uid, std::function<void()> capture_live) {
    // Holds host by reference; it is run's own parameter and outlives this guard.
    struct Release {
        const std::shared_ptr<RecordingHost>& host;
        std::int64_t my_seq;
        ~Release() {
            RecordingState& st = host->state();
            // Cleanup applies only to a cycle that is still current. exchange takes the encoder
            // out of state, so it is abandoned at most once.
            if (!is_current(st, my_seq)) return;
            st.set_recording(false);
            if (auto encoder = st.record_encoder.exchange(nullptr)) encoder->abandon();
        }
    } release{host, my_seq};
    record(host, my_seq, std::move(stop_event), account_uid, std::move(capture_live));
}

}  // namespace murvex::daemon::recording
