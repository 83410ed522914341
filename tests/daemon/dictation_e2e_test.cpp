// test-label: integration
// test-tsan: yes
// One dictation through the real parts that exist on this machine: a hold of
// the hotkey injected through the HID source, the recording controller and
// worker, the supervisor driving a real capture child on the virtual
// microphone that speaks an espeak-ng sentence, the streamed m4a checked by
// ffprobe, and the hand-off to the transcription step (a recording fake here).
#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <fstream>

#include "daemon/capture/supervisor.hpp"
#include "daemon/hotkey.hpp"
#include "daemon/paste.hpp"
#include "daemon/transcribing.hpp"
#include "daemon/transcript_io.hpp"
#include "daemon/transcript_retry.hpp"
#include "data/account_scope.hpp"
#include "data/db.hpp"
#include "data/transcribe.hpp"
#include "platform/desktop_headless.hpp"
#include "support/https_server.hpp"
#include "daemon/recording.hpp"
#include "daemon/recording_control.hpp"
#include "data/audio_archive.hpp"
#include "platform/bundle.hpp"
#include "platform/hid.hpp"
#include "platform/process.hpp"
#include "support/temp_library.hpp"
#include "support/virtual_mic.hpp"
#include "support/wait.hpp"

using namespace murvex;
using namespace std::chrono_literals;
namespace rec = daemon::recording;
namespace hid = platform::hid;
using daemon::capture::supervisor::SupervisedCaptureProvider;

namespace {

constexpr std::uint32_t RIGHT_SHIFT = 0xE5;

class SupervisorSource : public rec::CaptureSource {
public:
    explicit SupervisorSource(SupervisedCaptureProvider& sup) : sup_(sup) {}
    bool is_ready() override { return sup_.is_ready(); }
    std::optional<std::int64_t> record_start(daemon::capture::provider::FrameHandler on_frame,
                                             std::function<void()> live, std::function<void()> give_up,
                                             std::function<void()> death, const rec::Event* abort) override {
        return sup_.record_start(std::move(on_frame), std::move(live), std::move(give_up), std::move(death), abort);
    }
    void record_stop(std::int64_t epoch) override { sup_.record_stop(epoch); }

private:
    SupervisedCaptureProvider& sup_;
};

// The transcription step's neighbours: a signed-in bearer, the real paste on
// the headless desktop, and the history-changed flag.
class TranscriptHost : public daemon::transcript_io::Host {
public:
    std::optional<std::string> current_bearer() override { return "tok-e2e"; }
    void fetch_allowlisted_async() override {}
    void notify_user(const std::string&, const std::string&) override {}
    void set_last_dirty() override { dirty++; }
    bool paste_text(const std::string& text, const platform::log::Logger& log,
                    const daemon::paste::OnPasted& on_pasted) override {
        return daemon::paste::paste_text(text, log, on_pasted);
    }
    void report_accessibility_failure() override {}
    void deliver(const std::string&) override {}
    void play_lost_sound() override {}
    void cue_nothing_pasted(bool) override {}
    void cue_silent() override {}
    void cue_signed_out() override {}
    void sweep_archive() override {}
    std::atomic<int> dirty{0};
};

class StateView : public daemon::transcribing::RecordingView {
public:
    explicit StateView(rec::RecordingState& st) : st_(st) {}
    std::int64_t record_seq() const override { return st_.record_seq.load(); }
    std::string phase() const override { return st_.phase(); }
    void set_phase(const std::string& phase) override { rec::set_phase(st_, phase); }
    bool capture_lost() const override { return st_.capture_lost.load(); }
    bool suppress_persist() const override { return st_.suppress_persist.load(); }

private:
    rec::RecordingState& st_;
};

// The application's side of one dictation, with the transcription step recorded.
class Host : public rec::RecordingHost {
public:
    explicit Host(SupervisedCaptureProvider& sup) : source(sup) {}
    rec::RecordingState st;
    SupervisorSource source;
    daemon::hotkey::HotkeyController* hotkey = nullptr;
    std::mutex mu;
    std::vector<rec::Sound> sounds;
    std::vector<std::string> alerts;
    struct Handed {
        std::vector<rec::Sample> audio;
        rec::TranscribeArgs args;
        bool capture_lost;
    };
    std::optional<Handed> handed;
    std::atomic<int> force_idles{0};
    std::shared_ptr<TranscriptHost> transcript;  // set: the real transcription step runs

    rec::RecordingState& state() override { return st; }
    rec::CaptureSource& capture() override { return source; }
    data::config::SettingsRecord load_settings() override {
        data::config::SettingsRecord s;
        s.save_audio = true;
        s.overlay_enabled = false;
        return s;
    }
    void force_idle() override {
        force_idles++;
        if (hotkey) hotkey->force_idle();
    }
    void set_capture_start_failed(bool) override {}
    void play(rec::Sound s) override {
        std::lock_guard lock(mu);
        sounds.push_back(s);
    }
    void notify_user(const std::string& subtitle, const std::string&) override {
        std::lock_guard lock(mu);
        alerts.push_back(subtitle);
    }
    void transcribe(std::int64_t my_seq, const std::vector<rec::Sample>& audio, const rec::TranscribeArgs& args) override {
        {
            std::lock_guard lock(mu);
            handed = Handed{audio, args, st.capture_lost.load()};
        }
        if (transcript) {
            StateView view(st);
            daemon::transcribing::transcribe(transcript, view, my_seq, audio, args.account_uid, args.cancel_token,
                                             args.streamed_path);
            return;
        }
        if (rec::is_current(st, my_seq)) rec::set_phase(st, "idle");
    }
    daemon::services::MaybeIdentity current_identity() override {
        return daemon::services::Identity{"uid-e2e", "e2e@example.com", "E2E", "", true, false};
    }
    std::optional<Handed> take() {
        std::lock_guard lock(mu);
        return handed;
    }
    double captured_seconds() {
        auto chunks = st.record_chunks.load();
        if (!chunks) return 0.0;
        return static_cast<double>(chunks->concat().size()) / rec::SAMPLE_RATE;
    }
};

double ffprobe_seconds(const std::string& path) {
    auto r = platform::process::run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                          "default=noprint_wrappers=1:nokey=1", path},
                                         10s);
    if (!r.ok()) return -1.0;
    return std::stod(r.out);
}

class DictationE2E : public ::testing::Test {
protected:
    testkit::TempLibrary library;
    testkit::VirtualMic mic;
    std::vector<std::int16_t> speech = testkit::make_speech("Murvex turns what you say into text.");
    std::unique_ptr<SupervisedCaptureProvider> sup;
    std::shared_ptr<Host> host;
    std::unique_ptr<daemon::recording_control::RecordingController> ctl;
    std::shared_ptr<hid::InjectedModifierSource> keys = std::make_shared<hid::InjectedModifierSource>();
    std::unique_ptr<daemon::hotkey::HotkeyController> hotkey;

    void SetUp() override {
        mic.apply();
        mic.play("murvex_vmic_a", speech);
        auto bundle = platform::bundle::load(MURVEX_BUILD_DIR "/Murvex.app");
        ASSERT_TRUE(bundle);
        platform::bundle::set_main_bundle_for_testing(*bundle);
        sup = std::make_unique<SupervisedCaptureProvider>();
        sup->warm();
        ASSERT_TRUE(testkit::wait_until([&] { return sup->is_ready(); }, 20s));
        host = std::make_shared<Host>(*sup);
        ctl = std::make_unique<daemon::recording_control::RecordingController>(host);
        hotkey = std::make_unique<daemon::hotkey::HotkeyController>(
            [this](const std::string& mode, bool silent) { return ctl->recording_begin(mode, silent); },
            [this](bool transcribe, bool silent) { ctl->recording_end(transcribe, silent); },
            [this] { return ctl->recording_escalate_to_toggle(); },
            [] { return daemon::hotkey::HotkeyConfig{"right_shift", "hold", 4}; }, nullptr, [this] { return keys; });
        host->hotkey = hotkey.get();
        hotkey->start();
        ASSERT_TRUE(testkit::wait_until([&] { return keys->running(); }));
    }
    void TearDown() override {
        if (hotkey) hotkey->stop();
        if (sup) sup->shutdown();
        testkit::wait_until([&] { return !host || host->st.record_thread.load() == nullptr ||
                                         !host->st.record_thread.load()->is_alive(); });
        platform::bundle::set_main_bundle_for_testing(std::nullopt);
    }
    bool worker_done() {
        auto t = host->st.record_thread.load();
        return t && !t->is_alive();
    }
};

}  // namespace

TEST_F(DictationE2E, HoldSpeakReleaseHandsTheStreamedFileOn) {
    keys->press(7, RIGHT_SHIFT);
    ASSERT_TRUE(testkit::wait_until([&] { return host->st.phase() == "recording"; }, 20s));
    const double speech_sec = static_cast<double>(speech.size()) / rec::SAMPLE_RATE;
    ASSERT_TRUE(testkit::wait_until([&] { return host->captured_seconds() >= speech_sec + 0.3; }, 20s));
    keys->release(7, RIGHT_SHIFT);
    ASSERT_TRUE(testkit::wait_until([&] { return worker_done(); }, 20s));

    const auto handed = host->take();
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->args.account_uid, "uid-e2e");
    EXPECT_FALSE(handed->capture_lost);
    const double recorded = static_cast<double>(handed->audio.size()) / rec::SAMPLE_RATE;
    EXPECT_GE(recorded, speech_sec + 0.3);
    EXPECT_LT(recorded, speech_sec + 3.0);
    // What the microphone spoke is what was captured.
    EXPECT_GT(testkit::best_correlation(handed->audio, speech), 0.9);

    ASSERT_TRUE(handed->args.streamed_path);
    const std::string path = *handed->args.streamed_path;
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(path.rfind(data::config::AUDIO_DIR().string(), 0), 0u) << path;
    EXPECT_NEAR(ffprobe_seconds(path), recorded, 0.1);

    EXPECT_EQ(host->st.phase(), "idle");
    EXPECT_FALSE(host->st.recording());
    EXPECT_FALSE(host->st.busy());
    std::lock_guard lock(host->mu);
    EXPECT_EQ(std::count(host->sounds.begin(), host->sounds.end(), rec::Sound::Start), 1);
    EXPECT_EQ(std::count(host->sounds.begin(), host->sounds.end(), rec::Sound::End), 1);
}

TEST_F(DictationE2E, ChildKilledMidRecordingKeepsWhatWasCaptured) {
    keys->press(7, RIGHT_SHIFT);
    ASSERT_TRUE(testkit::wait_until([&] { return host->st.phase() == "recording"; }, 20s));
    ASSERT_TRUE(testkit::wait_until([&] { return host->captured_seconds() >= 1.0; }, 20s));
    auto child = std::dynamic_pointer_cast<daemon::capture::provider::ChildCaptureProvider>(sup->current_child());
    ASSERT_TRUE(child);
    ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
    ASSERT_TRUE(testkit::wait_until([&] { return worker_done(); }, 20s));
    keys->release(7, RIGHT_SHIFT);  // the machine was forced idle: ignored

    const auto handed = host->take();
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->capture_lost);
    EXPECT_GE(handed->audio.size(), static_cast<std::size_t>(rec::SAMPLE_RATE));
    EXPECT_GE(host->force_idles.load(), 1);
    EXPECT_FALSE(host->st.recording());
    std::lock_guard lock(host->mu);
    EXPECT_EQ(std::count(host->sounds.begin(), host->sounds.end(), rec::Sound::End), 0);
}

// The signed-in world around the transcription step: the fake cloud, the
// store, and a focused text field on the headless desktop.
class CloudDictation : public DictationE2E {
protected:
    testkit::HttpsServer cloud;
    std::shared_ptr<platform::desktop::HeadlessDesktop> desk = std::make_shared<platform::desktop::HeadlessDesktop>();
    platform::desktop::ElementRef field = platform::desktop::make_text_field("");

    void SetUp() override {
        DictationE2E::SetUp();
        testkit::trust_test_authority();
        std::filesystem::create_directories(data::config::CONFIG_DIR());
        data::config::update_config(data::config::Json{{"murvex_api_url", cloud.base_url()}});
        data::db::init_db();
        daemon::transcribing::set_free_bytes_for_testing([](const std::string&) { return 1ull << 40; });
        platform::desktop::set_current(desk);
        auto app = desk->launch_app("Notes", "com.example.notes");
        desk->activate_app(app);
        desk->focus(app, field);
        desk->general_pasteboard().set_string("what the user had copied");
        host->transcript = std::make_shared<TranscriptHost>();
    }
    void TearDown() override {
        DictationE2E::TearDown();
        daemon::transcribing::set_free_bytes_for_testing(nullptr);
        data::account_scope::set_current(std::nullopt);
        platform::desktop::set_current(nullptr);
    }
    // One hold over the spoken sentence; the handed-over dictation.
    Host::Handed dictate() {
        keys->press(7, RIGHT_SHIFT);
        EXPECT_TRUE(testkit::wait_until([&] { return host->st.phase() == "recording"; }, 20s));
        const double speech_sec = static_cast<double>(speech.size()) / rec::SAMPLE_RATE;
        EXPECT_TRUE(testkit::wait_until([&] { return host->captured_seconds() >= speech_sec + 0.3; }, 20s));
        keys->release(7, RIGHT_SHIFT);
        EXPECT_TRUE(testkit::wait_until([&] { return worker_done(); }, 30s));
        auto handed = host->take();
        if (!handed || !handed->args.streamed_path) throw std::runtime_error("nothing was handed over");
        return *handed;
    }
    struct Row {
        std::int64_t id;
        std::string text;
        std::optional<std::string> error;
        std::string audio_path;
    };
    std::vector<Row> rows() {
        SQLite::Database db(data::config::DB_PATH(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT id, text, error_message, audio_path FROM transcripts ORDER BY id");
        std::vector<Row> out;
        while (q.executeStep())
            out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                           q.getColumn(2).isNull() ? std::nullopt : std::optional(q.getColumn(2).getString()),
                           q.getColumn(3).getString()});
        return out;
    }
};

TEST_F(CloudDictation, TranscribedTextLandsInTheFocusedFieldAndTheHistory) {
    cloud.answer("POST", "/v1/transcribe", 200, R"({"text": "Murvex turns what you say into text."})");
    const auto handed = dictate();
    const std::string path = *handed.args.streamed_path;
    const double recorded = static_cast<double>(handed.audio.size()) / rec::SAMPLE_RATE;

    // The upload: the streamed m4a under its dictation id, decoding to the dictation's length.
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.parts.at("audio").filename, "audio.m4a");
    EXPECT_EQ(req.parts.at("dictation_id").content, data::transcribe::dictation_id_for(path, false));
    const auto uploaded = (library.root() / "uploaded.m4a").string();
    std::ofstream(uploaded, std::ios::binary) << req.parts.at("audio").content;
    EXPECT_NEAR(ffprobe_seconds(uploaded), recorded, 0.1);

    // The paste: Command+V into the focused field, the clipboard given back.
    EXPECT_NE(desk->text_of(field).find("Murvex turns what you say into text."), std::string::npos);
    EXPECT_EQ(desk->general_pasteboard().string_for_type(), "what the user had copied");

    // The history row and the change flag behind "transcripts.dirty".
    const auto saved = rows();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].text, "Murvex turns what you say into text.");
    EXPECT_EQ(saved[0].audio_path, path);
    EXPECT_GE(host->transcript->dirty.load(), 1);

    EXPECT_EQ(host->st.phase(), "idle");
    EXPECT_FALSE(host->st.recording());
    EXPECT_FALSE(host->st.busy());
}

TEST_F(CloudDictation, FailedCloudLeavesAFailedRowThatRetryFillsUnderTheSameId) {
    cloud.answer("POST", "/v1/transcribe", 503, "");
    const auto handed = dictate();
    EXPECT_EQ(host->st.phase(), "error");
    auto saved = rows();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].error);
    EXPECT_EQ(saved[0].audio_path, *handed.args.streamed_path);
    EXPECT_EQ(desk->text_of(field), "");

    cloud.answer("POST", "/v1/transcribe", 200, R"({"text": "Second time lucky."})");
    EXPECT_TRUE(std::filesystem::exists(saved[0].audio_path));
    data::account_scope::set_current("uid-e2e");  // the signed-in account's history
    daemon::transcript_retry::_handle_retry(*host->transcript, saved[0].id);
    saved = rows();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].text, "Second time lucky.");
    EXPECT_FALSE(saved[0].error);
    const auto requests = cloud.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front().parts.at("dictation_id").content, requests.back().parts.at("dictation_id").content);
}
