// test-label: integration
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <unistd.h>

#include "data/db.hpp"
#include "data/db_migrations.hpp"
#include "data/store_fixture.hpp"
#include "platform/process.hpp"

using namespace murvex;
using namespace murvex::data;
using db_migrations::MigrationFailedError;
using db_migrations::SchemaDowngradeError;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Started as a racing child: wait for the go byte on stdin, run the start-up
// of the database, report through the exit status.
const bool init_db_child = [] {
    // Runs during static initialisation of the test binary; only a process spawned with this
    // variable set takes this path, and any other run returns false and goes on to gtest.
    if (!std::getenv("MURVEX_INIT_DB_CHILD")) return false;
    platform::log::set_root_level(platform::log::Level::INFO);
    platform::log::add_handler(std::make_shared<platform::log::StderrHandler>());
    char go = 0;
    // Blocking on one stdin byte makes a start barrier: the parent writes to every child only
    // after all three are spawned, so their init_db calls overlap. Exit code 3 marks a failed
    // read, kept apart from an init failure.
    if (::read(0, &go, 1) != 1) std::_Exit(3);
    // 0 when init_db returns and 1 when it throws; the racing test expects 0 from every child.
    int status = 0;
    try {
        db::init_db();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "init_db failed: %s\n", e.what());
        status = 1;
    }
    // _Exit ends the child here, so it never reaches gtest and its status reflects only the
    // start-up.
    std::_Exit(status);
}();

// One recorded call of the breadcrumb sink, with its arguments stored in the order the sink
// receives them.
struct Breadcrumb {
    std::string category, message, level;
    std::optional<nlohmann::json> data;
};

class DbMigrationsTest : public testkit::StoreTest {
protected:
    // The base set-up runs first; then the migration module's clock and breadcrumb sink are
    // replaced with test hooks.
    void SetUp() override {
        StoreTest::SetUp();
        // 2025-03-02 08:15:00 UTC
        db_migrations::set_clock_for_testing([] { return std::chrono::system_clock::time_point(1740903300s); });
        // The sink captures `this`, so each test starts with an empty `crumbs`; a test that
        // installs another sink stops this recording.
        db_migrations::set_breadcrumb_sink_for_testing(
            [this](const std::string& c, const std::string& m, const std::string& l,
                   const std::optional<nlohmann::json>& d) { crumbs.push_back({c, m, l, d}); });
    }

    // The configured database file; backups and quarantined copies are written beside it in
    // folder().
    stdfs::path db_path() const { return config::DB_PATH(); }
    stdfs::path folder() const { return config::DB_PATH().parent_path(); }

    std::vector<std::string> crumb_messages() const {
        std::vector<std::string> out;
        for (const auto& c : crumbs) out.push_back(c.message);
        return out;
    }

    // Only lines from the migration logger, read from the log capture the base fixture provides.
    std::vector<std::string> migration_log() { return capture->messages("murvex.db_migrations"); }

    std::vector<Breadcrumb> crumbs;
};

// Lists the idx_ indexes in name order, on a read-only connection so the check itself cannot
// change the file.
std::vector<std::string> indexes(const stdfs::path& path) {
    SQLite::Database conn(path, SQLite::OPEN_READONLY);
    SQLite::Statement st(conn, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name");
    std::vector<std::string> out;
    while (st.executeStep()) out.push_back(st.getColumn(0).getString());
    return out;
}

// The current transcripts columns in table order; tests compare whole vectors, so the order counts
// and account_uid must come last.
const std::vector<std::string> kCurrentColumns = {"id",       "created_at",    "duration_sec", "text",
                                                  "word_count", "app_name",    "app_bundle_id", "audio_path",
                                                  "error_message", "account_uid"};

}  // namespace

// ---- init_db on each kind of file -----------------------------------------------------

TEST_F(DbMigrationsTest, MissingFileIsCreatedAtTheCurrentSchemaWithoutWalkOrBackup) {
    // Only the directory is made; with no file, init_db builds schema v2 directly, so no backup,
    // breadcrumb or log line appears.
    stdfs::create_directories(folder());
    db::init_db();
    EXPECT_EQ(user_version(db_path()), 2);
    EXPECT_EQ(columns(db_path()), kCurrentColumns);
    EXPECT_EQ(columns(db_path(), "meta"), (std::vector<std::string>{"key", "value"}));
    EXPECT_EQ(indexes(db_path()), (std::vector<std::string>{"idx_account", "idx_created"}));
    // The folder holds only the database: neither a walk backup nor a pre-account copy.
    EXPECT_EQ(files_in(folder()), (std::vector<std::string>{"transcripts.db"}));
    EXPECT_TRUE(crumbs.empty());
    EXPECT_TRUE(migration_log().empty());
}

TEST_F(DbMigrationsTest, FileWithoutTranscriptsTableIsFreshAndKeepsItsTables) {
    stdfs::create_directories(folder());
    {
        SQLite::Database conn(db_path(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // A foreign table and user_version 7 with no transcripts table: init_db treats the file as
        // fresh, not as a newer schema to refuse, and sets the version to 2.
        conn.exec("CREATE TABLE other (x); INSERT INTO other VALUES (1); PRAGMA user_version = 7;");
    }
    db::init_db();
    EXPECT_EQ(user_version(db_path()), 2);
    EXPECT_EQ(columns(db_path()), kCurrentColumns);
    // The foreign table survives the fresh schema being added.
    EXPECT_EQ(columns(db_path(), "other"), (std::vector<std::string>{"x"}));
}

TEST_F(DbMigrationsTest, VersionOneIsWalkedAfterAStampedBackupThenGetsTheAccountColumn) {
    build_db(db_path(), "v1_with_model.sql");
    // Taken before init_db because the attempt log line reports the pre-migration size.
    const auto size_before = static_cast<std::int64_t>(stdfs::file_size(db_path()));
    db::init_db();

    EXPECT_EQ(user_version(db_path()), 2);
    EXPECT_EQ(columns(db_path()), kCurrentColumns);
    // Walk backups are named file, .bak.v, the from-version and the clock stamp; the pre-account
    // copy has no stamp.
    const auto walk_backup = folder() / "transcripts.db.bak.v1-20250302T081500Z";
    const auto account_backup = folder() / "transcripts.db.bak.pre-account";
    // files_in gives names in sorted order, so pre-account comes before the v1 copy.
    EXPECT_EQ(files_in(folder()), (std::vector<std::string>{"transcripts.db", "transcripts.db.bak.pre-account",
                                                            "transcripts.db.bak.v1-20250302T081500Z"}));
    // The walk's copy is the file as it was; the account copy is the walked file without the column.
    EXPECT_EQ(user_version(walk_backup), 1);
    // The version-one fixture ends with a model column, which the walk removes.
    EXPECT_EQ(columns(walk_backup).back(), "model");
    EXPECT_EQ(user_version(account_backup), 2);
    // Nine columns are the current ones without account_uid: the walk reached v2 before the
    // account step copied the file.
    EXPECT_EQ(columns(account_backup).size(), 9u);
    {
        SQLite::Database conn(db_path(), SQLite::OPEN_READONLY);
        EXPECT_EQ(conn.execAndGet("SELECT group_concat(text, '|') FROM transcripts").getString(),
                  "hello from version one|second row");
    }

    auto log = migration_log();
    // Three lines: the walk's attempt and success, then the account step's line; the account step
    // adds no breadcrumb.
    ASSERT_EQ(log.size(), 3u);
    // Free disk space depends on the machine, so only the prefix up to it is compared.
    EXPECT_TRUE(log[0].starts_with("migration attempt: from_v=1 to_v=2 file_size=" + std::to_string(size_before) +
                                   " free_disk="))
        << log[0];
    EXPECT_EQ(log[1], "migration success: at v2");
    EXPECT_EQ(log[2], "account column added: backup=transcripts.db.bak.pre-account");
    ASSERT_EQ(crumb_messages(), (std::vector<std::string>{"migration attempt", "migration success"}));
    EXPECT_EQ(crumbs[0].category, "migration");
    EXPECT_EQ(crumbs[0].data->at("from_version"), 1);
    EXPECT_EQ(crumbs[0].data->at("file_size"), size_before);
    // The success breadcrumb carries only the target version.
    EXPECT_EQ(crumbs[1].data, (nlohmann::json{{"to_version", 2}}));

    // A second start finds nothing to do.
    capture->records.clear();
    // The file is now v2 with account_uid, so neither the walk nor the account step runs and
    // nothing is logged.
    db::init_db();
    EXPECT_TRUE(migration_log().empty());
}

TEST_F(DbMigrationsTest, NewerFileIsRefusedAndLeftUntouched) {
    // The fixture is stamped above the highest version this build knows.
    build_db(db_path(), "v3_newer.sql");
    const auto before = read(db_path());
    try {
        db::init_db();
        FAIL() << "no error";
    } catch (const SchemaDowngradeError& e) {
        EXPECT_STREQ(e.what(),
                     "Database is at schema v3, but this build only understands up to v2. Refusing to start to "
                     "avoid data loss.");
        EXPECT_EQ(e.db_path, db_path());
    }
    // The refusal comes before any backup or attempt: the bytes, the folder, the log and the
    // breadcrumbs are all unchanged.
    EXPECT_EQ(read(db_path()), before);
    EXPECT_EQ(files_in(folder()), (std::vector<std::string>{"transcripts.db"}));
    EXPECT_TRUE(crumbs.empty());
    EXPECT_TRUE(migration_log().empty());
}

TEST_F(DbMigrationsTest, MissingAccountColumnIsAddedOnceAfterItsBackup) {
    // A v2 file lacking account_uid: only the account step runs, so there are no walk breadcrumbs
    // and the single log line is the account step's.
    build_db(db_path(), "v2_without_account.sql");
    db::init_db();
    EXPECT_EQ(user_version(db_path()), 2);
    EXPECT_EQ(columns(db_path()), kCurrentColumns);
    // idx_account is created along with the column.
    EXPECT_EQ(indexes(db_path()), (std::vector<std::string>{"idx_account", "idx_created"}));
    const auto backup = folder() / "transcripts.db.bak.pre-account";
    EXPECT_EQ(columns(backup).size(), 9u);
    EXPECT_EQ(migration_log(), (std::vector<std::string>{"account column added: backup=transcripts.db.bak.pre-account"}));
    EXPECT_TRUE(crumbs.empty());

    // A torn partial copy and an old backup from a failed attempt are replaced.
    build_db(folder() / "again.db", "v2_without_account.sql");
    // Leftovers from a failed earlier attempt, placed beside a second database in the same folder.
    write(folder() / "again.db.bak.pre-account.partial", "torn");
    write(folder() / "again.db.bak.pre-account", "stale");
    // The third argument is SQLiteCpp's busy timeout in milliseconds.
    SQLite::Database conn(folder() / "again.db", SQLite::OPEN_READWRITE, 5000);
    // Called directly with an open connection; the path names the backup written before the column
    // is added.
    db_migrations::ensure_account_schema(conn, folder() / "again.db");
    EXPECT_FALSE(stdfs::exists(folder() / "again.db.bak.pre-account.partial"));
    // The stale copy was replaced by a real nine-column copy of the database.
    EXPECT_EQ(columns(folder() / "again.db.bak.pre-account").size(), 9u);
}

TEST_F(DbMigrationsTest, UnusableFilesSurfaceAsMigrationFailedWithTheirPath) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> make;
    } cases[] = {
        {"not a database", [](const stdfs::path& p) { write(p, std::string(4096, 'x')); }},
        {"corrupt header", [](const stdfs::path& p) {
             // The file starts with SQLite's header string followed by filler bytes, so it is
             // rejected on its header rather than its first bytes.
             write(p, "SQLite format 3" + std::string(1, '\0') + std::string(2000, '\xff'));
         }},
        {"a folder in its place", [](const stdfs::path& p) { stdfs::create_directories(p); }},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty folder so no case sees another's leftovers.
        stdfs::remove_all(folder());
        c.make(db_path());
        // The folder case has no bytes to compare, and the check after the call is skipped for it
        // because it is not a regular file.
        const auto before = stdfs::is_regular_file(db_path()) ? read(db_path()) : "";
        try {
            db::init_db();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const MigrationFailedError& e) {
            EXPECT_EQ(e.db_path, db_path()) << c.name;
            // The error names no backup path for any of these cases.
            EXPECT_EQ(e.backup_path, std::nullopt) << c.name;
            EXPECT_TRUE(std::string(e.what()).starts_with("The database at " + db_path().string())) << e.what();
            // `cause` holds the underlying exception.
            EXPECT_TRUE(e.cause) << c.name;
        }
        if (stdfs::is_regular_file(db_path())) {
            EXPECT_EQ(read(db_path()), before) << c.name;
        }
    }
}

TEST_F(DbMigrationsTest, FailedStepRollsBackAndKeepsItsBackup) {
    // Unstamped current tables: step 1 has no statements, step 2 finds no
    // `model` column to drop.
    build_db(db_path(), "v0_unstamped.sql");
    try {
        db::init_db();
        FAIL() << "no error";
    } catch (const MigrationFailedError& e) {
        // The unstamped file is walked as version 0, so its backup is stamped v0.
        const auto backup = folder() / "transcripts.db.bak.v0-20250302T081500Z";
        EXPECT_EQ(e.backup_path, backup);
        EXPECT_EQ(e.db_path, db_path());
        const std::string message = e.what();
        EXPECT_TRUE(message.starts_with("Migration to schema v2 failed: ")) << message;
        // The backup path comes last in the message, after a blank line.
        EXPECT_TRUE(message.ends_with("\n\nA backup of the pre-migration database was saved to:\n" + backup.string()))
            << message;
        EXPECT_TRUE(stdfs::exists(backup));
    }
    // Left at 1: step 1 held, step 2 rolled back alone, so the file is left partly walked.
    EXPECT_EQ(user_version(db_path()), 1);
    EXPECT_EQ(crumb_messages(), (std::vector<std::string>{"migration attempt", "migration failed"}));
    EXPECT_EQ(crumbs[1].level, "error");
    EXPECT_EQ(crumbs[1].data->at("to_version"), 2);
    // The failed step is logged once.
    EXPECT_EQ(capture->count("migration step to v2 failed"), 1u);

    // The next start walks again from v1 with a new backup, which never replaces the first.
    EXPECT_THROW(db::init_db(), MigrationFailedError);
    EXPECT_TRUE(stdfs::exists(folder() / "transcripts.db.bak.v1-20250302T081500Z"));
    EXPECT_TRUE(stdfs::exists(folder() / "transcripts.db.bak.v0-20250302T081500Z"));
}

TEST_F(DbMigrationsTest, BackupThatCannotBeWrittenStopsTheWalkBeforeAnyChange) {
    // A database name so long that its backup's name exceeds the file-name limit.
    const auto path = folder() / (std::string(235, 'h') + ".db");
    build_db(path, "v1_with_model.sql");
    // A direct connection lets migrate run without init_db's other steps.
    SQLite::Database conn(path, SQLite::OPEN_READWRITE, 5000);
    try {
        db_migrations::migrate(conn, path);
        FAIL() << "no error";
    } catch (const MigrationFailedError& e) {
        // The backup could not be written, so the error names none.
        EXPECT_EQ(e.backup_path, std::nullopt);
        EXPECT_EQ(e.db_path, path);
        const std::string message = e.what();
        EXPECT_TRUE(message.starts_with("Could not write pre-migration backup of " + path.string() + ": ")) << message;
        EXPECT_TRUE(message.ends_with("\n\nRefusing to migrate without a backup. The database is untouched. Free up "
                                      "disk space or check permissions and restart."));
    }
    // The version is still 1: the walk stopped before any statement.
    EXPECT_EQ(conn.execAndGet("PRAGMA user_version").getInt(), 1);
    // The attempt breadcrumb is followed by backup failed, with no success or failure breadcrumb.
    EXPECT_EQ(crumb_messages(), (std::vector<std::string>{"migration attempt", "backup failed"}));
    EXPECT_EQ(capture->count("migration backup failed"), 1u);

    // The account step fails the same way, before any statement.
    try {
        // The same long name makes the .bak.pre-account copy fail.
        db_migrations::ensure_account_schema(conn, path);
        FAIL() << "no error";
    } catch (const MigrationFailedError& e) {
        EXPECT_EQ(e.backup_path, std::nullopt);
        // Unlike migrate's errors, the account step's errors carry no db_path here or in the view
        // case.
        EXPECT_EQ(e.db_path, std::nullopt);
        EXPECT_TRUE(std::string(e.what()).ends_with("\n\nThe database is unchanged.")) << e.what();
    }
    EXPECT_EQ(columns(path).size(), 10u);  // still the v1 columns, no account_uid
    EXPECT_EQ(capture->count("account column step failed"), 1u);
}

TEST_F(DbMigrationsTest, AccountStatementFailureRollsBackAndNamesTheBackup) {
    // `transcripts` is a view: the column test works, adding a column does not.
    const auto path = folder() / "view.db";
    stdfs::create_directories(folder());
    {
        SQLite::Database c(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // A view named transcripts passes the column check, but ALTER TABLE on it fails after the
        // backup is written.
        c.exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, text TEXT); CREATE VIEW transcripts AS SELECT * FROM rows;");
    }
    SQLite::Database conn(path, SQLite::OPEN_READWRITE, 5000);
    try {
        db_migrations::ensure_account_schema(conn, path);
        FAIL() << "no error";
    } catch (const MigrationFailedError& e) {
        const auto backup = folder() / "view.db.bak.pre-account";
        // The backup was written before the failing statement, so the error names it.
        EXPECT_EQ(e.backup_path, backup);
        EXPECT_EQ(e.db_path, std::nullopt);
        EXPECT_TRUE(std::string(e.what()).ends_with("\n\nThe database is unchanged. A backup was saved to:\n" +
                                                    backup.string()))
            << e.what();
    }
    // No meta table exists afterwards, so the account step's statements were rolled back together.
    EXPECT_TRUE(conn.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = 'meta'").getInt() == 0);
    // A single error-level breadcrumb; there is no attempt breadcrumb for the account step.
    ASSERT_EQ(crumb_messages(), (std::vector<std::string>{"account column failed"}));
    EXPECT_EQ(crumbs[0].level, "error");
}

// ---- Backups and pruning ----------------------------------------------------------------

TEST_F(DbMigrationsTest, PruningKeepsThePreWalkCopyOfTheThreeHighestVersions) {
    stdfs::create_directories(folder());
    write(db_path(), "db");
    // base lies 100 days back, so every time set from it is in the past.
    const auto base = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 100);
    struct Copy {
        const char* name;
        int minutes;  // modification time, minutes after `base`
        bool kept;
    } copies[] = {
        {"transcripts.db.bak.v0-20250120T120000Z", 100, false},  // version below the three highest
        {"transcripts.db.bak.v1", 10, false},                    // unstamped loses to stamped
        {"transcripts.db.bak.v1-20250302T081500Z", 500, true},
        {"transcripts.db.bak.v01-20250302T082000Z", 502, false},  // "01" groups with "1"; a later retry
        {"transcripts.db.bak.v2", 600, true},                     // the only copy of its version
        {"transcripts.db.bak.v10-20250405T110000Z", 700, true},   // 10 is above 2; older time wins...
        {"transcripts.db.bak.v10-20250405T100000Z", 715, false},  // ...although this name sorts first
        {"transcripts.db.bak.vX-20250101T000000Z", 1, true},      // not a version: left alone
        {"transcripts.db.bak.v-20250101T000000Z", 1, true},       // empty version: left alone
        {"transcripts.db.bak.pre-account", 1, true},
        {"murvex-broken-20250101T000000Z.db", 1, true},
    };
    for (const auto& c : copies) {
        write(folder() / c.name, c.name);
        // The modification time is set after writing, because the write itself updates it.
        stdfs::last_write_time(folder() / c.name, base + std::chrono::minutes(c.minutes));
    }
    // The table shows the rule: copies group by numeric version ("01" with "1"); in each group a
    // stamped copy beats an unstamped one, then the earliest modification time wins; only the
    // three highest versions keep a copy. With versions 0, 1, 2 and 10 present, version 0 loses
    // its only copy.
    db_migrations::_prune_backups(db_path());
    for (const auto& c : copies) EXPECT_EQ(stdfs::exists(folder() / c.name), c.kept) << c.name;
    // A lower first rank is preferred: 0 for the stamped copy and 1 for the unstamped one.
    EXPECT_EQ(db_migrations::_pre_walk_rank(folder() / "transcripts.db.bak.v2").first, 1);
    EXPECT_EQ(db_migrations::_pre_walk_rank(folder() / "transcripts.db.bak.v1-20250302T081500Z").first, 0);
}

TEST_F(DbMigrationsTest, PruningGoesOnPastACopyItCannotDelete) {
    stdfs::create_directories(folder());
    write(db_path(), "db");
    // With the oldest time (set below), this is the copy of version 5 that pruning keeps.
    write(folder() / "transcripts.db.bak.v5-20250101T000000Z", "keep");
    // A non-empty folder under a copy's name cannot be removed as a file.
    write(folder() / "transcripts.db.bak.v5-20250102T000000Z" / "inside", "x");
    write(folder() / "transcripts.db.bak.v5-20250103T000000Z", "stale");
    // The other two copies carry the current time, so this one is the earliest of version 5.
    stdfs::last_write_time(folder() / "transcripts.db.bak.v5-20250101T000000Z", stdfs::file_time_type::clock::now() - 1h);
    // Deleting the folder copy fails, yet pruning goes on and still removes the third copy.
    db_migrations::_prune_backups(db_path());
    EXPECT_TRUE(stdfs::exists(folder() / "transcripts.db.bak.v5-20250101T000000Z"));
    EXPECT_TRUE(stdfs::exists(folder() / "transcripts.db.bak.v5-20250102T000000Z"));
    EXPECT_FALSE(stdfs::exists(folder() / "transcripts.db.bak.v5-20250103T000000Z"));
    // An empty folder prunes nothing and does not fail.
    db_migrations::_prune_backups(library.root() / "nowhere" / "transcripts.db");
}

TEST_F(DbMigrationsTest, BackupCopiesBytesModeAndTimesAndNeverReplacesACopy) {
    stdfs::create_directories(folder());
    write(db_path(), "database bytes");
    // Owner read and write only, so the test can check that the copy's mode matches.
    stdfs::permissions(db_path(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    const auto mtime = stdfs::file_time_type::clock::now() - 48h;
    stdfs::last_write_time(db_path(), mtime);
    auto first = db_migrations::_backup(db_path(), 1);
    // Same version and same clock second: the second copy gets a -2 suffix instead of overwriting
    // the first.
    auto second = db_migrations::_backup(db_path(), 1);  // same second
    EXPECT_EQ(first.filename(), "transcripts.db.bak.v1-20250302T081500Z");
    EXPECT_EQ(second.filename(), "transcripts.db.bak.v1-20250302T081500Z-2");
    EXPECT_EQ(read(first), "database bytes");
    // The copy keeps the source's modification time, not the time it was made.
    EXPECT_EQ(stdfs::last_write_time(first), mtime);
    EXPECT_EQ(stdfs::status(first).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// ---- Quarantine and diagnostics ----------------------------------------------------------

TEST_F(DbMigrationsTest, QuarantineMovesTheFileWithItsJournalAndNeverReplacesAnEarlierOne) {
    stdfs::create_directories(folder());
    write(db_path(), "broken one");
    // The rollback journal beside the database is moved along with it.
    write(stdfs::path(db_path().string() + "-journal"), "journal one");
    write(folder() / "transcripts.db.bak.v1-20250101T000000Z", "backup");
    auto first = db_migrations::quarantine_db(db_path());
    // The quarantine name is built from the clock stamp and keeps the .db extension.
    EXPECT_EQ(first, folder() / "murvex-broken-20250302T081500Z.db");
    EXPECT_EQ(read(first), "broken one");
    EXPECT_EQ(read(first.string() + "-journal"), "journal one");
    EXPECT_FALSE(stdfs::exists(db_path()));
    EXPECT_FALSE(stdfs::exists(db_path().string() + "-journal"));
    // Backups in the folder are left where they are.
    EXPECT_EQ(read(folder() / "transcripts.db.bak.v1-20250101T000000Z"), "backup");
    EXPECT_EQ(capture->messages("murvex.db_migrations"),
              (std::vector<std::string>{"quarantined broken DB: " + db_path().string() + " -> " + first.string()}));
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].level, "warning");
    // The breadcrumb carries only the new file name, not the full path.
    EXPECT_EQ(crumbs[0].data, (nlohmann::json{{"quarantined_to", "murvex-broken-20250302T081500Z.db"}}));

    write(db_path(), "broken two");
    auto second = db_migrations::quarantine_db(db_path());
    // A second quarantine in the same second puts -2 before the extension, leaving the first file
    // intact.
    EXPECT_EQ(second, folder() / "murvex-broken-20250302T081500Z-2.db");
    EXPECT_EQ(read(first), "broken one");
    EXPECT_EQ(read(second), "broken two");

    // Nothing there: the file system's error, no log line, no breadcrumb.
    capture->records.clear();
    crumbs.clear();
    // With no file, the file system error propagates before anything is logged or reported.
    EXPECT_THROW(db_migrations::quarantine_db(db_path()), stdfs::filesystem_error);
    EXPECT_TRUE(capture->records.empty());
    EXPECT_TRUE(crumbs.empty());
}

TEST_F(DbMigrationsTest, DiskStatsAndBreadcrumbForwarding) {
    // A missing file in an existing folder: the size is -1, but free space is still measured.
    auto [size, free] = db_migrations::_disk_stats(library.root() / "missing.db");
    EXPECT_EQ(size, -1);
    EXPECT_GT(free, 0);
    // When the folder itself is missing, both values are -1.
    auto [none_size, none_free] = db_migrations::_disk_stats(library.root() / "no" / "folder" / "x.db");
    EXPECT_EQ(none_size, -1);
    EXPECT_EQ(none_free, -1);

    // Defaults: level info and no data.
    db_migrations::_breadcrumb("plain");
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].level, "info");
    EXPECT_EQ(crumbs[0].data, std::nullopt);

    db_migrations::set_breadcrumb_sink_for_testing(
        [](const std::string&, const std::string&, const std::string&, const std::optional<nlohmann::json>&) {
            throw std::runtime_error("reporter down");
        });
    // _breadcrumb catches the sink's exception and logs it once instead of passing it on.
    EXPECT_NO_THROW(db_migrations::_breadcrumb("lost", "error"));
    EXPECT_EQ(capture->count("telemetry breadcrumb failed"), 1u);
    // The real reporter (off in tests) is a silent no-op.
    db_migrations::set_breadcrumb_sink_for_testing(nullptr);
    EXPECT_NO_THROW(db_migrations::_breadcrumb("silent"));
    EXPECT_EQ(capture->count("telemetry breadcrumb failed"), 1u);
}

// ---- Two processes starting at once ---------------------------------------------------------

TEST_F(DbMigrationsTest, ProcessesRacingTheStartUpAllSucceed) {
    struct Case {
        const char* fixture;  // null: no file yet
    } cases[] = {{nullptr}, {"v1_with_model.sql"}, {"v2_without_account.sql"}};
    for (const auto& c : cases) {
        stdfs::remove_all(folder());
        stdfs::create_directories(folder());
        if (c.fixture) build_db(db_path(), c.fixture);

        std::vector<platform::process::Child> children;
        std::vector<int> go;
        for (int i = 0; i < 3; ++i) {
            platform::process::SpawnOptions options;
            // Each child re-runs this test binary; the init_db_child initializer takes over before
            // gtest starts.
            options.argv = {platform::process::self_executable()};
            auto env_map = platform::process::current_environment();
            env_map["MURVEX_INIT_DB_CHILD"] = "1";
            if (i == 2) env_map["MURVEX_DEV"] = "1";  // the other flavour shares the file
            options.env = env_map;
            // A piped stdin gives the parent a descriptor on which to release each child.
            options.stdin_mode = platform::process::Stream::Pipe;
            auto child = platform::process::spawn(options);
            ASSERT_TRUE(child);
            go.push_back(child->stdin_fd());
            children.push_back(std::move(*child));
        }
        // The go bytes are written only after all three children exist, so their starts overlap.
        for (int fd : go) ASSERT_EQ(::write(fd, "g", 1), 1);
        // Each child must exit 0 within 30 seconds; the message names the case.
        for (auto& child : children) EXPECT_EQ(child.wait_for(30s), 0) << (c.fixture ? c.fixture : "missing");

        EXPECT_EQ(user_version(db_path()), 2);
        EXPECT_EQ(columns(db_path()), kCurrentColumns);
        SQLite::Database conn(db_path(), SQLite::OPEN_READONLY);
        // Whichever child won, the file is at v2 with the current columns and passes SQLite's
        // integrity check.
        EXPECT_EQ(conn.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
}
