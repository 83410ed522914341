// The audio archive on a temporary Library with a real history database:
// layout, retention sweep, totals and Clear-all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "data/account_scope.hpp"
#include "data/audio_archive.hpp"
#include "data/config.hpp"
#include "data/db.hpp"
#include "data/store_fixture.hpp"
#include "platform/process.hpp"

using namespace murvex;
using namespace murvex::data;
using namespace std::chrono;
using audio_archive::ClearResult;
using audio_archive::SweepResult;
namespace stdfs = std::filesystem;

namespace {

// A local wall-clock time as a system time point.
system_clock::time_point wall_time(int y, int mon, int d, int h, int min, int s) {
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from zero, so year 2024 becomes 124 and month 3 becomes
    // 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    tm.tm_sec = s;
    // -1 lets mktime decide whether daylight saving applies at that local time, so wall-clock
    // readings convert correctly on either side of a switch.
    tm.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&tm));
}

// The sweep's "now" in every test: 2024-03-10 12:00:00 local time.
const auto kNow = wall_time(2024, 3, 10, 12, 0, 0);

// Works on a temporary store with the history database created. Both archive limits start at 0,
// and the tests below show that 0 turns a limit off.
class ArchiveTest : public testkit::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        stdfs::create_directories(config::USER_DATA_DIR());
        db::init_db();
        limits(0, 0);
    }
    void TearDown() override {
        // Undeletable marks must be lifted before StoreTest::TearDown. Otherwise the immutable
        // file or the read-only folder would block removal of the temporary tree.
        for (const auto& path : immutable_) platform::process::run_tool({"chattr", "-i", path.string()}, seconds(10));
        for (const auto& path : read_only_) stdfs::permissions(path, stdfs::perms::owner_all);
        StoreTest::TearDown();
    }

    static stdfs::path root() { return config::AUDIO_DIR(); }
    static void limits(int max_count, int days) {
        config::update_config({{"audio_max_count", max_count}, {"audio_retention_days", days}});
    }
    static void sign_in(const std::optional<std::string>& uid) { account_scope::set_current(uid); }
    // Sets meta.history_claimant. The tests below show that rows with a NULL account_uid count as
    // that account's in the sweep, in totals and in Clear-all.
    static void claimant(const std::string& uid) {
        SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READWRITE);
        SQLite::Statement st(conn, "INSERT OR REPLACE INTO meta (key, value) VALUES ('history_claimant', ?)");
        st.bind(1, uid);
        st.exec();
    }

    // A file at `relative` under the archive root, modified `age` before kNow.
    static stdfs::path file(const std::string& relative, seconds age = hours(24 * 30), const std::string& bytes = "aac") {
        // The default age of 30 days puts a file far past the five-minute orphan grace shown
        // below; only tests that pass a smaller age get a young file.
        const auto path = root() / relative;
        stdfs::create_directories(path.parent_path());
        EXPECT_TRUE(platform::fs::atomic_write(path, bytes, false));
        touch(path, age);
        return path;
    }
    static void touch(const stdfs::path& path, seconds age) {
        // kNow minus age, as nanoseconds since the epoch, is split into whole seconds and the
        // remainder, and given as both access and modification time. With an age of 300 s the
        // file's mtime is exactly 300 s before kNow.
        const auto when = duration_cast<nanoseconds>((kNow - age).time_since_epoch()).count();
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = when / 1'000'000'000;
        times[0].tv_nsec = times[1].tv_nsec = when % 1'000'000'000;
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Inserts directly with fixed text and word count. An absent audio or uid is simply not bound,
    // and SQLite leaves an unbound parameter NULL; that is how untagged and audio-less rows are
    // made.
    static std::int64_t row(const std::optional<std::string>& uid, const std::string& created_at,
                            const std::optional<stdfs::path>& audio) {
        SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READWRITE);
        SQLite::Statement st(conn,
                             "INSERT INTO transcripts (created_at, duration_sec, text, word_count, audio_path, "
                             "account_uid) VALUES (?, 1.0, 'words', 1, ?, ?)");
        st.bind(1, created_at);
        if (audio) st.bind(2, audio->string());
        if (uid) st.bind(3, *uid);
        st.exec();
        return conn.getLastInsertRowid();
    }
    static std::optional<std::string> audio_of(std::int64_t id) {
        SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READONLY);
        SQLite::Statement st(conn, "SELECT audio_path FROM transcripts WHERE id = ?");
        st.bind(1, id);
        // Throws instead of returning nullopt, so a deleted row can never pass for a row whose
        // audio was detached.
        if (!st.executeStep()) throw std::runtime_error("row gone");
        if (st.getColumn(0).isNull()) return std::nullopt;
        return st.getColumn(0).getString();
    }
    static std::int64_t row_count() {
        SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READONLY);
        return conn.execAndGet("SELECT COUNT(*) FROM transcripts").getInt64();
    }
    std::vector<std::string> archive_lines() { return capture->messages("murvex.audio_archive"); }

    // Makes deleting `path` fail with an operating-system error: immutable as
    // root, a read-only folder otherwise. False when neither holds here.
    bool make_undeletable(const stdfs::path& path) {
        if (::geteuid() == 0) {
            if (!platform::process::run_tool({"chattr", "+i", path.string()}, seconds(10)).ok()) return false;
            immutable_.push_back(path);
        } else {
            // Without write permission on the parent folder, unlinking fails for a normal user.
            // Root ignores those permissions, which is why the root branch uses chattr +i instead.
            stdfs::permissions(path.parent_path(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
            read_only_.push_back(path.parent_path());
        }
        return true;
    }

private:
    std::vector<stdfs::path> immutable_, read_only_;
};

}  // namespace

// ---- layout ---------------------------------------------------------------------

TEST_F(ArchiveTest, StemsFollowTheLayoutAndNeverCollide) {
    // A stem is the month folder plus a seconds-resolution name without an extension. new_stem
    // creates the month folder as a side effect.
    const auto when = wall_time(2024, 1, 5, 10, 30, 0);
    const auto first = audio_archive::new_stem(when);
    EXPECT_EQ(first, root() / "2024-01" / "20240105-103000");
    EXPECT_TRUE(stdfs::is_directory(root() / "2024-01"));

    // Same second again: handed out already in this process.
    EXPECT_EQ(audio_archive::new_stem(when), root() / "2024-01" / "20240105-103000-2");
    // A file of any kind on disk takes its stem too (another process wrote it).
    file("2024-01/20240105-103001.wav");
    file("2024-01/20240105-103002.part.m4a");
    // A file on disk blocks its stem whatever its extension: the .wav blocks second 01 and the
    // .part.m4a blocks second 02, so both get -2, while second 03 is free.
    EXPECT_EQ(audio_archive::new_stem(when + seconds(1)), root() / "2024-01" / "20240105-103001-2");
    EXPECT_EQ(audio_archive::new_stem(when + seconds(2)), root() / "2024-01" / "20240105-103002-2");
    EXPECT_EQ(audio_archive::new_stem(when + seconds(3)), root() / "2024-01" / "20240105-103003");
    // A new month makes its folder.
    EXPECT_EQ(audio_archive::new_stem(wall_time(2024, 2, 1, 0, 0, 9)), root() / "2024-02" / "20240201-000009");
}

// _parse_created_at takes a date and a time with or without seconds, and accepts unpadded fields.
// A date alone, an impossible day (29 February in a non-leap year), second 60, hour 24, fractional
// seconds, a T separator or leading space all give nullopt.
TEST_F(ArchiveTest, CreatedAtParsesTheTwoStoredForms) {
    struct Case {
        std::string text;
        std::optional<local_seconds> expected;
    };
    const auto at = [](int y, unsigned m, unsigned d, int h, int min, int s) {
        return local_days{year(y) / month(m) / day(d)} + hours(h) + minutes(min) + seconds(s);
    };
    const Case cases[] = {
        {"2024-01-05 10:30:15", at(2024, 1, 5, 10, 30, 15)},
        {"2024-01-05 10:30", at(2024, 1, 5, 10, 30, 0)},
        {"2024-1-5 9:05:07", at(2024, 1, 5, 9, 5, 7)},
        {"2024-02-29 23:59:59", at(2024, 2, 29, 23, 59, 59)},
        {"2024-01-05", std::nullopt},
        {"", std::nullopt},
        {"2023-02-29 10:00:00", std::nullopt},
        {"2024-01-05 10:30:60", std::nullopt},
        {"2024-01-05 24:00:00", std::nullopt},
        {"2024-01-05 10:30:15.5", std::nullopt},
        {"2024-01-05T10:30:15", std::nullopt},
        {" 2024-01-05 10:30:15", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(audio_archive::_parse_created_at(c.text), c.expected);
    }
}

TEST_F(ArchiveTest, ListingSeesOneFolderDownWavThenM4a) {
    file("2024-01/b.m4a");
    file("2024-01/a.wav");
    file("2024-01/c.part.m4a");
    file("odd name/d.wav");
    file("top.m4a");
    file("2024-01/deeper/e.m4a");
    file("2024-01/notes.txt");
    file("2024-01/.hidden.m4a");
    file(".cache/f.m4a");
    stdfs::create_directories(root() / "2024-01/folder.m4a");

    // _all_files looks exactly one folder below the root and keeps .wav and .m4a files, .part.m4a
    // included. It skips hidden files and folders, files at the root, deeper files, other
    // extensions, and a directory whose name ends in .m4a.
    auto files = audio_archive::_all_files();
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(f.lexically_relative(root()).string());
    // The .wav files come first; the order within each kind is the folder's.
    ASSERT_EQ(names.size(), 4u);
    // Only the grouping is fixed, with wav before m4a, so each half is sorted before comparing.
    std::vector<std::string> wavs(names.begin(), names.begin() + 2), m4as(names.begin() + 2, names.end());
    std::sort(wavs.begin(), wavs.end());
    std::sort(m4as.begin(), m4as.end());
    EXPECT_EQ(wavs, (std::vector<std::string>{"2024-01/a.wav", "odd name/d.wav"}));
    EXPECT_EQ(m4as, (std::vector<std::string>{"2024-01/b.m4a", "2024-01/c.part.m4a"}));

    // A missing root gives an empty list, not an error.
    stdfs::remove_all(root());
    EXPECT_TRUE(audio_archive::_all_files().empty());
}

// ---- the row step -----------------------------------------------------------------

TEST_F(ArchiveTest, CountCapKeepsOnlyTheSignedInAccountsNewest) {
    claimant("bob");
    const auto untagged = row(std::nullopt, "2024-03-09 08:00:00", file("2024-03/u.m4a"));  // bob's by claim
    const auto other = row("bob", "2024-03-09 09:00:00", file("2024-03/b.m4a"));
    const auto r8 = row("alice", "2024-03-09 10:00:00", file("2024-03/a8.m4a"));
    const auto r9 = row("alice", "2024-03-09 11:00:00", file("2024-03/a9.m4a"));
    const auto r10 = row("alice", "2024-03-09 12:00:00", file("2024-03/a10.m4a"));
    // A cap of two rows with the age limit off.
    limits(2, 0);

    sign_in(std::nullopt);  // signed out: no count cap at all
    EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.kept = 5}));
    EXPECT_TRUE(archive_lines().empty());

    sign_in("alice");
    // Alice's three rows exceed the cap of two, so her oldest, r8, loses its file and its
    // audio_path while the row itself stays. Bob's two rows, one of them his only by claim, are
    // not counted against her cap.
    EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.kept = 4, .by_count = 1}));
    EXPECT_FALSE(stdfs::exists(root() / "2024-03/a8.m4a"));
    EXPECT_EQ(audio_of(r8), std::nullopt);
    for (auto id : {r9, r10, other, untagged}) EXPECT_TRUE(audio_of(id)) << id;
    EXPECT_EQ(row_count(), 5);
    // The signed-out sweep changed nothing and logged nothing; this one changed a row and logs one
    // summary line.
    EXPECT_EQ(archive_lines(),
              std::vector<std::string>{"audio sweep: {'kept': 4, 'stale': 0, 'by_count': 1, 'by_age': 0, 'orphans': 0}"});
}

TEST_F(ArchiveTest, AgeLimitDropsEveryAccountsOldAudioStrictlyBeforeTheCutoff) {
    // 7 days before kNow, time of day kept: 2024-03-03 12:00:00.
    struct Case {
        std::optional<std::string> uid;
        std::string created_at;
        bool dropped;
    };
    const Case cases[] = {
        {"alice", "2024-03-03 12:00:00", false},  // exactly the cutoff
        {"alice", "2024-03-03 11:59:59", true},
        {"bob", "2024-02-01 08:00:00", true},
        {std::nullopt, "2024-03-03 11:59", true},  // legacy form
        {"alice", "2024-01-05", false},            // never parses, never ages out
        {"alice", "", false},
        {"bob", "2024-03-09 12:00:00", false},
    };
    limits(0, 7);
    sign_in("alice");
    std::vector<std::pair<std::int64_t, stdfs::path>> made;
    int n = 0;
    for (const auto& c : cases) {
        const auto path = file("2024-03/r" + std::to_string(n++) + ".m4a");
        made.emplace_back(row(c.uid, c.created_at, path), path);
    }
    // The age limit applies to every account, not just the one signed in. Three rows are older
    // than the cutoff, one of them in the minute-only form. The two created_at values that never
    // parse keep their audio, like the young rows.
    EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.kept = 4, .by_age = 3}));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].created_at);
        EXPECT_EQ(stdfs::exists(made[i].second), !cases[i].dropped);
        EXPECT_EQ(audio_of(made[i].first).has_value(), !cases[i].dropped);
    }
}

TEST_F(ArchiveTest, DroppedAndStaleRowsDoNotUseUpThePlacesOfTheCap) {
    limits(2, 7);
    sign_in("alice");
    // Inserted oldest first, so the sweep (newest id first) meets them bottom up.
    const auto oldest = row("alice", "2024-03-07 10:00:00", file("2024-03/o.m4a"));
    const auto second = row("alice", "2024-03-08 10:00:00", file("2024-03/s.m4a"));
    const auto folder = row("alice", "2024-03-09 09:00:00", root() / "2024-03");  // a folder, not a file
    const auto missing = row("alice", "2024-03-09 10:00:00", root() / "2024-03/gone.m4a");
    const auto aged = row("alice", "2024-02-01 10:00:00", file("2024-02/a.m4a"));
    const auto newest = row("alice", "2024-03-09 12:00:00", file("2024-03/n.m4a"));

    // Walking from the newest id: newest takes the first place under the cap, and aged drops by
    // age. missing and folder are stale, so their audio_path is cleared while the folder stays on
    // disk. second takes the second place, and oldest, the third eligible row, drops by count.
    EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.kept = 2, .stale = 2, .by_count = 1, .by_age = 1}));
    EXPECT_TRUE(audio_of(newest));
    EXPECT_FALSE(audio_of(aged));
    EXPECT_FALSE(audio_of(missing));
    EXPECT_FALSE(audio_of(folder));
    EXPECT_TRUE(stdfs::is_directory(root() / "2024-03"));
    EXPECT_TRUE(audio_of(second)) << "the aged and stale rows took no place under the cap";
    EXPECT_FALSE(audio_of(oldest));
    EXPECT_FALSE(stdfs::exists(root() / "2024-03/o.m4a"));
}

TEST_F(ArchiveTest, MissingRootMakesEveryRowStale) {
    const auto a = row("alice", "2024-03-09 12:00:00", file("2024-03/a.m4a"));
    const auto b = row("bob", "2024-03-09 12:00:00", file("2024-03/b.wav"));
    stdfs::remove_all(root());
    // With the root gone, every row's file is missing, so each is detached as stale whatever its
    // account. The rows stay, and the sweep does not recreate the root.
    EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.stale = 2}));
    EXPECT_FALSE(audio_of(a));
    EXPECT_FALSE(audio_of(b));
    EXPECT_FALSE(stdfs::exists(root()));
    EXPECT_EQ(row_count(), 2);
}

TEST_F(ArchiveTest, SweepDeletesOnlyThisFlavoursFilesThatNothingHere) {
    // The other flavour's archive and a file outside any archive: old enough
    // to drop, but never this sweep's to delete.
    const auto dev = config::USER_DATA_DIR() / "audio-dev/2024-01/d.m4a";
    stdfs::create_directories(dev.parent_path());
    platform::fs::atomic_write(dev, "aac");
    testkit::TempDir elsewhere;
    const auto outside = elsewhere.path() / "keep.m4a";
    platform::fs::atomic_write(outside, "aac");
    const auto held_path = file("2024-01/held.m4a");
    const auto free_path = file("2024-01/free.m4a");
    const auto held_orphan = file("2024-01/orphan.m4a", hours(1));
    const auto linked = root() / "2024-01/link.m4a";
    stdfs::create_symlink(outside, linked);

    const auto dev_row = row("alice", "2024-01-05 10:00:00", dev);
    const auto outside_row = row("alice", "2024-01-05 10:00:00", outside);
    const auto link_row = row("alice", "2024-01-05 10:00:00", linked);
    const auto held_row = row("alice", "2024-01-05 10:00:00", held_path);
    const auto free_row = row("alice", "2024-01-05 10:00:00", free_path);
    limits(0, 7);
    sign_in("alice");

    {
        // Each InUse marks its path for as long as the object lives; leaving the block releases
        // both.
        audio_archive::InUse upload(held_path);
        audio_archive::InUse reupload(held_orphan);
        EXPECT_TRUE(audio_archive::in_use(held_path));
        // While held, the in-use row and the one-hour-old orphan are spared. Rows whose audio lies
        // in the other flavour's archive, outside any archive, or behind a symlink are counted as
        // kept although past the cutoff, and no file of theirs is touched. Only free_row drops.
        EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.kept = 4, .by_age = 1}));
        for (auto id : {dev_row, outside_row, link_row, held_row}) EXPECT_TRUE(audio_of(id));
        EXPECT_FALSE(audio_of(free_row));
        for (const auto& p : {dev, outside, held_path, held_orphan}) EXPECT_TRUE(stdfs::exists(p)) << p;
        EXPECT_TRUE(stdfs::is_symlink(linked));
    }
    // Once the upload lets go, the held file is judged like any other.
    EXPECT_FALSE(audio_archive::in_use(held_path));
    // Once released, held_row drops by age and the held orphan, an hour past the grace, is
    // deleted. The out-of-archive files still exist.
    EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.kept = 3, .by_age = 1, .orphans = 1}));
    EXPECT_FALSE(stdfs::exists(held_path));
    EXPECT_FALSE(stdfs::exists(held_orphan));
    EXPECT_TRUE(stdfs::exists(dev));
    EXPECT_TRUE(stdfs::exists(outside));
}

TEST_F(ArchiveTest, FileThatCannotBeDeletedKeepsItsRow) {
    const auto stuck = file("2024-01/stuck.m4a");
    const auto id = row("alice", "2024-01-05 10:00:00", stuck);
    if (!make_undeletable(stuck)) GTEST_SKIP() << "no way to make a file undeletable here";
    limits(0, 7);
    // When unlinking fails, the sweep counts the row as nothing, not even kept, and leaves its
    // audio_path. It logs one "cannot unlink" line with the operating-system error after the path.
    EXPECT_EQ(audio_archive::sweep(kNow), SweepResult{});
    EXPECT_TRUE(audio_of(id));
    EXPECT_TRUE(stdfs::exists(stuck));
    const auto lines = archive_lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind(prefix, 0) == 0 tests that the line starts with the prefix, since the error text after
    // it varies.
    EXPECT_EQ(lines[0].rfind("sweep: cannot unlink " + stuck.string() + ": ", 0), 0u) << lines[0];
}

// ---- orphans and folders --------------------------------------------------------------

TEST_F(ArchiveTest, OrphansGoAfterTheirGraceAndEmptyFoldersAfterThem) {
    const auto referenced = file("2024-01/kept.m4a", hours(24 * 60));
    row("alice", "2024-03-09 12:00:00", referenced);
    struct Case {
        std::string relative;
        seconds age;
        bool deleted;
    };
    // The grace is five minutes, and reaching it counts: 299 s is kept, 300 s is deleted. Four
    // orphans go: old, the leftover .part.m4a, the failed .wav, and the lone file whose month
    // folder then empties.
    const Case cases[] = {
        {"2024-02/young.m4a", seconds(299), false},
        {"2024-02/old.m4a", seconds(300), true},
        {"2024-02/leftover.part.m4a", hours(2), true},
        {"2024-02/failed.wav", hours(2), true},
        {"2024-02/notes.txt", hours(2), false},  // not a recording: never deleted
        {"top.m4a", hours(2), false},            // not in a month folder
        {"2024-02/deep/x.m4a", hours(2), false},
        {"2023-12/only.m4a", hours(2), true},    // its folder empties and goes
        {"2023-11/.DS_Store", hours(2), false},  // a hidden file keeps its folder
    };
    for (const auto& c : cases) file(c.relative, c.age);
    stdfs::create_directories(root() / "empty-any-name");
    stdfs::create_directories(root() / "2024-02/deep/deeper-empty");

    // Empty folders one level down are removed whatever their names, including those emptied by
    // this sweep. The nested empty folder under deep stays, because the sweep looks no deeper. The
    // referenced file is 60 days old, but both limits are off, so it stays.
    EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.kept = 1, .orphans = 4}));
    for (const auto& c : cases) EXPECT_EQ(stdfs::exists(root() / c.relative), !c.deleted) << c.relative;
    EXPECT_TRUE(stdfs::exists(referenced));
    EXPECT_FALSE(stdfs::exists(root() / "2023-12"));
    EXPECT_FALSE(stdfs::exists(root() / "empty-any-name"));
    EXPECT_TRUE(stdfs::exists(root() / "2023-11"));
    EXPECT_TRUE(stdfs::exists(root() / "2024-02/deep/deeper-empty"));
}

TEST_F(ArchiveTest, BothLimitsOffStillClearsStaleOrphansAndEmptyFolders) {
    const auto kept = row("alice", "2020-01-01 00:00:00", file("2020-01/ancient.m4a"));
    const auto stale = row("bob", "2024-03-09 12:00:00", root() / "2024-03/missing.m4a");
    file("2024-03/orphan.m4a", hours(1));
    stdfs::create_directories(root() / "2024-04");
    sign_in("alice");
    // With both limits at 0, even a very old row keeps its audio. Bob's missing file is still
    // detached as stale while alice is signed in. The orphan goes, its folder empties and goes
    // too, and the already-empty folder is removed.
    EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.kept = 1, .stale = 1, .orphans = 1}));
    EXPECT_TRUE(audio_of(kept));
    EXPECT_FALSE(audio_of(stale));
    EXPECT_FALSE(stdfs::exists(root() / "2024-03"));
    EXPECT_FALSE(stdfs::exists(root() / "2024-04"));
    EXPECT_TRUE(stdfs::exists(root() / "2020-01/ancient.m4a"));

    // Nothing left to do: the next sweep changes nothing and says nothing.
    capture->records.clear();
    // Nothing is left to change, so the second sweep only counts the kept row and writes no
    // summary line.
    EXPECT_EQ(audio_archive::sweep(kNow), (SweepResult{.kept = 1}));
    EXPECT_TRUE(archive_lines().empty());
}

// ---- totals and Clear-all ---------------------------------------------------------

TEST_F(ArchiveTest, TotalsCountTheAccountsExistingFiles) {
    claimant("alice");
    row("alice", "2024-03-09 12:00:00", file("2024-03/a.m4a", hours(1), std::string(1000, 'x')));
    row(std::nullopt, "2024-03-09 12:00:00", file("2024-03/claimed.wav", hours(1), std::string(500, 'x')));
    row("alice", "2024-03-09 12:00:00", root() / "2024-03/missing.m4a");
    row("alice", "2024-03-09 12:00:00", std::nullopt);
    row("bob", "2024-03-09 12:00:00", file("2024-03/b.m4a", hours(1), std::string(7000, 'x')));
    file("2024-03/orphan.m4a", hours(1), std::string(9000, 'x'));
    file("2024-03/x.part.m4a", hours(1), std::string(9000, 'x'));

    using Totals = std::pair<std::int64_t, std::int64_t>;
    // The pair holds the file count first and the total bytes second. Alice has 2 files, 1000 +
    // 500 = 1500 bytes, the claimed untagged row included. Her missing path and NULL audio add
    // nothing, and unreferenced files never count, even in the same folder.
    EXPECT_EQ(audio_archive::total_size_and_count("alice"), (Totals{2, 1500}));
    EXPECT_EQ(audio_archive::total_size_and_count("bob"), (Totals{1, 7000}));
    EXPECT_EQ(audio_archive::total_size_and_count("carol"), (Totals{0, 0}));
    // Signed out: nothing is read, not even the database.
    stdfs::remove(config::DB_PATH());
    // With the database deleted, a nullopt or empty uid must return zeros, and the file still
    // being absent shows neither call created it.
    EXPECT_EQ(audio_archive::total_size_and_count(std::nullopt), (Totals{0, 0}));
    EXPECT_EQ(audio_archive::total_size_and_count(""), (Totals{0, 0}));
    EXPECT_FALSE(stdfs::exists(config::DB_PATH()));
}

TEST_F(ArchiveTest, ClearAllDetachesOnlyTheAccountInScope) {
    claimant("alice");
    const auto a = row("alice", "2024-03-09 12:00:00", file("2024-03/a.m4a"));
    const auto claimed = row(std::nullopt, "2024-03-09 12:00:00", file("2024-03/claimed.wav"));
    const auto gone = row("alice", "2024-03-09 12:00:00", root() / "2024-03/gone.m4a");
    const auto dev_path = config::USER_DATA_DIR() / "audio-dev/2024-03/d.m4a";
    stdfs::create_directories(dev_path.parent_path());
    platform::fs::atomic_write(dev_path, "aac");
    const auto dev = row("alice", "2024-03-09 12:00:00", dev_path);
    const auto b = row("bob", "2024-03-09 12:00:00", file("2024-03/b.m4a"));
    const auto orphan = file("2024-03/orphan.m4a");
    const auto staging = file("2024-03/x.part.m4a");

    // The guard: the account changed (or signed out) while the alert was open.
    for (const auto& [in_scope, asked] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
             {"bob", "alice"}, {std::nullopt, "alice"}, {"alice", std::nullopt}, {"alice", ""}}) {
        sign_in(in_scope);
        EXPECT_EQ(audio_archive::clear_all(asked), ClearResult{});
    }
    EXPECT_EQ(capture->count("clear_all: the account changed since the click, nothing deleted"), 4u);
    EXPECT_TRUE(audio_of(a));

    sign_in("alice");
    // Alice's four rows are detached, including the claimed untagged row and the row whose file is
    // already gone. Three files are deleted, among them the file in the other flavour's folder,
    // which the sweep leaves alone. No row is deleted.
    EXPECT_EQ(audio_archive::clear_all("alice"), (ClearResult{.files = 3, .rows = 4}));
    for (auto id : {a, claimed, gone, dev}) EXPECT_FALSE(audio_of(id)) << id;
    EXPECT_TRUE(audio_of(b));
    // Bob's file, the orphan and the staging file belong to no row of alice, so they survive.
    for (const auto& p : {root() / "2024-03/b.m4a", orphan, staging}) EXPECT_TRUE(stdfs::exists(p)) << p;
    EXPECT_FALSE(stdfs::exists(dev_path));
    EXPECT_EQ(row_count(), 5);
    EXPECT_EQ(capture->count("audio cleared: 3 files, 4 db rows"), 1u);
    const auto lines = archive_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                                return l.rfind("clear_all: already gone " + (root() / "2024-03/gone.m4a").string() + ": ",
                                               0) == 0;
                            }),
              1);
    // After clearing, alice has no referenced files, so both totals are zero.
    EXPECT_EQ(audio_archive::total_size_and_count("alice"), (std::pair<std::int64_t, std::int64_t>{0, 0}));
}

TEST_F(ArchiveTest, ClearAllLeavesWhatItCannotDelete) {
    testkit::TempDir elsewhere;
    const auto outside = elsewhere.path() / "mine.m4a";
    platform::fs::atomic_write(outside, "aac");
    const auto outside_row = row("alice", "2024-03-09 12:00:00", outside);
    const auto stuck = file("2024-02/stuck.m4a");  // alone: a read-only folder holds only it
    const auto stuck_row = row("alice", "2024-03-09 12:00:00", stuck);
    const auto fine = row("alice", "2024-03-09 12:00:00", file("2024-03/fine.m4a"));
    if (!make_undeletable(stuck)) GTEST_SKIP() << "no way to make a file undeletable here";

    sign_in("alice");
    // Only fine is cleared. The file outside the archive and the undeletable file each log one
    // "cannot unlink" line, and both keep their files and their rows' audio_path.
    EXPECT_EQ(audio_archive::clear_all("alice"), (ClearResult{.files = 1, .rows = 1}));
    EXPECT_FALSE(audio_of(fine));
    EXPECT_TRUE(audio_of(stuck_row));
    EXPECT_TRUE(audio_of(outside_row));
    EXPECT_TRUE(stdfs::exists(outside));
    const auto lines = archive_lines();
    for (const auto& path : {outside, stuck})
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) {
                                    return l.rfind("clear_all: cannot unlink " + path.string() + ": ", 0) == 0;
                                }),
                  1)
            << path;
    // Both leftovers still count toward alice's total, the file outside the archive included, so
    // the count is 2.
    EXPECT_EQ(audio_archive::total_size_and_count("alice").first, 2);
}
