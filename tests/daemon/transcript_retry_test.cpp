// test-label: integration
// test-tsan: yes
#include <gtest/gtest.h>

#include <condition_variable>

#include "daemon/events.hpp"
#include "daemon/transcript_retry.hpp"
#include "data/account_scope.hpp"
#include "data/transcribe.hpp"
#include "daemon/transcription_fixture.hpp"

using namespace murvex;
using namespace murvex::testkit;
namespace retry = daemon::transcript_retry;

namespace {

// Signs in uid-1 and writes a small audio file whose bytes the upload checks compare against. It
// also counts transcripts.dirty events, so each test can tell how many refreshes a retry
// announced.
class RetryTest : public TranscriptionTest {
protected:
    void SetUp() override {
        TranscriptionTest::SetUp();
        data::account_scope::set_current("uid-1");
        audio = (data::config::AUDIO_DIR() / "2026-03" / "20260314-092653.m4a").string();
        write(audio, "archived audio");
        // The subscription handle is kept and called in TearDown. Without that, a later
        // publication could reach the lambda, which captures this, after the fixture is gone.
        detach = daemon::events::subscribe("transcripts.dirty", [this](const daemon::events::Args&) { ++dirty; });
    }
    void TearDown() override {
        detach();
        TranscriptionTest::TearDown();
    }
    // Saves through the real save_transcript with a fixed duration and app. A non-empty error
    // makes a failed row; nullopt makes a delivered one.
    std::int64_t add_row(const std::string& text, const std::optional<std::string>& error,
                         const std::optional<std::string>& path, const std::string& uid = "uid-1") {
        return daemon::transcript_io::save_transcript(3.0, text, "Notes", "com.example.notes", path, error, uid);
    }

    std::string audio;
    std::atomic<int> dirty{0};
    daemon::events::Detach detach;
};

}  // namespace

// Each case adds a fresh row, queues one server answer for the upload, and runs a single retry
// synchronously through _handle_retry, then reads the row back at once.
TEST_F(RetryTest, OutcomesForFailedAndDeliveredRows) {
    const std::string failed_reason = "Murvex server error (503). Try again later.";
    // A failed row takes the retry's outcome in place (new text, or the new reason replacing the
    // first one) and raises no alert. A delivered row keeps its old words on any failure and
    // journals one alert with the reason instead. A 403 allowlist refusal stores Access blocked
    // and asks the host to refetch the allowlist.
    struct Case {
        std::string name;
        bool delivered;       // a delivered row (Re-transcribe) or a failed one (Retry)
        bool has_audio;
        int status;
        std::string body;
        Row expected;         // the row afterwards
        std::vector<std::string> journal;
        bool same_id;         // the upload carried the path's id
    } cases[] = {
        {"retry succeeds", false, true, 200, R"({"text": "now it works"})", {"now it works", {}, {}, {}}, {}, true},
        {"re-transcribe succeeds", true, true, 200, R"({"text": "new words"})", {"new words", {}, {}, {}}, {}, false},
        {"retry empty", false, true, 200, R"({"text": ""})", {"", "Empty transcript returned", {}, {}}, {}, true},
        {"re-transcribe empty", true, true, 200, R"({"text": ""})", {"old words", {}, {}, {}},
         {"alert:Transcription failed:Empty transcript returned"}, false},
        {"retry fails", false, true, 503, "", {"", failed_reason, {}, {}}, {}, true},
        {"re-transcribe fails", true, true, 503, "", {"old words", {}, {}, {}},
         {"alert:Transcription failed:" + failed_reason}, false},
        {"retry refused", false, true, 403, R"({"error": "not_on_allowlist"})", {"", "Access blocked", {}, {}},
         {"fetch_allowlisted"}, true},
        {"retry without audio", false, false, 200, "{}", {"", "Audio file no longer available", {}, {}}, {}, true},
        {"re-transcribe without audio", true, false, 200, "{}", {"old words", {}, {}, {}},
         {"alert:Transcription failed:Audio file no longer available"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Journal, recorded requests and the dirty counter are reset for each case, so every
        // expectation sees only this case's retry.
        journal.clear();
        server.clear_requests();
        dirty = 0;
        const auto path = c.has_audio ? std::optional(audio) : std::nullopt;
        // A delivered row has old words and no error. A failed row has empty text and a first
        // reason that the retry must overwrite.
        const auto id = add_row(c.delivered ? "old words" : "", c.delivered ? std::nullopt
                                                                             : std::optional<std::string>("first reason"),
                                path);
        server.answer("POST", "/v1/transcribe", c.status, c.body);
        retry::_handle_retry(*host, id);
        auto row = data::db::get_transcript(id);
        ASSERT_TRUE(row);
        // Only text and error of expected are compared. audio_path is checked against the path the
        // row was saved with, so no outcome may detach the audio.
        EXPECT_EQ(row->text, c.expected.text);
        EXPECT_EQ(row->error_message, c.expected.error);
        EXPECT_EQ(row->audio_path, path);
        EXPECT_EQ(journal.entries(), c.journal);
        // Every outcome, success or failure, publishes transcripts.dirty exactly once.
        EXPECT_EQ(dirty.load(), 1);
        // Without audio the retry stops before any upload, so there is no request to inspect;
        // same_id is not checked in these cases.
        if (!c.has_audio) {
            EXPECT_EQ(server.request_count(), 0u);
            continue;
        }
        const auto sent = server.requests().at(0);
        // The id derived from the audio path is expected on retries of failed rows. Re-transcribes
        // of delivered rows send a different id.
        const auto path_id = data::transcribe::dictation_id_for(audio, false);
        EXPECT_EQ(sent.parts.at("dictation_id").content == path_id, c.same_id);
        EXPECT_EQ(sent.parts.at("audio").content, "archived audio");
    }
}

// Every refusal first logs a line beginning "retry failed for row <id>: ". A 403 adds an info line
// naming the refusal code, a 429 one naming the route, and only the 401 produces the generic
// "retry transcribe failed" error line.
TEST_F(RetryTest, LogsByRefusalKind) {
    struct Case {
        int status;
        std::string body;
        std::vector<std::string> info;
        bool error_line;
    } cases[] = {
        {403, R"({"error": "access_denied"})", {"access refusal code=access_denied"}, false},
        {429, "{}", {"rate limit refusal route=transcribe"}, false},
        {401, "{}", {}, true},
    };
    for (const auto& c : cases) {
        // Records are cleared per case, so count() sees only this retry's lines.
        capture->records.clear();
        const auto id = add_row("", "first", audio);
        server.answer("POST", "/v1/transcribe", c.status, c.body);
        retry::_handle_retry(*host, id);
        const auto messages = capture->messages("murvex.transcript_retry");
        ASSERT_FALSE(messages.empty());
        EXPECT_TRUE(messages[0].starts_with("retry failed for row " + std::to_string(id) + ": ")) << messages[0];
        for (const auto& line : c.info) EXPECT_EQ(capture->count(line), 1u) << line;
        EXPECT_EQ(capture->count("retry transcribe failed"), c.error_line ? 1u : 0u) << c.status;
    }
    // A signed-out retry stores the sign-in reason.
    host->bearer.reset();
    const auto id = add_row("", "first", audio);
    // current_bearer now returns nullopt, and the stored error becomes the session-expired sign-in
    // message.
    retry::_handle_retry(*host, id);
    EXPECT_EQ(data::db::get_transcript(id)->error_message, "Murvex session expired - sign in again from Settings.");
}

// The server handler blocks until the test opens the gate. That holds the first retry inside its
// upload, so a second request for the same row can be seen being dropped.
TEST_F(RetryTest, DuplicateRequestsAreDroppedWhileOneRuns) {
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
    };
    // Held by shared_ptr and captured by value, so the handler's copy stays valid on whichever
    // thread the server runs it.
    auto gate = std::make_shared<Gate>();
    server.on("POST", "/v1/transcribe", [gate](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
        res.set_content(R"({"text": "done"})", "application/json");
    });
    // From here on, retries are started by publishing transcripts.retry_requested and run off the
    // test thread. The blocking handler would otherwise stall the publish, so results are awaited
    // with wait_until.
    retry::register_(host);
    const auto id = add_row("", "first", audio);
    daemon::events::publish("transcripts.retry_requested", {{}, {{"row_id", id}}});
    // Waiting for the first request proves the first retry is inside its upload before the
    // duplicate is published.
    ASSERT_TRUE(server.wait_for_requests(1));
    daemon::events::publish("transcripts.retry_requested", {{}, {{"row_id", id}}});
    ASSERT_TRUE(wait_until([&] { return capture->count("retry already in flight for row " + std::to_string(id) + "; dropping") == 1; }));
    {
        // The flag is set under the mutex so the waiting handler cannot miss it between its
        // predicate check and its wait.
        std::lock_guard lock(gate->mu);
        gate->open = true;
    }
    gate->cv.notify_all();
    ASSERT_TRUE(wait_until([&] { return data::db::get_transcript(id)->text == "done"; }));
    // Only the completed retry publishes dirty. The dropped duplicate adds nothing.
    EXPECT_TRUE(wait_until([&] { return dirty.load() == 1; }));
    // Released: a later request runs in full.
    server.answer("POST", "/v1/transcribe", 200, R"({"text": "again"})");
    daemon::events::publish("transcripts.retry_requested", {{}, {{"row_id", id}}});
    EXPECT_TRUE(wait_until([&] { return data::db::get_transcript(id)->text == "again"; }));
    EXPECT_TRUE(wait_until([&] { return dirty.load() == 2; }));
    // Two uploads in all, the first retry and the later one; the dropped duplicate sent none.
    EXPECT_EQ(server.request_count(), 2u);

    // Another account's row, or nobody signed in: nothing is sent or published.
    const auto other = add_row("", "first", audio, "uid-2");
    dirty = 0;
    // A row saved for uid-2 while uid-1 is in scope, then uid-1's own row with no account in
    // scope. Both are skipped before any upload and before publishing dirty.
    retry::_handle_retry(*host, other);
    data::account_scope::set_current(std::nullopt);
    retry::_handle_retry(*host, id);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(dirty.load(), 0);
}
