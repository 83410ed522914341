// A scripted capture source and a recording host that records what the
// controller and the worker asked of their neighbours.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/recording.hpp"
#include "daemon/recording_control.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::testkit {

namespace rec = daemon::recording;

// A capture source scripted by mode. Live delivers initial_samples and then confirms the capture,
// AwaitAbort blocks until the abort event, Death reports a start death, Refuse returns no epoch
// and Throw throws. Handlers are kept under mu and copied out before being called, so frames can
// be pushed from any thread while the callbacks run unlocked.
class FakeCapture : public rec::CaptureSource {
public:
    enum class Start { Live, AwaitAbort, Death, Refuse, Throw };
    std::atomic<bool> ready{true};
    Start mode = Start::Live;
    std::size_t initial_samples = 1024;   // delivered before the first-frame confirmation
    std::size_t stop_tail_samples = 0;    // delivered by record_stop, before it returns

    bool is_ready() override { return ready.load(); }
    std::optional<std::int64_t> record_start(daemon::capture::provider::FrameHandler on_frame,
                                             std::function<void()> capture_live, std::function<void()> on_give_up,
                                             std::function<void()> on_start_death, const rec::Event* abort) override {
        {
            std::lock_guard lock(mu);
            // Handlers are stored before the mode is examined so a later push or give_up reaches
            // this cycle; Refuse and Throw drop them again.
            frame_ = on_frame;
            give_up_ = on_give_up;
        }
        starts++;
        switch (mode) {
            case Start::Refuse: drop_handlers(); return std::nullopt;
            case Start::Throw: drop_handlers(); throw std::runtime_error("device busy");
            // The death is reported synchronously, before the epoch is returned.
            case Start::Death: on_start_death(); return ++epoch;
            case Start::AwaitAbort:
                // abort must be non-null in this mode, and a new epoch is returned even after an
                // abort.
                while (!abort->wait(0.01)) {
                }
                return ++epoch;
            case Start::Live:
                // These frames arrive before capture_live, so the worker sees samples ahead of the
                // live confirmation; the default 1024 makes one frame.
                if (initial_samples) on_frame(daemon::capture::provider::CaptureFrame{std::vector<std::int16_t>(initial_samples, 100)});
                capture_live();
                live_seen = true;
                return ++epoch;
        }
        // Reached only for a value outside the enum.
        return std::nullopt;
    }
    // Like the supervisor, a stopped cycle lets go of its handlers (they hold the worker's cycle).
    void record_stop(std::int64_t e) override {
        // Tail frames, of value 7, reach the worker before record_stop returns, as a final flush
        // would. After drop_handlers, any later push does nothing.
        if (stop_tail_samples) push(stop_tail_samples, 7);
        drop_handlers();
        stopped_epoch = e;
    }
    // The frame reader's side: samples in 1024-sample frames.
    void push(std::size_t samples, std::int16_t value = 100) {
        daemon::capture::provider::FrameHandler f;
        {
            std::lock_guard lock(mu);
            f = frame_;
        }
        // For example, 2500 samples go out as frames of 1024, 1024 and 452. With no handler, as
        // when no cycle is running, push does nothing.
        while (f && samples) {
            const std::size_t n = std::min<std::size_t>(samples, 1024);
            f(daemon::capture::provider::CaptureFrame{std::vector<std::int16_t>(n, value)});
            samples -= n;
        }
    }
    void give_up() {
        std::function<void()> g;
        {
            std::lock_guard lock(mu);
            g = give_up_;
        }
        if (g) g();
    }
    void drop_handlers() {
        std::lock_guard lock(mu);
        frame_ = nullptr;
        give_up_ = nullptr;
    }

    std::atomic<int> starts{0};
    std::atomic<bool> live_seen{false};
    std::atomic<std::int64_t> stopped_epoch{0};
    std::atomic<std::int64_t> epoch{0};

private:
    std::mutex mu;
    daemon::capture::provider::FrameHandler frame_;
    std::function<void()> give_up_;
};

// A host whose public fields serve as its settings, identity and state. It counts or records every
// call the controller and the worker make: lists under mu, counters as atomics, because the worker
// calls it from its own thread.
class FakeHost : public rec::RecordingHost {
public:
    explicit FakeHost(std::filesystem::path archive) : archive_(std::move(archive)) {
        std::filesystem::create_directories(archive_);
        // Signed in with uid "uid-1"; tests reset the identity or clear its uid to act signed out.
        identity = daemon::services::Identity{"uid-1", "a@b.c", "A", "", true, false};
    }

    rec::RecordingState st;
    FakeCapture cap;
    data::config::SettingsRecord settings;
    daemon::services::MaybeIdentity identity;
    std::atomic<bool> mic_granted{true};
    std::atomic<bool> defer{false};
    double watchdog_sec = 5.0;
    // Transcription: what it received, and whether it blocks or throws.
    std::atomic<bool> transcribe_blocks{false};
    std::atomic<bool> transcribe_throws{false};
    rec::Event release_transcribe;

    struct Transcribed {
        std::int64_t seq;
        std::size_t samples;
        std::string account_uid;
        std::optional<std::string> streamed_path;
        bool capture_lost;
    };

    rec::RecordingState& state() override { return st; }
    rec::CaptureSource& capture() override { return cap; }
    data::config::SettingsRecord load_settings() override { return settings; }
    void force_idle() override { force_idles++; }
    void set_capture_start_failed(bool value) override { capture_start_failed = value; }
    void play(rec::Sound sound) override {
        std::lock_guard lock(mu);
        sounds.push_back(sound);
    }
    void play_lost_sound() override { play(rec::Sound::Lost); }
    void hold_until(double deadline) override { holds++, last_hold = deadline; }
    void overlay_deliver(const std::string& outcome) override {
        std::lock_guard lock(mu);
        delivered.push_back(outcome);
    }
    void overlay_show_card(const std::string& outcome) override {
        std::lock_guard lock(mu);
        cards.push_back(outcome);
    }
    void notify_user(const std::string& subtitle, const std::string& message) override {
        std::lock_guard lock(mu);
        alerts.emplace_back(subtitle, message);
    }
    void observe_frame(const rec::CaptureFrame&) override { frames_observed++; }
    std::optional<double> meter_floor() override { return 321.0; }
    void save_floor(double floor) override { floors_saved++, saved_floor = floor; }
    // Each call returns a new stem, rec-1, rec-2 and so on, inside the archive directory.
    std::string archive_stem() override { return (archive_ / ("rec-" + std::to_string(++stems))).string(); }
    void transcribe(std::int64_t my_seq, const std::vector<rec::Sample>& audio, const rec::TranscribeArgs& args) override {
        {
            std::lock_guard lock(mu);
            // Records what was handed over, including whether capture had been lost at that
            // moment, before any throw or block.
            transcribed.push_back({my_seq, audio.size(), args.account_uid, args.streamed_path, st.capture_lost.load()});
        }
        if (transcribe_throws) throw std::runtime_error("upload exploded");
        if (transcribe_blocks) {
            // Blocks, polling every 10 ms, until the test releases it, then records whether the
            // cancel token was set meanwhile; the phase is left untouched.
            while (!release_transcribe.wait(0.01)) {
            }
            cancelled = args.cancel_token->is_set();
            return;
        }
        // Only the press that is still current may set the phase back to idle.
        if (rec::is_current(st, my_seq)) rec::set_phase(st, "idle");
    }
    double transcribe_watchdog_sec() override { return watchdog_sec; }
    bool should_defer_capture() override { return defer.load(); }
    std::optional<long> read_prod_pid() override { return 4242; }
    bool microphone_granted() override { return mic_granted.load(); }
    void report_microphone_failure() override { mic_reports++; }
    daemon::services::MaybeIdentity current_identity() override {
        identity_reads++;
        return identity;
    }
    void offer_signin() override { signin_offers++; }
    void fetch_allowlisted_async() override { refreshes++; }

    std::vector<rec::Sound> sounds_copy() {
        std::lock_guard lock(mu);
        return sounds;
    }
    std::vector<std::pair<std::string, std::string>> alerts_copy() {
        std::lock_guard lock(mu);
        return alerts;
    }
    std::vector<Transcribed> transcribed_copy() {
        std::lock_guard lock(mu);
        return transcribed;
    }
    std::vector<std::string> delivered_copy() {
        std::lock_guard lock(mu);
        return delivered;
    }
    // The worker of the last press has ended.
    bool worker_done() {
        // True when no worker was ever started or the last one has exited.
        auto t = st.record_thread.load();
        return !t || !t->is_alive();
    }
    // Lists files and directories below the archive; tests read "only directories" as "no audio
    // kept".
    std::vector<std::filesystem::path> archive_files() {
        std::vector<std::filesystem::path> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(archive_)) out.push_back(e.path());
        return out;
    }

    std::mutex mu;
    std::vector<rec::Sound> sounds;
    std::vector<std::pair<std::string, std::string>> alerts;
    std::vector<Transcribed> transcribed;
    std::vector<std::string> delivered, cards;
    std::atomic<int> force_idles{0}, holds{0}, frames_observed{0}, floors_saved{0}, stems{0}, mic_reports{0},
        identity_reads{0}, signin_offers{0}, refreshes{0};
    std::atomic<bool> capture_start_failed{false}, cancelled{false};
    std::atomic<double> last_hold{0.0}, saved_floor{0.0};

private:
    std::filesystem::path archive_;
};

}  // namespace murvex::testkit
