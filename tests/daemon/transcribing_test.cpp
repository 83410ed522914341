// test-label: integration
// test-tsan: yes
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "daemon/transcribing.hpp"
#include "data/transcribe.hpp"
#include "platform/desktop_headless.hpp"
#include "daemon/transcription_fixture.hpp"

using namespace murvex;
using namespace murvex::testkit;
using daemon::transcribing::CancelToken;
namespace transcribing = daemon::transcribing;

namespace {

std::vector<std::int16_t> tone(double seconds) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000));
    return out;
}

class TranscribingTest : public TranscriptionTest {
protected:
    void run(const std::optional<std::string>& streamed = std::nullopt,
             std::shared_ptr<const CancelToken> token = nullptr) {
        transcribing::transcribe(host, state, 7, audio, "uid-1", std::move(token), streamed);
    }
    FakeRecording state{journal};
    std::vector<std::int16_t> audio = tone(1.0);
};

}  // namespace

TEST_F(TranscribingTest, OutcomeMatrix) {
    const std::string failed = "alert:Transcription failed:";
    struct Case {
        std::string name;
        int status;
        std::string body;
        std::function<void(FakeHost&, FakeRecording&)> setup;
        std::vector<std::string> journal;  // neighbour calls in order
        std::optional<std::string> row_text;   // none: no row
        std::optional<std::string> row_error;
    } cases[] = {
        {"pasted", 200, R"({"text": " hello world "})", nullptr,
         {"paste:hello world", "deliver:green", "phase:idle"}, "hello world", std::nullopt},
        {"cross stays cross after a loss", 200, R"({"text": "hi"})",
         [](FakeHost& h, FakeRecording& s) { h.paste_outcome = "cross"; s.lost = true; },
         {"paste:hi", "deliver:cross", "phase:idle"}, "hi", std::nullopt},
        {"partial", 200, R"({"text": "hi"})", [](FakeHost&, FakeRecording& s) { s.lost = true; },
         {"paste:hi", "lost_sound", "deliver:partial", "phase:idle"}, "hi", std::nullopt},
        {"no accessibility", 200, R"({"text": "hi"})",
         [](FakeHost& h, FakeRecording&) { h.paste_granted = false; h.paste_outcome = "plain"; },
         {"paste:hi", "deliver:plain", "ax_recovery", "phase:idle"}, "hi", std::nullopt},
        {"blank text", 200, R"({"text": "  \n "})", nullptr, {"cue_silent", "phase:idle"}, std::nullopt, std::nullopt},
        {"empty after a loss", 200, R"({"text": ""})", [](FakeHost&, FakeRecording& s) { s.lost = true; },
         {"cue_nothing_pasted:overlay", "phase:idle"}, std::nullopt, std::nullopt},
        {"practice dictation", 200, R"({"text": "hi"})", [](FakeHost&, FakeRecording& s) { s.no_persist = true; },
         {"paste:hi", "deliver:green", "phase:idle"}, std::nullopt, std::nullopt},
        {"signed out", 401, "{}", nullptr, {"cue_signed_out", "phase:error"}, "", "Not signed in"},
        {"no bearer", 200, R"({"text": "never"})", [](FakeHost& h, FakeRecording&) { h.bearer.reset(); },
         {"cue_signed_out", "phase:error"}, "", "Not signed in"},
        {"no access", 403, R"({"error": "access_denied"})", nullptr, {"fetch_allowlisted", "phase:error"}, "",
         "Access blocked"},
        {"rate limit", 429, "{}", nullptr,
         {failed + data::transcribe::_RATE_LIMITED, "phase:error"}, "", data::transcribe::_RATE_LIMITED},
        {"server error", 503, "", nullptr,
         {failed + "Murvex server error (503). Try again later.", "phase:error"}, "",
         "Murvex server error (503). Try again later."},
        {"practice failure stores nothing", 500, "", [](FakeHost&, FakeRecording& s) { s.no_persist = true; },
         {failed + "Murvex server error (500). Try again later.", "phase:error"}, std::nullopt, std::nullopt},
        {"superseded text", 200, R"({"text": "late"})", [](FakeHost&, FakeRecording& s) { s.seq = 8; }, {},
         std::nullopt, std::nullopt},
        {"superseded failure", 400, R"({"detail": "Bad audio"})", [](FakeHost&, FakeRecording& s) { s.seq = 8; },
         {failed + "Bad audio"}, "", "Bad audio"},
        // An error after the delivered row is saved adds no failed row.
        {"paste fails after the row", 200, R"({"text": "kept"})",
         [](FakeHost& h, FakeRecording&) { h.paste_throws = true; },
         {"paste:kept", failed + "pasteboard gone", "phase:error"}, "kept", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SQLite::Database(data::config::DB_PATH(), SQLite::OPEN_READWRITE).exec("DELETE FROM transcripts");
        journal.clear();
        host = std::make_shared<FakeHost>(journal);
        state.seq = 7;
        state.lost = false;
        state.no_persist = false;
        state.set_phase("transcribing");
        journal.clear();
        if (c.setup) c.setup(*host, state);
        server.answer("POST", "/v1/transcribe", c.status, c.body);
        const int sweeps_before = 0;
        run();
        EXPECT_EQ(journal.entries(), c.journal);
        auto saved = rows();
        if (!c.row_text) {
            EXPECT_TRUE(saved.empty());
        } else {
            ASSERT_EQ(saved.size(), 1u);
            EXPECT_EQ(saved[0].text, *c.row_text);
            EXPECT_EQ(saved[0].error, c.row_error);
            ASSERT_TRUE(saved[0].audio_path);
            EXPECT_TRUE(saved[0].audio_path->starts_with(data::config::AUDIO_DIR().string())) << *saved[0].audio_path;
            EXPECT_TRUE(std::filesystem::exists(*saved[0].audio_path));
        }
        EXPECT_EQ(host->dirty.load(), c.row_text ? 1 : 0);
        // Every archived dictation ends with one sweep.
        EXPECT_TRUE(wait_until([&] { return host->sweeps.load() == sweeps_before + 1; }));
    }
}

TEST_F(TranscribingTest, UploadCarriesTheArchivedFileAndItsId) {
    server.answer("POST", "/v1/transcribe", 200, R"({"text": "ok"})");
    auto& desktop = dynamic_cast<platform::desktop::HeadlessDesktop&>(platform::desktop::current());
    desktop.activate_app(desktop.launch_app("Notes", "com.example.notes"));
    data::config::update_config(data::config::Json{
        {"format_enabled", true},
        {"format_prompt", "global prompt"},
        {"format_overrides", {{"com.example.notes", {{"mode", "custom"}, {"prompt", "notes prompt"}}}}}});
    run();
    auto req = server.requests().at(0);
    auto saved = rows().at(0);
    EXPECT_EQ(saved.app_bundle_id, "com.example.notes");
    EXPECT_EQ(req.parts.at("postproc_prompt").content, "notes prompt");
    EXPECT_EQ(req.parts.at("language").content, data::config::load_settings().language);
    EXPECT_EQ(req.parts.at("audio").filename, "audio.m4a");
    EXPECT_EQ(req.parts.at("dictation_id").content, data::transcribe::dictation_id_for(saved.audio_path, false));
    EXPECT_TRUE(saved.audio_path->ends_with(".m4a"));

    // A streamed file is uploaded where it lies, without a new encode.
    const auto streamed = transcribing::archive_stem() + "-streamed.m4a";
    write(streamed, "streamed bytes");
    run(streamed);
    req = server.requests().at(1);
    EXPECT_EQ(req.parts.at("audio").content, "streamed bytes");
    EXPECT_EQ(req.parts.at("dictation_id").content, data::transcribe::dictation_id_for(streamed, false));
    EXPECT_EQ(rows().at(1).audio_path, streamed);
    wait_until([&] { return host->sweeps.load() == 2; });
}

TEST_F(TranscribingTest, WithoutSavedAudioNothingStaysBehind) {
    data::config::update_config(data::config::Json{{"save_audio", false}});
    server.answer("POST", "/v1/transcribe", 500, "");
    run();
    auto req = server.requests().at(0);
    EXPECT_EQ(req.parts.at("audio").filename, "audio.m4a");
    EXPECT_EQ(req.parts.at("dictation_id").content.size(), 32u);
    // No failed row (nothing to retry), but the alert still shows.
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{
                                     "alert:Transcription failed:Murvex server error (500). Try again later.",
                                     "phase:error"}));

    // A streamed file leaves the archive for a temporary folder and goes with it.
    const auto streamed = transcribing::archive_stem() + ".m4a";
    write(streamed, "streamed");
    server.answer("POST", "/v1/transcribe", 200, R"({"text": "fine"})");
    run(streamed);
    EXPECT_EQ(server.requests().at(1).parts.at("audio").content, "streamed");
    EXPECT_FALSE(std::filesystem::exists(streamed));
    EXPECT_EQ(rows().at(0).audio_path, std::nullopt);
    EXPECT_EQ(host->sweeps.load(), 0);
}

TEST_F(TranscribingTest, LowDiskGuard) {
    std::atomic<std::uint64_t> free_bytes{transcribing::LOW_DISK_FLOOR_BYTES};
    transcribing::set_free_bytes_for_testing([&](const std::string&) { return free_bytes.load(); });
    server.answer("POST", "/v1/transcribe", 200, R"({"text": "ok"})");
    run();  // exactly the floor passes
    EXPECT_EQ(server.request_count(), 1u);

    free_bytes = transcribing::LOW_DISK_FLOOR_BYTES - 1;
    journal.clear();
    run();
    const std::string alert =
        "alert:Замало місця на диску:Не вдалося зберегти запис - на диску майже немає вільного місця. "
        "Звільніть місце і спробуйте ще раз.";
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{alert, "phase:error"}));
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(capture->count("low disk: 52428799 bytes free, skipping archive write"), 1u);

    // A recording already streamed to disk is kept as a failed row.
    const auto streamed = transcribing::archive_stem() + "-low.m4a";
    write(streamed, "streamed");
    state.seq = 9;  // superseded: alert, no phase
    journal.clear();
    run(streamed);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{alert}));
    EXPECT_EQ(rows().back(), (Row{"", "Замало місця на диску", streamed, std::nullopt}));
    EXPECT_TRUE(std::filesystem::exists(streamed));
    EXPECT_TRUE(wait_until([&] { return host->sweeps.load() == 1; }));
}

TEST_F(TranscribingTest, CancelDuringTheUploadDropsTheLateTranscript) {
    auto token = std::make_shared<CancelToken>();
    server.on("POST", "/v1/transcribe", [token](const httplib::Request&, httplib::Response& res) {
        token->set();  // the watchdog fires while the upload runs
        res.set_content(R"({"text": "too late"})", "application/json");
    });
    run(std::nullopt, token);
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"phase:error"}));
    auto saved = rows();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].error, "Transcription timed out after 180s.");
    EXPECT_EQ(capture->count("transcribe cancelled by watchdog"), 1u);
    EXPECT_EQ(capture->count("transcript: 8 chars"), 0u);
    EXPECT_TRUE(wait_until([&] { return host->sweeps.load() == 1; }));

    // Without a token nothing cancels.
    state.set_phase("transcribing");
    journal.clear();
    run();
    EXPECT_EQ(journal.entries().back(), "phase:idle");
    EXPECT_TRUE(wait_until([&] { return host->sweeps.load() == 2; }));
}

TEST_F(TranscribingTest, ArchiveStemAndItsFallback) {
    const auto a = transcribing::archive_stem();
    const auto b = transcribing::archive_stem();
    const auto folder = std::filesystem::path(a).parent_path();
    EXPECT_EQ(folder.parent_path(), data::config::AUDIO_DIR());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::regex_match(folder.filename().string(), std::regex(R"(\d{4}-\d\d)")));
    EXPECT_TRUE(std::regex_match(std::filesystem::path(a).filename().string(), std::regex(R"(\d{8}-\d{6}(-\d+)?)")));
    EXPECT_EQ(std::filesystem::path(a).filename().string().substr(0, 6),
              folder.filename().string().substr(0, 4) + folder.filename().string().substr(5, 2));
    EXPECT_NE(a, b);  // never the same file twice

    // No archive folder: the upload goes from a temporary folder, with a fresh id and no sweep.
    std::filesystem::remove_all(data::config::AUDIO_DIR());
    write(data::config::AUDIO_DIR(), "a file where the archive should be");
    server.answer("POST", "/v1/transcribe", 500, "");
    run();
    const auto req = server.requests().at(0);
    EXPECT_EQ(req.parts.at("audio").filename, "audio.m4a");
    EXPECT_EQ(capture->messages("murvex.recording").at(0).rfind("archive dir unavailable, uploading from a temp dir: ", 0), 0u);
    EXPECT_TRUE(rows().empty());  // nothing in the archive to retry
    EXPECT_EQ(host->sweeps.load(), 0);
}
