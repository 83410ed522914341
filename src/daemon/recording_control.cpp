/*
 * Implements the press side of dictation: RecordingController admits a press through ordered
 * checks, writes the shared RecordingState fields in a fixed sequence, then starts one detached
 * worker that runs recording::run. recording_end clears the recording flag, records whether to
 * discard, and sets the press's stop event, which that worker holds. DaemonHost adapts
 * MurvexDaemon to RecordingHost. It reaches capture through SupervisorSource and transcription
 * through either an installed TranscribeStep or transcribing::transcribe over a StateView. The
 * TranscribeStep sits in one static slot guarded by step_mu, and set_transcribe_step replaces it.
 */
#include "daemon/recording_control.hpp"

#include <system_error>

#include "daemon/capture/supervisor.hpp"
#include "daemon/instance_lock.hpp"
#include "daemon/murvex.hpp"
#include "daemon/output_keepalive.hpp"
#include "daemon/recovery.hpp"
#include "daemon/transcribing.hpp"
#include "daemon/transcript_io.hpp"
#include "data/telemetry.hpp"

namespace murvex::daemon::recording_control {

using recording::set_phase;

const platform::log::Logger& logger() {
    static const auto log = platform::log::get_logger("murvex");
    return log;
}

// Returns true only when the press is admitted and its worker thread started; each refusal goes
// through refuse, which logs and yields false.
bool RecordingController::recording_begin(const std::string& initial_mode, bool silent_start, bool persist) {
    auto& host = *_daemon;
    auto& state = host.state();

    // 1.-5. Admission, in order; the first refusal ends the call.
    if (host.should_defer_capture()) {
        // The pid is read only for the log line; "None" is printed when it cannot be read.
        const auto pid = host.read_prod_pid();
        logger().info("dev: prod is active (pid={}), deferring hotkey press", pid ? std::to_string(*pid) : "None");
        return recording::refuse("dev_defer");
    }
    if (const auto reason = recording::admission_refusal(state)) return recording::refuse(*reason);
    if (!host.microphone_granted()) {
        host.report_microphone_failure();
        return recording::refuse("mic_denied");
    }
    const auto identity = host.current_identity();
    // A missing identity and an identity with an empty uid both take the signed-out path below.
    const std::string uid = identity ? identity->uid : std::string();
    if (uid.empty()) {
        cues::cue_signed_out_now(host);
        host.offer_signin();
        return recording::refuse("signed_out");
    }
    // Both false and unknown (nullopt) start a background fetch, but admission still continues.
    if (identity->allowlisted != std::optional<bool>(true)) host.fetch_allowlisted_async();

    // 6.-18. Admitted: the write order keeps the worker and the watchdog consistent.
    state.record_thread.store(nullptr);
    state.discard = false;
    state.suppress_persist = !persist;
    host.hold_until(host.now() + output_keepalive::HOLD_SEC);
    // Pre-increment, so the worker and its closures carry the new value: a counter at 4 gives this
    // press 5.
    const std::int64_t my_seq = ++state.record_seq;
    // Only "toggle" takes the configured cap; "hold" or any other mode writes 0, which leaves the
    // hold ceiling in force.
    state.max_recording_sec = initial_mode == "toggle" ? host.load_settings().max_toggle_sec : 0;
    // A fresh event per press. The worker gets this pointer directly, so a later press replacing
    // the slot cannot wake or miss this worker.
    auto stop_event = std::make_shared<recording::Event>();
    state.stop_event.store(stop_event);

    // The closure holds only a weak reference; once the host is gone, a late capture_live call
    // does nothing.
    std::weak_ptr<recording::RecordingHost> weak = _daemon;
    auto capture_live = [weak, silent_start] {
        auto h = weak.lock();
        if (!h) return;
        if (!silent_start) h->play(recording::Sound::Start);
        h->set_capture_start_failed(false);
        set_phase(h->state(), "recording");
    };
    // When the supervisor is absent or not yet ready, the phase reads "starting" until
    // capture_live switches it to "recording".
    if (!host.capture().is_ready()) set_phase(state, "starting");

    // Set before the worker exists, so a recording_end arriving immediately sees a live recording
    // and sets this press's stop event.
    state.set_recording(true);
    std::shared_ptr<recording::WorkerThread> thread;
    try {
        // The lambda holds a strong host reference, keeping the host alive for as long as the
        // worker runs.
        thread = recording::WorkerThread::start("recording", [host = _daemon, my_seq, stop_event, uid, capture_live] {
            recording::run(host, my_seq, stop_event, uid, capture_live);
        });
    } catch (const std::system_error& e) {
        // Nothing would ever clear the flag over a worker that never ran.
        logger().error("record begin failed: worker thread did not start: {}", e.what());
        // The rollback clears the flag, sets the stop event for anything already waiting on it,
        // and returns the phase to idle; record_thread stays null.
        state.set_recording(false);
        stop_event->set();
        set_phase(state, "idle");
        return false;
    }
    // Stored only after a successful start, so the slot is null between the clear at admission and
    // here.
    state.record_thread.store(thread);
    data::telemetry::breadcrumb("recording", "begin", "info",
                                nlohmann::json{{"mode", initial_mode}, {"seq", my_seq}, {"silent_start", silent_start}});
    return true;
}

void RecordingController::recording_end(bool transcribe, bool silent) {
    auto& host = *_daemon;
    auto& state = host.state();
    // Only the first end per press acts; a duplicate call finds the flag cleared and returns.
    if (!state.recording()) return;
    state.set_recording(false);
    // Written before the stop event is set, so a worker woken by it reads this call's choice.
    state.discard = !transcribe;
    host.hold_until(host.now() + output_keepalive::HOLD_SEC);
    if (!silent) host.play(recording::Sound::End);
    if (auto stop = state.stop_event.load()) stop->set();
    data::telemetry::breadcrumb("recording", "end", "info",
                                nlohmann::json{{"transcribe", transcribe}, {"discarded", !transcribe}});
}

// Fails without any change when nothing is recording. Otherwise it overwrites the cap with the
// current setting and plays the ding on every call, even if the press is already a toggle.
bool RecordingController::recording_escalate_to_toggle() {
    auto& host = *_daemon;
    auto& state = host.state();
    if (!state.recording()) {
        logger().info("record escalate refused: no live recording");
        return false;
    }
    state.max_recording_sec = host.load_settings().max_toggle_sec;
    host.play(recording::Sound::Ding);
    logger().info("record escalate: hold->toggle cap={}s", state.max_recording_sec.load());
    return true;
}

namespace {

// Guards step_slot; held only while the step is read or replaced, never while it runs.
std::mutex step_mu;
TranscribeStep& step_slot() {
    static TranscribeStep step;
    return step;
}

class SupervisorSource : public recording::CaptureSource {
public:
    explicit SupervisorSource(MurvexDaemon& daemon) : daemon_(daemon) {}
    // Null when the daemon has no capture provider; is_ready then reports false and record_start
    // reports no epoch.
    capture::supervisor::SupervisedCaptureProvider* sup() {
        return daemon_._capture_provider ? daemon_._capture_provider->supervisor() : nullptr;
    }
    bool is_ready() override {
        auto* s = sup();
        return s && s->is_ready();
    }
    std::optional<std::int64_t> record_start(capture::provider::FrameHandler on_frame,
                                             std::function<void()> capture_live, std::function<void()> on_give_up,
                                             std::function<void()> on_start_death,
                                             const recording::Event* abort) override {
        auto* s = sup();
        if (!s) return std::nullopt;
        return s->record_start(std::move(on_frame), std::move(capture_live), std::move(on_give_up),
                               std::move(on_start_death), abort);
    }
    void record_stop(std::int64_t epoch) override {
        if (auto* s = sup()) s->record_stop(epoch);
    }

private:
    MurvexDaemon& daemon_;
};

// The transcription step's view of the one record.
class StateView : public transcribing::RecordingView {
public:
    explicit StateView(recording::RecordingState& state) : state_(state) {}
    std::int64_t record_seq() const override { return state_.record_seq.load(); }
    std::string phase() const override { return state_.phase(); }
    void set_phase(const std::string& phase) override { recording::set_phase(state_, phase); }
    bool capture_lost() const override { return state_.capture_lost.load(); }
    bool suppress_persist() const override { return state_.suppress_persist.load(); }

private:
    recording::RecordingState& state_;
};

class DaemonHost : public recording::RecordingHost, public std::enable_shared_from_this<DaemonHost> {
public:
    explicit DaemonHost(MurvexDaemon& daemon) : daemon_(daemon), source_(daemon) {}

    recording::RecordingState& state() override {
        // The cast is unchecked: the daemon's record must really be a recording::RecordingState.
        return static_cast<recording::RecordingState&>(*daemon_._recording_state);
    }
    recording::CaptureSource& capture() override { return source_; }
    void force_idle() override {
        if (auto* ctrl = daemon_.hotkey_ctrl()) ctrl->force_idle();
    }
    void set_capture_start_failed(bool value) override { daemon_._capture_start_failed = value; }
    void play(recording::Sound sound) override {
        // Indexed by the Sound enum's order (Start, End, Ding, Lost); each new enumerator needs a
        // matching name here at the same position.
        static const char* const names[] = {"start", "end", "ding", "lost"};
        daemon_.svc().play_cue(daemon_, names[static_cast<int>(sound)]);
    }
    void play_lost_sound() override { play(recording::Sound::Lost); }
    void overlay_deliver(const std::string& outcome) override { daemon_.svc().overlay_deliver(outcome); }
    void overlay_show_card(const std::string& outcome) override { daemon_.svc().overlay_show_card(outcome); }
    void notify_user(const std::string& subtitle, const std::string& message) override {
        daemon_.svc().notify_user(daemon_, subtitle, message);
    }
    void transcribe(std::int64_t my_seq, const std::vector<recording::Sample>& audio,
                    const recording::TranscribeArgs& args) override {
        TranscribeStep step;
        {
            std::lock_guard lock(step_mu);
            // Copied under the lock and called outside it, so a long transcription never blocks
            // set_transcribe_step.
            step = step_slot();
        }
        // An empty step means none is installed, so the default transcribing path below is used.
        if (step) {
            step(daemon_, state(), my_seq, audio, args);
            return;
        }
        StateView view(state());
        transcribing::transcribe(transcript_host(), view, my_seq, audio, args.account_uid, args.cancel_token,
                                 args.streamed_path);
    }
    bool should_defer_capture() override {
        return instance_lock::should_defer_capture(daemon_.flavor().is_dev, daemon_.flavor().prod_active_pid_path);
    }
    std::optional<long> read_prod_pid() override {
        return instance_lock::read_prod_pid(daemon_.flavor().prod_active_pid_path);
    }
    bool microphone_granted() override { return daemon_.svc().microphone_granted(); }
    void report_microphone_failure() override { recovery::report_microphone_failure(daemon_); }
    services::MaybeIdentity current_identity() override { return daemon_.svc().current_identity(); }
    void offer_signin() override { daemon_.svc().signin_offer(daemon_); }
    void fetch_allowlisted_async() override { daemon_.svc().fetch_allowlisted_async(); }

private:
    // The transcription step's host, with the cues and sounds of this one.
    std::shared_ptr<transcript_io::Host> transcript_host() {
        // A new transcript host is built for each transcription, with its hooks bound to this
        // adapter.
        auto host = std::make_shared<transcript_io::DaemonHost>(daemon_);
        std::weak_ptr<DaemonHost> self = weak_from_this();
        auto& svc = daemon_.svc();
        // These hooks hold a reference to the daemon's service object, which must outlive the
        // transcription.
        host->fetch_allowlisted_hook = [&svc] { svc.fetch_allowlisted_async(); };
        host->deliver_hook = [&svc](const std::string& outcome) { svc.overlay_deliver(outcome); };
        // Weak self: cue and sound hooks become no-ops if this adapter has been destroyed.
        host->lost_sound_hook = [self] {
            if (auto h = self.lock()) h->play_lost_sound();
        };
        host->cue_nothing_pasted_hook = [self](bool overlay_on) {
            if (auto h = self.lock()) cues::cue_nothing_pasted(*h, overlay_on);
        };
        host->cue_silent_hook = [self] {
            if (auto h = self.lock()) cues::cue_silent(*h);
        };
        host->cue_signed_out_hook = [self] {
            if (auto h = self.lock()) cues::cue_signed_out(*h);
        };
        return host;
    }

    MurvexDaemon& daemon_;
    SupervisorSource source_;
};

}  // namespace

// Replaces any earlier step; installing an empty function restores the default transcription path.
void set_transcribe_step(TranscribeStep step) {
    std::lock_guard lock(step_mu);
    step_slot() = std::move(step);
}

// Must be owned by a shared_ptr, because transcript_host relies on weak_from_this.
std::shared_ptr<recording::RecordingHost> make_daemon_host(MurvexDaemon& daemon) {
    return std::make_shared<DaemonHost>(daemon);
}

}  // namespace murvex::daemon::recording_control
