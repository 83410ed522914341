/*
 * Tests the db module's data access against a database rebuilt from a two-account fixture before
 * each test: saving rows, account-scoped reads, updates, deletes that remove audio files,
 * statistics and app rankings. The `as` helper sets the current account through account_scope, and
 * every scoped read in these tests follows it. With no current account, those reads return
 * nothing. Rows without an account appear only for the account claimed in the meta table; deleting
 * meta hides them, as the scoped-read test shows. `sql` writes raw SQL on a separate connection to
 * shape the file between calls.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <SQLiteCpp/Database.h>

#include "data/account_scope.hpp"
#include "data/db.hpp"
#include "data/store_fixture.hpp"

using namespace murvex;
using namespace murvex::data;
namespace stdfs = std::filesystem;
using namespace std::chrono;

namespace {

class DbTest : public testkit::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Rebuilt before each test, so one test's writes never reach another.
        build_db(config::DB_PATH(), "two_accounts.sql");
    }
    // Sets the current account for the scoped reads that follow; nullopt means no account.
    static void as(const std::optional<std::string>& uid) { account_scope::set_current(uid); }
    static void sql(const std::string& statement) {
        // A separate connection, so the raw SQL goes around the db module.
        SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READWRITE);
        conn.exec(statement);
    }
    // The ids of one page in the order returned; the default limit of 100 covers the whole
    // fixture.
    static std::vector<std::int64_t> page_ids(std::int64_t offset = 0, std::int64_t limit = 100) {
        std::vector<std::int64_t> ids;
        for (const auto& row : db::transcripts_page(offset, limit)) ids.push_back(row.id);
        return ids;
    }
    // A local time on that day at the given hour (noon by default), used as the reference time
    // passed to daily_full.
    static local_seconds local(int y, unsigned m, unsigned d, int hour = 12) {
        return local_days{year(y) / month(m) / day(d)} + hours(hour);
    }
    static year_month_day ymd(int y, unsigned m, unsigned d) { return year(y) / month(m) / day(d); }
};

}  // namespace

// ---- Rows --------------------------------------------------------------------------------

TEST_F(DbTest, SaveTranscriptStoresTheRowAsGivenWithItsWordCount) {
    EXPECT_THROW(
        {
            try {
                // An empty uid is refused with this message, and so is a missing one on the next
                // line.
                db::save_transcript({.duration_sec = 1, .text = "x", .account_uid = ""});
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "save_transcript needs the account uid admitted at the press");
                throw;
            }
        },
        std::invalid_argument);
    EXPECT_THROW(db::save_transcript({.duration_sec = 1, .text = "x"}), std::invalid_argument);

    const auto id = db::save_transcript({.duration_sec = 2.5,
                                         .text = "two  words\n",
                                         .app_name = "Notes",
                                         .app_bundle_id = "com.apple.Notes",
                                         .audio_path = "/a.m4a",
                                         .account_uid = "carol"});
    // The fixture's highest id is bob's 9, so this row gets 10.
    EXPECT_EQ(id, 10);
    // Only white space, including U+3000, so word_count is 0.
    const auto blank = db::save_transcript({.duration_sec = 1, .text = " \t\u3000 ", .account_uid = "carol"});
    // An empty text with an error message: a failed row.
    const auto failed = db::save_transcript({.duration_sec = 3, .text = "", .error_message = "network", .account_uid = "carol"});

    SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READONLY);
    SQLite::Statement st(conn, "SELECT created_at, text, word_count, account_uid FROM transcripts WHERE id = ?");
    st.bind(1, id);
    ASSERT_TRUE(st.executeStep());
    // created_at is filled in by the save, in date-space-time form.
    EXPECT_TRUE(std::regex_match(st.getColumn(0).getString(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    // The text is stored exactly, double space and newline included, while the count is 2.
    EXPECT_EQ(st.getColumn(1).getString(), "two  words\n");
    EXPECT_EQ(st.getColumn(2).getInt(), 2);
    EXPECT_EQ(st.getColumn(3).getString(), "carol");
    EXPECT_EQ(conn.execAndGet("SELECT word_count FROM transcripts WHERE id = " + std::to_string(blank)).getInt(), 0);

    as("carol");
    // Newest first by id.
    EXPECT_EQ(page_ids(), (std::vector<std::int64_t>{failed, blank, id}));
    // last_text skips the row with an error but returns the blank row.
    EXPECT_EQ(db::last_text(), " \t\u3000 ");  // the failed row is skipped
}

TEST_F(DbTest, WordCountFollowsUnicodeWhiteSpace) {
    struct Case {
        const char* text;
        std::int64_t words;
    } cases[] = {{"", 0}, {"   ", 0}, {"one", 1}, {"  two  words\n", 2}, {"a\u00a0b\u2003c", 3}, {"Привіт, світе", 2}};
    for (const auto& c : cases) EXPECT_EQ(db::word_count(c.text), c.words) << c.text;
}

TEST_F(DbTest, ScopedReadsSeeOnlyTheAccountAndItsClaimedRows) {
    as("alice");
    // alice's own rows plus 6 and 7, which have no account and show up through the meta claim;
    // after meta is deleted she sees only 5 to 1.
    EXPECT_EQ(page_ids(), (std::vector<std::int64_t>{7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(page_ids(0, 1), (std::vector<std::int64_t>{7}));
    // Offset 2 skips 7 and 6, and limit 2 returns 5 and 4.
    EXPECT_EQ(page_ids(2, 2), (std::vector<std::int64_t>{5, 4}));
    // Offset 7 is past her seven rows, so the page is empty.
    EXPECT_TRUE(page_ids(7, 10).empty());
    EXPECT_EQ(db::last_text(), "renamed notes app");
    // Offset 6 with limit 1 gives the oldest row, id 1.
    auto first = db::transcripts_page(6, 1).at(0);
    EXPECT_EQ(first, (db::TranscriptPageRow{1, "2025-03-03 09:15:00", "monday morning words", "/archive/a1.m4a",
                                            std::nullopt, "Notes", 60.0, "com.apple.Notes"}));
    EXPECT_EQ(db::get_transcript(4), (db::TranscriptDetailRow{4, "2025-03-04 10:00:00", "", std::nullopt, "timeout",
                                                              12.0, "Slack", "com.tinyspeck.slackmacgap"}));
    // Another account's row reads as absent rather than as an error.
    EXPECT_EQ(db::get_transcript(8), std::nullopt);  // bob's

    as("bob");
    EXPECT_EQ(page_ids(), (std::vector<std::int64_t>{9, 8}));
    EXPECT_EQ(db::last_text(), "bob in xcode");
    EXPECT_EQ(db::get_transcript(6), std::nullopt);  // claimed by alice

    // Without a claimant, rows without an account belong to no one.
    sql("DELETE FROM meta");
    as("alice");
    EXPECT_EQ(page_ids(), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));

    // With no account every scoped read is empty, and delete returns nullopt without deleting: row
    // 1 is still there for alice afterwards.
    as(std::nullopt);
    EXPECT_TRUE(page_ids().empty());
    EXPECT_EQ(db::last_text(), std::nullopt);
    EXPECT_EQ(db::get_transcript(1), std::nullopt);
    EXPECT_EQ(db::delete_transcript(1), std::nullopt);
    as("alice");
    EXPECT_TRUE(db::get_transcript(1).has_value());
}

TEST_F(DbTest, AudioRowsAcrossAccountsAndPerAccount) {
    // Not scoped by account and only rows with an audio path, in descending id order: row 1 is
    // newer than row 6 yet comes last.
    EXPECT_EQ(db::audio_rows(), (std::vector<db::AudioRow>{{8, "2025-03-03 10:00:00", "/archive/b8.m4a"},
                                                          {6, "2025-03-01 08:00:00", "/archive/n6.m4a"},
                                                          {1, "2025-03-03 09:15:00", "/archive/a1.m4a"}}));
    auto ids = [](const std::vector<db::AudioRow>& rows) {
        std::vector<std::int64_t> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    };
    // alice's audio includes row 6, which has no account and is hers through the claim.
    EXPECT_EQ(ids(db::account_audio_rows("alice")), (std::vector<std::int64_t>{6, 1}));
    EXPECT_EQ(ids(db::account_audio_rows("bob")), (std::vector<std::int64_t>{8}));
    // Neither an empty uid nor no uid matches any row.
    EXPECT_TRUE(db::account_audio_rows("").empty());
    EXPECT_TRUE(db::account_audio_rows(std::nullopt).empty());
    db::clear_audio_path(6);
    // An id that does not exist is ignored without error.
    db::clear_audio_path(999);
    EXPECT_EQ(ids(db::audio_rows()), (std::vector<std::int64_t>{8, 1}));
}

TEST_F(DbTest, UpdatesKeepWhatTheyDoNotName) {
    as("alice");
    // The nullopt duration keeps 12.0, and the false flag keeps the error message.
    db::update_transcript_text(4, "retried  text here", std::nullopt, false);
    auto row = db::get_transcript(4);
    EXPECT_EQ(row->text, "retried  text here");
    EXPECT_EQ(row->error_message, "timeout");  // still failed
    EXPECT_EQ(row->duration_sec, 12.0);
    EXPECT_EQ(row->created_at, "2025-03-04 10:00:00");

    // With default arguments the error is cleared and the new duration is stored.
    db::update_transcript_text(4, "done", 14.5);
    row = db::get_transcript(4);
    EXPECT_EQ(row->error_message, std::nullopt);
    EXPECT_EQ(row->duration_sec, 14.5);
    // last_text now sees row 4, yet row 7 still comes first.
    EXPECT_EQ(db::last_text(), "renamed notes app");  // row 7 is still newer

    // Setting an error also empties the text and zeroes word_count.
    db::set_transcript_error(1, "bad audio");
    row = db::get_transcript(1);
    EXPECT_EQ(row->text, "");
    EXPECT_EQ(row->error_message, "bad audio");
    SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READONLY);
    EXPECT_EQ(conn.execAndGet("SELECT word_count FROM transcripts WHERE id = 1").getInt(), 0);
    // Row 4's count was recomputed from "done".
    EXPECT_EQ(conn.execAndGet("SELECT word_count FROM transcripts WHERE id = 4").getInt(), 1);

    // Updating a missing id is a no-op rather than an error.
    EXPECT_NO_THROW(db::update_transcript_text(999, "nothing"));
    EXPECT_NO_THROW(db::set_transcript_error(999, "nothing"));
}

TEST_F(DbTest, DeleteRemovesOnlyOwnRowsAndOnlyArchiveFiles) {
    const auto archive = config::AUDIO_DIR() / "2025-03";
    // A second archive under audio-dev; files there are removed as well.
    const auto dev_archive = config::USER_DATA_DIR() / "audio-dev" / "2025-03";
    const auto outside = library.root() / "precious.txt";
    write(archive / "own.m4a", "a");
    write(dev_archive / "dev.m4a", "d");
    write(outside, "keep me");
    write(archive / "bob.m4a", "b");
    // A link inside the archive that points outside it; the case below expects its target to stay.
    stdfs::create_symlink(outside, archive / "link.m4a");

    struct Case {
        std::string uid;
        std::string audio_path;
        bool file_removed;
    } cases[] = {
        {"alice", (archive / "own.m4a").string(), true},
        {"alice", (dev_archive / "dev.m4a").string(), true},           // the other flavour's archive
        {"alice", outside.string(), false},                            // outside every archive
        {"alice", (archive / ".." / ".." / ".." / ".." / "precious.txt").string(), false},
        {"alice", (archive / "link.m4a").string(), false},             // resolves outside
        {"alice", (archive / "gone.m4a").string(), false},             // already gone: no error
    };
    for (const auto& c : cases) {
        // Each row is saved under its case's account, which is then made current so the delete is
        // allowed.
        auto id = db::save_transcript({.duration_sec = 1, .text = "t", .audio_path = c.audio_path, .account_uid = c.uid});
        as(c.uid);
        // The row always goes, whether the file is removed, kept or already missing.
        EXPECT_NO_THROW(db::delete_transcript_and_audio(id)) << c.audio_path;
        EXPECT_EQ(db::get_transcript(id), std::nullopt) << c.audio_path;
        if (c.file_removed) {
            EXPECT_FALSE(stdfs::exists(c.audio_path)) << c.audio_path;
        }
    }
    // The file outside the archive survived the direct path, the .. path and the symlink.
    EXPECT_EQ(read(outside), "keep me");

    // Another account's row and its file stay.
    auto bobs = db::save_transcript({.duration_sec = 1, .text = "b", .audio_path = (archive / "bob.m4a").string(), .account_uid = "bob"});
    as("alice");
    // delete_transcript returns nullopt for a row alice cannot see.
    EXPECT_EQ(db::delete_transcript(bobs), std::nullopt);
    // The combined delete also leaves bob's row and file alone.
    db::delete_transcript_and_audio(bobs);
    EXPECT_TRUE(stdfs::exists(archive / "bob.m4a"));
    as("bob");
    // For its owner, delete_transcript returns the row's stored audio path.
    EXPECT_EQ(db::delete_transcript(bobs), (archive / "bob.m4a").string());
}

TEST_F(DbTest, SqlErrorsReachTheCallerAndValuesNeverBecomeSql) {
    // The uid matches no row, and the table survives, so the value was treated as data, not SQL.
    as("alice'); DROP TABLE transcripts; --");
    EXPECT_TRUE(page_ids().empty());
    EXPECT_NO_THROW(db::save_transcript({.duration_sec = 1, .text = "'); DROP TABLE meta; --", .account_uid = "x'--"}));
    as("x'--");
    // The quoted text round-trips unchanged.
    EXPECT_EQ(db::last_text(), "'); DROP TABLE meta; --");

    sql("DROP TABLE transcripts");
    // Once the table is gone, reads and writes both throw SQLite::Exception to the caller.
    EXPECT_THROW(db::totals(), SQLite::Exception);
    EXPECT_THROW(db::save_transcript({.duration_sec = 1, .text = "x", .account_uid = "a"}), SQLite::Exception);
}

TEST_F(DbTest, WriterWaitsForALockHeldBriefly) {
    SQLite::Database holder(config::DB_PATH(), SQLite::OPEN_READWRITE);
    // BEGIN IMMEDIATE takes the write lock on the file, blocking other writers.
    holder.exec("BEGIN IMMEDIATE");
    std::atomic<bool> saved{false};
    std::thread writer([&] {
        db::save_transcript({.duration_sec = 1, .text = "waited", .account_uid = "alice"});
        saved = true;
    });
    // The writer is blocked while the lock is held, then gets through.
    std::this_thread::yield();
    // Not saved yet, while the holder keeps the lock.
    EXPECT_FALSE(saved.load());
    // COMMIT releases the lock; the save must have waited instead of failing as busy for join to
    // see it saved.
    holder.exec("COMMIT");
    writer.join();
    EXPECT_TRUE(saved.load());
}

// ---- Statistics ----------------------------------------------------------------------------

TEST_F(DbTest, DailySeriesIsZeroFilledAndEndsOnTheGivenDay) {
    as("alice");
    // Six days ending on the reference day; days without rows appear with zeros, like the first
    // entry.
    auto series = db::daily_full(6, local(2025, 3, 5, 18));
    std::vector<db::DailySeriesRow> expected = {
        {ymd(2025, 2, 28), 0, 0.0, 0}, {ymd(2025, 3, 1), 1, 2.0, 30}, {ymd(2025, 3, 2), 1, 1.5, 20},
        {ymd(2025, 3, 3), 2, 1.5, 15}, {ymd(2025, 3, 4), 1, 0.1, 3},  {ymd(2025, 3, 5), 1, 0.0, 4},
    };
    EXPECT_EQ(series, expected);
    // A past day: later rows do not appear; every row of that day counts.
    EXPECT_EQ(db::daily_full(1, local(2025, 3, 3, 0)), (std::vector<db::DailySeriesRow>{{ymd(2025, 3, 3), 2, 1.5, 15}}));
    // A count of zero or below gives no days.
    EXPECT_TRUE(db::daily_full(0, local(2025, 3, 3)).empty());
    EXPECT_TRUE(db::daily_full(-3).empty());

    as(std::nullopt);
    // With no account there are still seven zero rows, and by default the last is today's local
    // date.
    auto today = db::daily_full(7);
    ASSERT_EQ(today.size(), 7u);
    for (const auto& row : today) EXPECT_EQ(row.count, 0);
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    EXPECT_EQ(today.back().day, ymd(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)));
}

TEST_F(DbTest, TotalsFirstDateHoursAndWeekdays) {
    as("alice");
    auto t = db::totals();
    EXPECT_EQ(t.count, 6);
    EXPECT_EQ(t.words, 72);
    EXPECT_DOUBLE_EQ(t.total_sec, 306.0);
    // wpm is words per minute of recorded time: 72 words over 306 s, 5.1 minutes.
    EXPECT_DOUBLE_EQ(t.wpm, 72.0 / (306.0 / 60.0));
    EXPECT_EQ(db::first_transcript_date(), ymd(2025, 3, 1));

    auto hours = db::hourly_totals();
    // Always 24 buckets, indexed by hour even when empty.
    ASSERT_EQ(hours.size(), 24u);
    for (int h = 0; h < 24; ++h) EXPECT_EQ(hours[h].hour, h);
    EXPECT_EQ(hours[0], (db::HourBucket{0, 1, 20, 90.0}));
    EXPECT_EQ(hours[23], (db::HourBucket{23, 1, 5, 30.0}));
    EXPECT_EQ(hours[12], (db::HourBucket{12, 1, 4, 0.0}));
    // The failed row at hour 10 is left out of every bucket.
    EXPECT_EQ(hours[10], (db::HourBucket{10, 0, 0, 0.0}));  // the failed row does not count

    // Indexed by weekday, Monday 0 to Sunday 6, then by hour.
    auto m = db::weekday_hour_stats();
    EXPECT_EQ(m[0][9], (db::HourCell{1, 10, 60.0}));   // Monday
    EXPECT_EQ(m[0][23], (db::HourCell{1, 5, 30.0}));
    EXPECT_EQ(m[6][0], (db::HourCell{1, 20, 90.0}));   // Sunday
    EXPECT_EQ(m[5][8], (db::HourCell{1, 30, 120.0}));  // Saturday
    EXPECT_EQ(m[1][10], (db::HourCell{}));             // Tuesday's failed row

    // A rate with no seconds is 0, not an error.
    as("dave");
    db::save_transcript({.duration_sec = 0, .text = "no time at all", .account_uid = "dave"});
    // Zero seconds gives a rate of 0.0 rather than a division error.
    EXPECT_EQ(db::totals(), (db::TranscriptTotals{1, 4, 0.0, 0.0}));

    as(std::nullopt);
    EXPECT_EQ(db::totals(), (db::TranscriptTotals{}));
    EXPECT_EQ(db::first_transcript_date(), std::nullopt);
    for (const auto& b : db::hourly_totals()) EXPECT_EQ(b.count, 0);
    EXPECT_EQ(db::weekday_hour_stats(), db::WeekdayHourMatrix{});
}

TEST_F(DbTest, MalformedTimesAreSkippedNotFatal) {
    // One created_at cannot be parsed and one lacks seconds; both rows belong to erin.
    sql("INSERT INTO transcripts (created_at, duration_sec, text, word_count, account_uid) "
        "VALUES ('not a time', 5, 'odd', 1, 'erin'), ('2025-03-09 07:05', 5, 'short form', 2, 'erin')");
    as("erin");
    auto hours = db::hourly_totals();
    // Only the minutes-only row lands at hour 7; the unparseable one is skipped.
    EXPECT_EQ(hours[7], (db::HourBucket{7, 1, 2, 5.0}));
    // totals does not parse times, so it still counts both rows.
    EXPECT_EQ(db::totals().count, 2);
    EXPECT_EQ(db::weekday_hour_stats()[6][7], (db::HourCell{1, 2, 5.0}));
}

// ---- Rankings -----------------------------------------------------------------------------------

TEST_F(DbTest, TopAppsRanksByCountWithTheRestInOther) {
    as("alice");
    auto one = db::top_apps(1);
    ASSERT_EQ(one.top.size(), 1u);
    EXPECT_EQ(one.top[0], (db::AppUsage{"com.apple.Notes", "Notes", 2, 15}));
    // Everything outside the top one: 6 - 2 rows and 72 - 15 words.
    EXPECT_EQ(one.other, (db::UsageSum{4, 57}));
    EXPECT_EQ(one.total, (db::UsageSum{6, 72}));

    auto all = db::top_apps();
    // The rows with no app never rank and fall into other.
    EXPECT_EQ(all.top.size(), 3u);  // Notes, Mail, "Notes (old)"; unidentified rows never rank
    EXPECT_EQ(all.other, (db::UsageSum{2, 33}));
    std::int64_t count = all.other.count, words = all.other.words;
    for (const auto& app : all.top) count += app.count, words += app.words;
    // top plus other always adds up to total.
    EXPECT_EQ((db::UsageSum{count, words}), all.total);

    // A limit of 0 sends every row to other.
    auto none = db::top_apps(0);
    EXPECT_TRUE(none.top.empty());
    EXPECT_EQ(none.other, none.total);

    as("bob");
    auto bob = db::top_apps();
    EXPECT_EQ(bob.top.size(), 2u);  // a name without a bundle identifier still ranks
    EXPECT_EQ(bob.other, (db::UsageSum{}));

    as(std::nullopt);
    auto empty = db::top_apps();
    EXPECT_TRUE(empty.top.empty());
    EXPECT_EQ(empty.total, (db::UsageSum{}));
}

TEST_F(DbTest, TopAppsKeepsStatementOrderForEqualCounts) {
    sql("DELETE FROM transcripts");
    int id = 100;
    // Per app: a 9, b and c 7 each, then 3, 2 and 1, giving 29 rows with one word each and ids
    // from 100.
    for (auto [app, n] : std::vector<std::pair<std::string, int>>{{"a", 9}, {"b", 7}, {"c", 7}, {"d", 3}, {"e", 2}, {"f", 1}})
        for (int i = 0; i < n; ++i)
            sql("INSERT INTO transcripts (id, created_at, duration_sec, text, word_count, app_name, app_bundle_id, account_uid) "
                "VALUES (" + std::to_string(id++) + ", '2025-01-01 10:00:00', 1, 'w', 1, '" + app + "', 'com." + app + "', 'u')");
    // One row with no app and two words.
    sql("INSERT INTO transcripts (created_at, duration_sec, text, word_count, account_uid) VALUES ('2025-01-01 10:00:00', 1, 'w w', 2, 'u')");
    as("u");
    // Top five are a to e; f's single row and the unnamed row make other {2, 3}, and total is 30
    // rows and 31 words.
    auto r = db::top_apps(5);
    std::vector<std::string> names;
    for (const auto& app : r.top) names.push_back(*app.name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_EQ(r.other, (db::UsageSum{2, 3}));
    EXPECT_EQ(r.total, (db::UsageSum{30, 31}));
}

TEST_F(DbTest, RecentAppsNewestFirstWithTheNameOfTheNewestRow) {
    as("alice");
    // One entry per bundle, newest first, named after its newest row; Notes shows its older name
    // here.
    EXPECT_EQ(db::recent_apps(), (std::vector<db::RecentAppPair>{{"com.apple.Notes", "Notes (old)"},
                                                                 {"com.tinyspeck.slackmacgap", "Slack"},
                                                                 {"com.apple.mail", "Mail"}}));
    as("bob");
    EXPECT_EQ(db::recent_apps(), (std::vector<db::RecentAppPair>{{"com.apple.Terminal", "Terminal"}}));
    as(std::nullopt);
    EXPECT_TRUE(db::recent_apps().empty());
}

// ---- Account scope ----------------------------------------------------------------------------

TEST_F(DbTest, ClaimHistoryWritesOnceAndNeverInDevelopmentBuilds) {
    sql("DELETE FROM meta");
    // The first claim stands: alice's later claim does not change the claimant.
    account_scope::claim_history("bob");
    account_scope::claim_history("alice");
    as("bob");
    // bob's rows 9 and 8 plus the unowned rows 7 and 6.
    EXPECT_EQ(page_ids(), (std::vector<std::int64_t>{9, 8, 7, 6}));

    sql("DELETE FROM meta");
    // With the development bundle the claim writes nothing to meta.
    use_bundle("com.murvex.app.dev");
    account_scope::claim_history("alice");
    SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READONLY);
    EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM meta").getInt(), 0);

    // A database error is logged and swallowed.
    use_bundle(std::nullopt);
    sql("DROP TABLE meta");
    // With meta gone, the claim logs its failure and does not throw.
    EXPECT_NO_THROW(account_scope::claim_history("alice"));
    EXPECT_EQ(capture->count("history claim failed"), 1u);
}
