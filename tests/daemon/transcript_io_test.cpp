/*
 * Checks two transcript I/O helpers against a headless desktop and a store fixture: frontmost_app,
 * which reports the active application as an optional name and an optional bundle id, and
 * save_transcript, which writes one history row and returns its id. Each test swaps the
 * process-wide current desktop, so TearDown puts a plain headless desktop back; otherwise a broken
 * desktop set by one test would reach the next.
 */
#include <gtest/gtest.h>

#include "daemon/transcript_io.hpp"
#include "data/db.hpp"
#include "data/store_fixture.hpp"
#include "platform/desktop_headless.hpp"

using namespace murvex;
namespace io = daemon::transcript_io;
namespace desktop = platform::desktop;

namespace {

// Every frontmost-application query throws Unavailable, which drives frontmost_app down its error
// path.
class BrokenDesktop : public desktop::HeadlessDesktop {
public:
    std::optional<desktop::AppInfo> frontmost_application() override {
        throw desktop::Unavailable("frontmostApplication");
    }
};

class TranscriptIoTest : public testkit::StoreTest {
protected:
    void TearDown() override {
        desktop::set_current(std::make_shared<desktop::HeadlessDesktop>());
        StoreTest::TearDown();
    }
};

}  // namespace

TEST_F(TranscriptIoTest, FrontmostApplication) {
    using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
    struct Case {
        std::string name, bundle_id;
        Pair expected;
    } cases[] = {
        {"Notes", "com.example.notes", {"Notes", "com.example.notes"}},
        {"a.out", "", {"a.out", std::nullopt}},
        {"", "com.example.nameless", {std::nullopt, "com.example.nameless"}},
        {"Murvex", "com.murvex.app", {"Murvex", "com.murvex.app"}},  // our own window is attributed like any other
    };
    auto headless = std::make_shared<desktop::HeadlessDesktop>();
    desktop::set_current(headless);
    // No app has been launched or activated yet, so both halves of the pair are expected empty.
    EXPECT_EQ(io::frontmost_app(), (Pair{}));
    for (const auto& c : cases) {
        // Each case launches a new app and then activates it, so the pair must follow the latest
        // activation. An empty name or bundle id comes back as nullopt, not as an empty string.
        headless->activate_app(headless->launch_app(c.name, c.bundle_id));
        EXPECT_EQ(io::frontmost_app(), c.expected) << c.name;
    }
    EXPECT_TRUE(capture->messages().empty());

    desktop::set_current(std::make_shared<BrokenDesktop>());
    // The exception does not escape: the result is the empty pair and one error line is logged,
    // while the clean cases above logged nothing.
    EXPECT_EQ(io::frontmost_app(), (Pair{}));
    EXPECT_EQ(capture->messages("murvex"),
              (std::vector<std::string>{"frontmost app error: frontmostApplication is not available"}));
}

TEST_F(TranscriptIoTest, SaveTranscriptForwardsToTheHistory) {
    std::filesystem::create_directories(data::config::DB_PATH().parent_path());
    data::db::init_db();
    data::account_scope::set_current("uid-1");
    // A delivered row (text, no error) and a failed row (empty text, an error reason) for the same
    // account; both ids are read back below.
    const auto delivered = io::save_transcript(2.5, "three small words", "Notes", "com.example.notes",
                                               "/a/b.m4a", std::nullopt, "uid-1");
    const auto failed = io::save_transcript(1.0, "", std::nullopt, std::nullopt, "/a/c.m4a", "Bad audio", "uid-1");
    auto row = data::db::get_transcript(delivered);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->text, "three small words");
    EXPECT_EQ(row->duration_sec, 2.5);
    EXPECT_EQ(row->app_bundle_id, "com.example.notes");
    EXPECT_EQ(row->audio_path, "/a/b.m4a");
    EXPECT_EQ(row->error_message, std::nullopt);
    EXPECT_EQ(data::db::get_transcript(failed)->error_message, "Bad audio");
    SQLite::Database db(data::config::DB_PATH(), SQLite::OPEN_READONLY);
    // word_count is derived on save: the three-word text stores 3, and the failed row's empty text
    // stores 0.
    EXPECT_EQ(db.execAndGet("SELECT word_count FROM transcripts WHERE id = " + std::to_string(failed)).getInt(), 0);
    EXPECT_EQ(db.execAndGet("SELECT word_count FROM transcripts WHERE id = " + std::to_string(delivered)).getInt(), 3);

    // An empty account uid is rejected with invalid_argument, and the count of 2 afterwards shows
    // that no row was inserted before the throw.
    EXPECT_THROW(io::save_transcript(1.0, "x", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""),
                 std::invalid_argument);
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM transcripts").getInt(), 2);
}
