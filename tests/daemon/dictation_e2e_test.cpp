// test-label: integration
// test-tsan: yes
// Dictations through the whole application, with only the outside world
// faked: the application starts as it does at login (the production bundle,
// onboarding done), the user signs in through the browser callback, and a
// hold of the hotkey arrives through the HID source. The real capture child
// records the virtual microphone speaking an espeak-ng sentence; the real
// cloud client and token refresh talk to local HTTPS servers; the text is
// pasted into the headless desktop's focused field; the history lands in a
// real SQLite file; the main loop runs as it does in the application.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "daemon/auth.hpp"
#include "daemon/capture/supervisor.hpp"
#include "daemon/events.hpp"
#include "daemon/keychain.hpp"
#include "daemon/murvex.hpp"
#include "daemon/recording.hpp"
#include "data/config.hpp"
#include "data/db.hpp"
#include "data/murvex_cloud.hpp"
#include "data/transcribe.hpp"
#include "platform/bundle.hpp"
#include "platform/desktop_headless.hpp"
#include "platform/fs.hpp"
#include "platform/hid.hpp"
#include "platform/process.hpp"
#include "platform/secret_store.hpp"
#include "support/ffmpeg_tools.hpp"
#include "support/https_server.hpp"
#include "support/temp_library.hpp"
#include "support/tokens.hpp"
#include "support/virtual_mic.hpp"
#include "support/wait.hpp"

// The application object lives to the end of the process, as it does in the
// application: its hotkey listener and capture watch end but are never joined.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace murvex::daemon {
namespace {

namespace stdfs = std::filesystem;
namespace rec = recording;
namespace hid = platform::hid;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testkit::jwt;

constexpr std::uint32_t RIGHT_SHIFT = 0xE5;
constexpr const char* SENTENCE = "Murvex turns what you say into text.";
constexpr const char* ACCOUNT = "acct-e2e";

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The application's own services. Only the menu-bar shell's sounds and
// alerts are recorded here: there is no shell on this machine to play or show them.
class DictationServices : public services::Services {
public:
    void play_cue(MurvexDaemon&, const std::string& name) override {
        std::lock_guard lock(mu);
        cues.push_back(name);
    }
    void notify_user(MurvexDaemon& daemon, const std::string& subtitle, const std::string& message) override {
        {
            std::lock_guard lock(mu);
            alerts.push_back(subtitle + ": " + message);
        }
        Services::notify_user(daemon, subtitle, message);
    }
    int cue_count(const std::string& name) {
        std::lock_guard lock(mu);
        return static_cast<int>(std::count(cues.begin(), cues.end(), name));
    }
    std::vector<std::string> alerts_snapshot() {
        std::lock_guard lock(mu);
        return alerts;
    }

private:
    std::mutex mu;
    std::vector<std::string> cues;
    std::vector<std::string> alerts;
};

struct Row {
    std::int64_t id;
    std::string text;
    std::optional<std::string> error;
    std::string audio_path;
    std::string app_name;
    std::string app_bundle_id;
    double duration_sec;
    std::int64_t word_count;
    std::string account_uid;
};

std::vector<Row> history() {
    if (!stdfs::exists(data::config::DB_PATH())) return {};
    SQLite::Database db(data::config::DB_PATH(), SQLite::OPEN_READONLY);
    SQLite::Statement q(db,
                        "SELECT id, text, error_message, COALESCE(audio_path, ''), COALESCE(app_name, ''), "
                        "COALESCE(app_bundle_id, ''), duration_sec, word_count, COALESCE(account_uid, '') "
                        "FROM transcripts ORDER BY id");
    std::vector<Row> out;
    while (q.executeStep())
        out.push_back({q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                       q.getColumn(2).isNull() ? std::nullopt : std::optional(q.getColumn(2).getString()),
                       q.getColumn(3).getString(), q.getColumn(4).getString(), q.getColumn(5).getString(),
                       q.getColumn(6).getDouble(), q.getColumn(7).getInt64(), q.getColumn(8).getString()});
    return out;
}

class DictationE2E : public ::testing::Test {
protected:
    testkit::TempLibrary library;
    testkit::VirtualMic mic;
    std::vector<std::int16_t> speech = testkit::make_speech(SENTENCE);
    double speech_sec = static_cast<double>(speech.size()) / rec::SAMPLE_RATE;
    testkit::HttpsServer cloud;
    testkit::HttpsServer idp;
    testkit::ScopedEnv web_api_key{"FIREBASE_WEB_API_KEY", "AIzaTESTKEY-0123456789012345678901234"};
    testkit::ScopedEnv token_base{"MURVEX_SECURE_TOKEN_BASE", idp.base_url()};
    std::shared_ptr<platform::secret_store::FakeSecretStore> store =
        std::make_shared<platform::secret_store::FakeSecretStore>();
    std::shared_ptr<platform::desktop::HeadlessDesktop> desk = std::make_shared<platform::desktop::HeadlessDesktop>();
    platform::desktop::ElementRef field = platform::desktop::make_text_field("");
    std::shared_ptr<hid::InjectedModifierSource> keys = std::make_shared<hid::InjectedModifierSource>();
    DictationServices* svc = nullptr;
    MurvexDaemon* daemon = nullptr;
    std::string fresh_token = jwt({{"sub", ACCOUNT}, {"email", "e2e@example.com"}, {"exp", 4102444800}});

    std::mutex dirty_mu;
    std::vector<std::thread::id> dirty_threads;  // where each "transcripts.dirty" was published
    std::function<void()> dirty_detach;

    // Settings the test sets before the application starts.
    virtual Json settings() { return Json::object(); }

    void SetUp() override {
        mic.apply();
        mic.play("murvex_vmic_a", speech);
        testkit::trust_test_authority();
        cloud.answer("GET", "/v1/me", 200, R"({"allowlisted": true, "access_denied": false})");
        idp.answer("POST", "/v1/token", 200, Json{{"id_token", fresh_token}, {"refresh_token", "rt-2"}}.dump());

        platform::secret_store::set_current(store);
        platform::desktop::set_current(desk);
        const int notes = desk->launch_app("Notes", "com.example.notes");
        desk->activate_app(notes);
        desk->focus(notes, field);
        desk->general_pasteboard().set_string("what the user had copied");
        hid::set_source_factory([keys = keys] { return keys; });

        platform::bundle::set_main_bundle_for_testing(platform::bundle::load(MURVEX_BUILD_DIR "/Murvex.app"));
        data::config::reset_for_testing();
        platform::runloop::main_loop().reset_for_testing(nullptr);
        stdfs::create_directories(data::config::CONFIG_DIR());
        Json config{{"onboarding_completed", true}, {"murvex_api_url", cloud.base_url()}};
        config.update(settings());
        data::config::update_config(config);

        dirty_detach = events::subscribe("transcripts.dirty", [this](const events::Args&) {
            std::lock_guard lock(dirty_mu);
            dirty_threads.push_back(std::this_thread::get_id());
        });

        // The application object and its services live until the process ends.
        svc = new DictationServices();
        char arg0[] = "murvex";
        char* argv[] = {arg0, nullptr};
        daemon = start_application(1, argv, *svc);
        ASSERT_TRUE(daemon);
        sign_in();
        ASSERT_TRUE(testkit::run_loop_until([&] { return supervisor().is_ready(); }, 30s)) << "capture never warmed";
        ASSERT_TRUE(keys->running());
    }

    void TearDown() override {
        // Standard error goes to the application log by now.
        if (HasFailure()) std::cout << platform::fs::read_file(data::config::LOG_PATH()).value_or("no log") << "\n";
        if (daemon) {
            if (auto* hk = daemon->hotkey_ctrl()) hk->stop();
            supervisor().shutdown();
            // Detached workers still reaching the servers finish first.
            testkit::wait_until([&] { return !state().busy() && worker_done(); }, 30s);
        }
        if (dirty_detach) dirty_detach();
        data::murvex_cloud::close_connections();
        hid::set_source_factory(nullptr);
        platform::desktop::set_current(nullptr);
        platform::secret_store::set_current(nullptr);
        platform::bundle::set_main_bundle_for_testing(std::nullopt);
    }

    // The browser sign-in: the menu's Sign in opens the bridge page with a
    // fresh state, and the page calls back through the URL scheme. Its ID
    // token has already expired, so the first dictation's bearer comes from
    // a refresh at the token service.
    void sign_in() {
        daemon->_sign_in_clicked();
        const auto opened = desk->opened_urls();
        ASSERT_EQ(opened.size(), 1u);
        const std::string prefix = "https://murvex.app/auth/desktop?state=";
        ASSERT_TRUE(opened[0].starts_with(prefix)) << opened[0];
        const std::string state = opened[0].substr(prefix.size());
        const std::string id_token =
            jwt({{"sub", ACCOUNT}, {"email", "E2E@example.com"}, {"exp", static_cast<long>(wall_seconds()) - 60}});
        svc->url_deliver("murvex://auth/callback?id_token=" + id_token + "&refresh_token=rt-1&state=" + state);
        ASSERT_TRUE(testkit::run_loop_until([&] {
            auto id = auth::current_identity();
            return id && id->allowlisted == std::optional<bool>(true) && keychain_saved();
        }));
        ASSERT_EQ(daemon->_auth_uid, std::optional<std::string>(ACCOUNT));
    }
    bool keychain_saved() { return store->value("murvex-session", "default").has_value(); }

    rec::RecordingState& state() { return static_cast<rec::RecordingState&>(*daemon->_recording_state); }
    capture::supervisor::SupervisedCaptureProvider& supervisor() {
        return *daemon->_capture_provider->supervisor();
    }
    bool worker_done() {
        auto t = state().record_thread.load();
        return !t || !t->is_alive();
    }
    double captured_seconds() {
        auto chunks = state().record_chunks.load();
        return chunks ? static_cast<double>(chunks->concat().size()) / rec::SAMPLE_RATE : 0.0;
    }
    std::vector<testkit::RecordedRequest> transcribe_requests() {
        std::vector<testkit::RecordedRequest> out;
        for (auto& r : cloud.requests())
            if (r.path == "/v1/transcribe") out.push_back(r);
        return out;
    }
    std::size_t dirty_count() {
        std::lock_guard lock(dirty_mu);
        return dirty_threads.size();
    }

    void press() { keys->press(hotkey::HID_PAGE_KEYBOARD, RIGHT_SHIFT); }
    void release() { keys->release(hotkey::HID_PAGE_KEYBOARD, RIGHT_SHIFT); }

    // One hold over the spoken sentence, until the dictation has ended and
    // its row is in the history.
    void hold_and_speak() {
        const auto rows_before = history().size();
        press();
        ASSERT_TRUE(testkit::run_loop_until([&] { return state().phase() == "recording"; }));
        ASSERT_TRUE(testkit::run_loop_until([&] { return captured_seconds() >= speech_sec + 0.3; }));
        release();
        ASSERT_TRUE(testkit::run_loop_until(
            [&] { return history().size() > rows_before && worker_done() && state().phase() != "transcribing"; },
            40s));
    }
};

TEST_F(DictationE2E, HoldSpeakReleasePastesTheTextAndKeepsTheDictation) {
    cloud.answer("POST", "/v1/transcribe", 200, Json{{"text", std::string("  ") + SENTENCE + "\n"}}.dump());
    hold_and_speak();
    ASSERT_TRUE(testkit::run_loop_until([&] { return dirty_count() >= 1 && state().phase() == "idle"; }));

    // The history row: the application, the duration, the word count and the archived audio.
    const auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    const Row& row = rows[0];
    EXPECT_EQ(row.text, SENTENCE);
    EXPECT_FALSE(row.error);
    EXPECT_EQ(row.app_name, "Notes");
    EXPECT_EQ(row.app_bundle_id, "com.example.notes");
    EXPECT_EQ(row.word_count, 7);
    EXPECT_EQ(row.account_uid, ACCOUNT);
    EXPECT_GE(row.duration_sec, speech_sec + 0.3);
    EXPECT_LT(row.duration_sec, speech_sec + 3.0);
    EXPECT_EQ(row.audio_path.rfind(data::config::AUDIO_DIR().string(), 0), 0u) << row.audio_path;
    EXPECT_TRUE(row.audio_path.ends_with(".m4a")) << row.audio_path;
    EXPECT_NEAR(testkit::ffprobe_seconds(row.audio_path), row.duration_sec, 0.1);
    // What the microphone spoke is what was kept.
    EXPECT_GT(testkit::best_correlation(testkit::decode_s16(row.audio_path, rec::SAMPLE_RATE), speech, 8000, false), 0.9);

    // The upload: the streamed file under its dictation id, with the
    // refreshed token of the signed-in session.
    const auto refreshes = idp.requests();
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes[0].param("grant_type"), "refresh_token");
    EXPECT_EQ(refreshes[0].param("refresh_token"), "rt-1");
    const auto uploads = transcribe_requests();
    ASSERT_EQ(uploads.size(), 1u);
    const auto& upload = uploads[0];
    EXPECT_EQ(upload.header("Authorization"), "Bearer " + fresh_token);
    EXPECT_EQ(upload.parts.at("audio").filename, "audio.m4a");
    EXPECT_EQ(upload.parts.at("dictation_id").content, data::transcribe::dictation_id_for(row.audio_path, false));
    EXPECT_EQ(upload.parts.at("language").content, data::config::load_settings().language);
    EXPECT_FALSE(upload.parts.at("client_ts").content.empty());
    const auto uploaded = library.root() / "uploaded.m4a";
    std::ofstream(uploaded, std::ios::binary) << upload.parts.at("audio").content;
    EXPECT_NEAR(testkit::ffprobe_seconds(uploaded.string()), row.duration_sec, 0.1);

    // The paste: Command+V into the focused field, the clipboard given back.
    EXPECT_EQ(desk->text_of(field), SENTENCE);
    EXPECT_EQ(desk->general_pasteboard().string_for_type(), "what the user had copied");

    // The history change reached the main thread's subscribers.
    {
        std::lock_guard lock(dirty_mu);
        for (const auto& id : dirty_threads) EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_FALSE(state().recording());
    EXPECT_FALSE(state().busy());
    EXPECT_EQ(svc->cue_count("start"), 1);
    EXPECT_EQ(svc->cue_count("end"), 1);
    EXPECT_TRUE(svc->alerts_snapshot().empty());
}

TEST_F(DictationE2E, FailedCloudLeavesAFailedRowThatRetryFillsUnderTheSameId) {
    cloud.answer("POST", "/v1/transcribe", 503, "");
    hold_and_speak();
    auto rows = history();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].error);
    EXPECT_EQ(rows[0].text, "");
    EXPECT_TRUE(stdfs::exists(rows[0].audio_path));
    EXPECT_EQ(desk->text_of(field), "");
    EXPECT_EQ(desk->general_pasteboard().string_for_type(), "what the user had copied");
    EXPECT_EQ(state().phase(), "error");
    ASSERT_TRUE(testkit::run_loop_until([&] { return dirty_count() >= 1; }));

    // Re-transcribe, as the transcripts list asks for it.
    cloud.answer("POST", "/v1/transcribe", 200, R"({"text": "Second time lucky."})");
    const auto dirty_before = dirty_count();
    events::publish("transcripts.retry_requested", events::Args{{rows[0].id}, {}});
    ASSERT_TRUE(testkit::run_loop_until([&] {
        const auto now = history();
        return now.size() == 1 && now[0].text == "Second time lucky." && dirty_count() > dirty_before;
    }));
    rows = history();
    EXPECT_FALSE(rows[0].error);
    EXPECT_EQ(rows[0].word_count, 3);
    const auto uploads = transcribe_requests();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].parts.at("dictation_id").content, uploads[1].parts.at("dictation_id").content);
    EXPECT_EQ(uploads[1].header("Authorization"), "Bearer " + fresh_token);
}

TEST_F(DictationE2E, ChildKilledMidRecordingTranscribesWhatWasCaptured) {
    cloud.answer("POST", "/v1/transcribe", 200, Json{{"text", SENTENCE}}.dump());
    press();
    ASSERT_TRUE(testkit::run_loop_until([&] { return captured_seconds() >= 1.0; }));
    auto child = std::dynamic_pointer_cast<capture::provider::ChildCaptureProvider>(supervisor().current_child());
    ASSERT_TRUE(child);
    const int killed = child->pid();
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    ASSERT_TRUE(testkit::run_loop_until([&] { return history().size() == 1 && worker_done(); }, 40s));
    release();  // the machine was forced idle: ignored

    // At least a second of audio survived the fault: it is transcribed, pasted and kept.
    const auto rows = history();
    EXPECT_FALSE(rows[0].error);
    EXPECT_GE(rows[0].duration_sec, 1.0);
    EXPECT_TRUE(state().capture_lost.load());
    EXPECT_EQ(desk->text_of(field), SENTENCE);
    EXPECT_EQ(svc->cue_count("end"), 0);  // a fault ends the recording without the end cue
    EXPECT_EQ(daemon->hotkey_ctrl()->state(), hotkey::HK_IDLE);

    // The supervisor brings a fresh warm child for the next dictation.
    ASSERT_TRUE(testkit::run_loop_until([&] {
        auto next = std::dynamic_pointer_cast<capture::provider::ChildCaptureProvider>(supervisor().current_child());
        return next && next->pid() != killed && supervisor().is_ready();
    }, 30s));
    cloud.answer("POST", "/v1/transcribe", 200, R"({"text": "And again."})");
    hold_and_speak();
    EXPECT_EQ(history().size(), 2u);
    EXPECT_FALSE(state().capture_lost.load());
}

// Toggle mode with the shortest cap the settings allow: one press starts the
// recording, and the cap, counted in captured audio, ends it.
class ToggleDictationE2E : public DictationE2E {
protected:
    Json settings() override { return Json{{"hotkey_mode", "toggle"}, {"max_toggle_sec", 30}}; }
};

TEST_F(ToggleDictationE2E, TheCapEndsTheRecordingAndTheDictationIsTranscribed) {
    cloud.answer("POST", "/v1/transcribe", 200, Json{{"text", SENTENCE}}.dump());
    press();
    release();
    ASSERT_TRUE(testkit::run_loop_until([&] { return state().phase() == "recording"; }));
    EXPECT_EQ(daemon->hotkey_ctrl()->state(), hotkey::HK_TOGGLE);
    ASSERT_TRUE(testkit::run_loop_until([&] { return history().size() == 1 && worker_done(); }, 90s));

    const auto rows = history();
    EXPECT_FALSE(rows[0].error);
    // The cap is tested about once a second of audio.
    EXPECT_GE(rows[0].duration_sec, 30.0);
    EXPECT_LT(rows[0].duration_sec, 32.5);
    EXPECT_NEAR(testkit::ffprobe_seconds(rows[0].audio_path), rows[0].duration_sec, 0.1);
    const auto alerts = svc->alerts_snapshot();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].starts_with("Recording auto-stopped: Capped at ")) << alerts[0];
    EXPECT_EQ(svc->cue_count("start"), 1);
    EXPECT_EQ(svc->cue_count("end"), 1);
    // The machine went back to idle: the next press starts a new recording, not a stop.
    EXPECT_EQ(daemon->hotkey_ctrl()->state(), hotkey::HK_IDLE);
    EXPECT_EQ(desk->text_of(field), SENTENCE);
}

}  // namespace
}  // namespace murvex::daemon
