// test-tsan: yes
#include <gtest/gtest.h>

#include <memory>

#include "daemon/recording.hpp"
#include "daemon/recording_control.hpp"
#include "platform/media.hpp"
#include "log_capture.hpp"
#include "recording_fakes.hpp"

using namespace murvex;
using namespace std::chrono_literals;
namespace rec = daemon::recording;
using daemon::recording_control::RecordingController;
using rec::Sound;
using testkit::FakeCapture;
using testkit::FakeHost;
using testkit::wait_until;

namespace {

// Members are built in declaration order: the temporary directory first, then the host whose
// archive lives in it, then the controller that holds the host.
struct Rig {
    testkit::TempDir dir;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(dir.path() / "archive");
    RecordingController ctl{host};

    bool wait_done() { return wait_until([&] { return host->worker_done(); }); }
    bool wait_live() { return wait_until([&] { return host->cap.live_seen.load(); }); }
    // An admitted hold that has gone live and captured `samples`.
    bool hold_with(std::size_t samples) {
        if (!ctl.recording_begin("hold") || !wait_live()) return false;
        host->cap.push(samples);
        return true;
    }
    int count(Sound s) {
        auto v = host->sounds_copy();
        return static_cast<int>(std::count(v.begin(), v.end(), s));
    }
};

}  // namespace

TEST(RecordingState, AdmissionRefusalAndPhase) {
    rec::RecordingState st;
    // A fresh state admits a press, is idle, and has issued no press sequence.
    EXPECT_EQ(rec::admission_refusal(st), std::nullopt);
    EXPECT_EQ(st.phase(), "idle");
    EXPECT_EQ(st.record_seq.load(), 0);

    st.set_recording(true);
    st.set_busy(true);
    // Recording is reported ahead of busy when both are set.
    EXPECT_EQ(rec::admission_refusal(st), "recording");
    st.set_recording(false);
    EXPECT_EQ(rec::admission_refusal(st), "busy");
    st.set_busy(false);

    rec::Event gate;
    // While the worker thread is alive, presses are refused; once it has joined, they are admitted
    // again.
    auto live = rec::WorkerThread::start("t", [&] { gate.wait(10); });
    st.record_thread.store(live);
    EXPECT_EQ(rec::admission_refusal(st), "worker_alive");
    gate.set();
    ASSERT_TRUE(live->join_for(5));
    EXPECT_EQ(rec::admission_refusal(st), std::nullopt);

    const double before = rec::monotonic_now();
    // Entering the error phase sets a deadline at least ERROR_PHASE_TTL_SEC ahead, and returning
    // to idle clears it.
    rec::set_phase(st, "error");
    ASSERT_TRUE(st.error_deadline());
    EXPECT_GE(*st.error_deadline(), before + rec::ERROR_PHASE_TTL_SEC);
    rec::set_phase(st, "idle");
    EXPECT_EQ(st.error_deadline(), std::nullopt);
}

TEST(RecordingState, RefuseLogsOneInfoLine) {
    testkit::LogCapture logs;
    // refuse always returns false and logs each reason once at info level, never as a warning.
    for (const char* reason : {"dev_defer", "recording", "busy", "worker_alive", "mic_denied", "signed_out"})
        EXPECT_FALSE(rec::refuse(reason));
    EXPECT_EQ(logs.count("record begin refused: reason=mic_denied"), 1u);
    EXPECT_TRUE(logs.messages("murvex.recording", platform::log::Level::WARNING).empty());
}

TEST(RecordingController, RefusalsInOrderWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(FakeHost&)> setup;
        const char* reason;
        int identity_reads, mic_reports, cards, offers, refreshes;
    };
    // Refusal checks run in a fixed order: dev defer, recording, busy, mic denied, signed out. Mic
    // denied reports the microphone failure without reading the identity. Signed out, meaning no
    // identity or an empty uid, reads it once, shows one card and offers sign-in, without
    // refreshing the allowlist.
    const Case cases[] = {
        {"dev defer beats everything", [](FakeHost& h) { h.defer = true; h.st.set_recording(true); h.mic_granted = false; },
         "dev_defer", 0, 0, 0, 0, 0},
        {"recording beats busy", [](FakeHost& h) { h.st.set_recording(true); h.st.set_busy(true); }, "recording", 0, 0, 0, 0, 0},
        {"busy", [](FakeHost& h) { h.st.set_busy(true); }, "busy", 0, 0, 0, 0, 0},
        {"mic denied does not read the identity", [](FakeHost& h) { h.mic_granted = false; }, "mic_denied", 0, 1, 0, 0, 0},
        {"signed out", [](FakeHost& h) { h.identity.reset(); }, "signed_out", 1, 0, 1, 1, 0},
        {"empty uid is signed out", [](FakeHost& h) { h.identity->uid.clear(); h.identity->allowlisted = std::nullopt; },
         "signed_out", 1, 0, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(*rig.host);
        testkit::LogCapture logs;
        EXPECT_FALSE(rig.ctl.recording_begin("hold"));
        EXPECT_TRUE(logs.contains(std::string("record begin refused: reason=") + c.reason));
        // A refused press writes no sequence, stop event, sound or phase.
        EXPECT_EQ(rig.host->st.record_seq.load(), 0);
        EXPECT_EQ(rig.host->st.stop_event.load(), nullptr);
        EXPECT_EQ(rig.host->identity_reads.load(), c.identity_reads);
        EXPECT_EQ(rig.host->mic_reports.load(), c.mic_reports);
        EXPECT_EQ(static_cast<int>(rig.host->cards.size()), c.cards);
        EXPECT_EQ(rig.host->signin_offers.load(), c.offers);
        EXPECT_EQ(rig.host->refreshes.load(), c.refreshes);
        EXPECT_TRUE(rig.host->sounds_copy().empty());
        EXPECT_EQ(rig.host->st.phase(), "idle");
    }
}

TEST(RecordingController, WorkerAliveAfterEndRefusesUntilItExits) {
    Rig rig;
    rig.host->transcribe_blocks = true;
    // The blocking transcription keeps the worker alive after the release, so a new press is
    // refused until it returns.
    ASSERT_TRUE(rig.hold_with(16000));
    rig.ctl.recording_end(true, false);
    ASSERT_TRUE(wait_until([&] { return !rig.host->transcribed_copy().empty(); }));
    EXPECT_FALSE(rig.ctl.recording_begin("hold"));  // busy
    rig.host->release_transcribe.set();
    ASSERT_TRUE(rig.wait_done());
    EXPECT_TRUE(rig.ctl.recording_begin("hold"));
    // The second admitted press gets sequence 2.
    EXPECT_EQ(rig.host->st.record_seq.load(), 2);
    rig.ctl.recording_end(false, true);
    ASSERT_TRUE(rig.wait_done());
}

TEST(RecordingController, AdmittedPressWritesAndCues) {
    Rig rig;
    // With the allowlist unknown, the admitted press starts one async refresh.
    rig.host->identity->allowlisted = std::nullopt;
    rig.host->cap.ready = false;
    rig.host->cap.mode = FakeCapture::Start::AwaitAbort;
    rig.host->settings.max_toggle_sec = 600;
    // The press is admitted before capture starts: the phase is starting, toggle takes the 600 s
    // cap from the settings, and with these flags suppress_persist is set.
    ASSERT_TRUE(rig.ctl.recording_begin("toggle", false, false));
    EXPECT_EQ(rig.host->refreshes.load(), 1);
    EXPECT_EQ(rig.host->st.phase(), "starting");
    EXPECT_EQ(rig.host->st.max_recording_sec.load(), 600);
    EXPECT_TRUE(rig.host->st.suppress_persist.load());
    EXPECT_TRUE(rig.host->st.recording());
    EXPECT_GE(rig.host->holds.load(), 1);

    // A release before the first frame: nothing made, nothing left.
    rig.ctl.recording_end(true, false);
    // Releasing during AwaitAbort ends the worker with nothing transcribed or archived; the End
    // cue plays and the Start cue never does.
    ASSERT_TRUE(rig.wait_done());
    EXPECT_EQ(rig.host->st.phase(), "idle");
    EXPECT_FALSE(rig.host->st.recording());
    EXPECT_TRUE(rig.host->transcribed_copy().empty());
    EXPECT_TRUE(rig.host->archive_files().empty());
    EXPECT_EQ(rig.count(Sound::Start), 0);
    EXPECT_EQ(rig.count(Sound::End), 1);

    // The next ordinary press resets the persist flag; hold has no cap.
    rig.host->cap.mode = FakeCapture::Start::Live;
    // A hold with true as its second argument plays no Start cue and clears suppress_persist; hold
    // has no cap, so the cap reads 0.
    ASSERT_TRUE(rig.ctl.recording_begin("hold", true));
    EXPECT_FALSE(rig.host->st.suppress_persist.load());
    EXPECT_EQ(rig.host->st.max_recording_sec.load(), 0);
    ASSERT_TRUE(rig.wait_live());
    EXPECT_EQ(rig.host->st.phase(), "recording");
    EXPECT_EQ(rig.count(Sound::Start), 0);  // silent start
    EXPECT_FALSE(rig.host->capture_start_failed.load());
    // recording_end(false, true) plays no End cue and marks the press discarded.
    rig.ctl.recording_end(false, true);
    ASSERT_TRUE(rig.wait_done());
    EXPECT_EQ(rig.count(Sound::End), 1);  // silent end
    EXPECT_TRUE(rig.host->st.discard.load());
}

TEST(RecordingController, EscalateAndEndWithoutRecording) {
    Rig rig;
    testkit::LogCapture logs;
    // Ending with nothing recording does nothing. Escalation then refuses, logs, plays nothing and
    // leaves the cap at 0.
    rig.ctl.recording_end(true, false);
    EXPECT_FALSE(rig.ctl.recording_escalate_to_toggle());
    EXPECT_TRUE(logs.contains("record escalate refused: no live recording"));
    EXPECT_TRUE(rig.host->sounds_copy().empty());
    EXPECT_EQ(rig.host->st.max_recording_sec.load(), 0);
}

TEST(RecordingWorker, HoldDictationStreamsAndHandsOver) {
    Rig rig;
    testkit::LogCapture logs;
    ASSERT_TRUE(rig.ctl.recording_begin("hold"));
    ASSERT_TRUE(rig.wait_live());
    EXPECT_EQ(rig.count(Sound::Start), 1);
    // Two seconds are pushed after the live start, and the stop adds a 4000-sample tail.
    rig.host->cap.push(16000 * 2);
    rig.host->cap.stop_tail_samples = 4000;  // flushed by the stop: must be kept
    rig.ctl.recording_end(true, false);
    ASSERT_TRUE(rig.wait_done());

    const auto t = rig.host->transcribed_copy();
    ASSERT_EQ(t.size(), 1u);
    // 1024 from the live start plus 32000 pushed plus 4000 from the stop gives 37024 samples,
    // 2.314 s at 16 kHz. The streamed file must hold the same length.
    EXPECT_EQ(t[0].samples, 1024u + 32000u + 4000u);
    EXPECT_EQ(t[0].account_uid, "uid-1");
    EXPECT_FALSE(t[0].capture_lost);
    ASSERT_TRUE(t[0].streamed_path);
    const auto info = platform::media::read_info(*t[0].streamed_path);
    ASSERT_TRUE(info);
    EXPECT_NEAR(static_cast<double>(info->length) / info->sample_rate, (1024 + 32000 + 4000) / 16000.0, 0.01);
    // The stop goes to the epoch the start returned.
    EXPECT_EQ(rig.host->cap.stopped_epoch.load(), rig.host->cap.epoch.load());
    // 33024 samples of 100 and 4000 of 7 give sqrt((33024·10000 + 4000·49) / 37024) ≈ 94.5, which
    // is logged as 94.
    EXPECT_TRUE(logs.contains("recorded 2.31s  rms=94"));
    EXPECT_EQ(rig.host->floors_saved.load(), 1);
    EXPECT_GT(rig.host->frames_observed.load(), 0);
    EXPECT_EQ(rig.host->st.phase(), "idle");
    EXPECT_FALSE(rig.host->st.recording());
    EXPECT_FALSE(rig.host->st.busy());
    // After the hand-over the state is idle, not recording, not busy, and holds no encoder.
    EXPECT_EQ(rig.host->st.record_encoder.load(), nullptr);
    EXPECT_EQ(rig.count(Sound::End), 1);

    // A late frame after the worker returned lands in a list it still owns.
    rig.host->cap.push(10);
}

TEST(RecordingWorker, LengthAndFaultOutcomes) {
    struct Case {
        const char* name;
        std::size_t samples;     // pushed after the first frame (plus the 1024 of it)
        bool give_up;
        bool overlay;
        bool save_audio;
        bool transcribed;
        bool capture_lost;
        int lost_cues;
        int lost_alerts;
    };
    // Totals include the 1024 live samples. 8000 samples (0.5 s) is long enough to transcribe,
    // while 7999 ends silently. A give-up at 4800 samples (0.3 s) is lost: the Lost cue plays,
    // plus the no_audio overlay or, with the overlay off, an alert. A give-up after 81024 samples
    // (about 5 s) is still transcribed and flagged capture_lost, with no streamed file because
    // save_audio is off.
    const Case cases[] = {
        {"exactly half a second", 8000 - 1024, false, true, true, true, false, 0, 0},
        {"one sample short ends silently", 8000 - 1025, false, true, true, false, false, 0, 0},
        {"death after 0.3 s: lost cue, card", 4800 - 1024, true, true, true, false, false, 1, 0},
        {"death after 0.3 s, overlay off: alert", 4800 - 1024, true, false, true, false, false, 1, 1},
        {"death after 5 s: partial, transcribed", 80000, true, true, false, true, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.host->settings.overlay_enabled = c.overlay;
        rig.host->settings.save_audio = c.save_audio;
        ASSERT_TRUE(rig.hold_with(c.samples));
        if (c.give_up)
            rig.host->cap.give_up();
        else
            rig.ctl.recording_end(true, false);
        ASSERT_TRUE(rig.wait_done());
        const auto t = rig.host->transcribed_copy();
        EXPECT_EQ(t.size(), c.transcribed ? 1u : 0u);
        if (c.transcribed) {
            EXPECT_EQ(t[0].capture_lost, c.capture_lost);
            EXPECT_EQ(t[0].streamed_path.has_value(), c.save_audio);
        }
        auto d = rig.host->delivered_copy();
        EXPECT_EQ(static_cast<int>(std::count(d.begin(), d.end(), "no_audio")), c.lost_cues);
        EXPECT_EQ(rig.count(Sound::Lost), c.lost_cues);
        EXPECT_EQ(static_cast<int>(rig.host->alerts_copy().size()), c.lost_alerts);
        // A give-up plays no End cue but forces idle once; a normal release plays End and never
        // forces idle.
        EXPECT_EQ(rig.count(Sound::End), c.give_up ? 0 : 1);
        EXPECT_EQ(rig.host->force_idles.load(), c.give_up ? 1 : 0);
        // The floor is saved only when audio was transcribed with the overlay on.
        EXPECT_EQ(rig.host->floors_saved.load(), (c.transcribed && c.overlay) ? 1 : 0);
        EXPECT_EQ(rig.host->st.phase(), "idle");
        EXPECT_FALSE(rig.host->st.recording());
        if (!c.transcribed) {
            // Presses that were not transcribed leave no audio files, only directories.
            for (auto& f : rig.host->archive_files()) EXPECT_TRUE(std::filesystem::is_directory(f)) << f;
        }
    }
}

TEST(RecordingWorker, CapStopsToggleAndEscalatedHold) {
    struct Case {
        const char* name;
        const char* mode;
        bool escalate;
        const char* message;
    };
    const Case cases[] = {
        {"toggle at its cap", "toggle", false, "Capped at 10 minutes. Adjust in Settings → Hotkey."},
        {"hold escalated past the toggle cap", "hold", true, "Capped at 10 minutes. Adjust in Settings → Hotkey."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.host->settings.max_toggle_sec = 600;
        rig.host->settings.save_audio = false;
        ASSERT_TRUE(rig.ctl.recording_begin(c.mode));
        ASSERT_TRUE(rig.wait_live());
        // 601 s of audio, pushed synchronously, passes the 600 s cap, so the worker stops itself
        // without a release.
        rig.host->cap.push(16000 * 601);
        if (c.escalate) {
            // Escalating a hold gives it the toggle cap and plays one Ding; that same cap then
            // stops it.
            EXPECT_TRUE(rig.ctl.recording_escalate_to_toggle());
            EXPECT_EQ(rig.count(Sound::Ding), 1);
        }
        ASSERT_TRUE(rig.wait_done());
        const auto alerts = rig.host->alerts_copy();
        // Expects one "Recording auto-stopped" alert, one End cue and one forced idle, with the
        // captured audio still transcribed.
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].first, "Recording auto-stopped");
        EXPECT_EQ(alerts[0].second, c.message);
        EXPECT_EQ(rig.count(Sound::End), 1);
        EXPECT_EQ(rig.host->force_idles.load(), 1);
        EXPECT_EQ(rig.host->transcribed_copy().size(), 1u);
        EXPECT_FALSE(rig.host->st.recording());
    }
}

TEST(RecordingWorker, DiscardDeletesTheStagingFile) {
    Rig rig;
    ASSERT_TRUE(rig.hold_with(16000 * 10));
    // Waits until the encoder exists, so there is a staging file to delete.
    ASSERT_TRUE(wait_until([&] { return rig.host->st.record_encoder.load() != nullptr; }));
    // Discarding leaves no transcription and no audio files.
    rig.ctl.recording_end(false, true);
    ASSERT_TRUE(rig.wait_done());
    EXPECT_TRUE(rig.host->transcribed_copy().empty());
    EXPECT_EQ(rig.host->st.phase(), "idle");
    for (auto& f : rig.host->archive_files()) EXPECT_TRUE(std::filesystem::is_directory(f)) << f;
}

TEST(RecordingWorker, StartFailures) {
    {
        SCOPED_TRACE("record_start raises");
        Rig rig;
        rig.host->cap.mode = FakeCapture::Start::Throw;
        testkit::LogCapture logs;
        // The press is admitted, and the start's exception is reported later by the worker.
        ASSERT_TRUE(rig.ctl.recording_begin("hold"));
        ASSERT_TRUE(rig.wait_done());
        EXPECT_TRUE(logs.contains("record error: device busy"));
        const auto alerts = rig.host->alerts_copy();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].first, "Microphone unavailable");
        EXPECT_NE(alerts[0].second.find("Couldn't open audio input (device busy)."), std::string::npos);
        // A start that threw is never stopped; the End cue still plays and the phase returns to
        // idle.
        EXPECT_EQ(rig.host->cap.stopped_epoch.load(), 0);
        EXPECT_EQ(rig.count(Sound::End), 1);
        EXPECT_FALSE(rig.host->st.recording());
        EXPECT_EQ(rig.host->st.phase(), "idle");
    }
    {
        SCOPED_TRACE("cycle already active");
        Rig rig;
        // A start that returns no epoch forces idle once and raises no alert.
        rig.host->cap.mode = FakeCapture::Start::Refuse;
        ASSERT_TRUE(rig.ctl.recording_begin("hold"));
        ASSERT_TRUE(rig.wait_done());
        EXPECT_EQ(rig.host->force_idles.load(), 1);
        EXPECT_FALSE(rig.host->st.recording());
        EXPECT_TRUE(rig.host->alerts_copy().empty());
    }
    {
        SCOPED_TRACE("start gave up after its respawns");
        Rig rig;
        rig.host->cap.mode = FakeCapture::Start::Death;
        ASSERT_TRUE(rig.ctl.recording_begin("hold"));
        // The reported start death sets capture_start_failed; the later release ends the worker
        // with nothing transcribed.
        ASSERT_TRUE(wait_until([&] { return rig.host->capture_start_failed.load(); }));
        rig.ctl.recording_end(true, false);
        ASSERT_TRUE(rig.wait_done());
        EXPECT_EQ(rig.host->st.phase(), "idle");
        EXPECT_TRUE(rig.host->transcribed_copy().empty());
    }
}

TEST(RecordingWorker, TranscriptionWatchdogAndEscape) {
    {
        SCOPED_TRACE("watchdog");
        Rig rig;
        // A 0.2 s watchdog times out the blocked transcription: the phase becomes error, busy is
        // cleared and one timeout alert is raised.
        rig.host->watchdog_sec = 0.2;
        rig.host->transcribe_blocks = true;
        ASSERT_TRUE(rig.hold_with(16000));
        rig.ctl.recording_end(true, false);
        ASSERT_TRUE(rig.wait_done());
        EXPECT_EQ(rig.host->st.phase(), "error");
        EXPECT_FALSE(rig.host->st.busy());
        const auto alerts = rig.host->alerts_copy();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].first, "Transcription timed out");
        // The next press is admitted while the old transcription still runs.
        EXPECT_TRUE(rig.ctl.recording_begin("hold"));
        // Once released, the old transcription finds its cancel token already set.
        rig.host->release_transcribe.set();
        ASSERT_TRUE(wait_until([&] { return rig.host->cancelled.load(); }));
        // Discarding the second press lets its worker end before the Rig is destroyed.
        rig.ctl.recording_end(false, true);
        ASSERT_TRUE(rig.wait_done());
    }
    {
        SCOPED_TRACE("transcription raises before its own guard");
        Rig rig;
        // An exception from transcribe itself sets the error phase and becomes a "Transcription
        // failed" alert carrying the exception's message.
        rig.host->transcribe_throws = true;
        ASSERT_TRUE(rig.hold_with(16000));
        rig.ctl.recording_end(true, false);
        ASSERT_TRUE(rig.wait_done());
        EXPECT_EQ(rig.host->st.phase(), "error");
        const auto alerts = rig.host->alerts_copy();
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].first, "Transcription failed");
        EXPECT_EQ(alerts[0].second, "upload exploded");
    }
}
