#include "data/db_migrations.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include "data/telemetry.hpp"
#include "platform/log.hpp"

namespace murvex::data::db_migrations {
namespace stdfs = std::filesystem;

// Every statement uses IF NOT EXISTS, so running the script on a file that already has these
// objects changes nothing; a file created from it already has account_uid, so
// ensure_account_schema returns at its first check.
const std::string_view CURRENT_SCHEMA_SQL =
    "CREATE TABLE IF NOT EXISTS transcripts (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    created_at TEXT NOT NULL,\n"
    "    duration_sec REAL NOT NULL,\n"
    "    text TEXT NOT NULL,\n"
    "    word_count INTEGER NOT NULL DEFAULT 0,\n"
    "    app_name TEXT,\n"
    "    app_bundle_id TEXT,\n"
    "    audio_path TEXT,\n"
    "    error_message TEXT,\n"
    "    account_uid TEXT\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_created ON transcripts(created_at);\n"
    "CREATE INDEX IF NOT EXISTS idx_account ON transcripts(account_uid);\n"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);\n";

// Run in this order inside one transaction by ensure_account_schema; the ALTER has no IF NOT
// EXISTS and fails on a file that already has the column, which is why the column is checked again
// under the write lock first.
const std::array<std::string_view, 3> ACCOUNT_DDL = {
    "ALTER TABLE transcripts ADD COLUMN account_uid TEXT",
    "CREATE INDEX IF NOT EXISTS idx_account ON transcripts(account_uid)",
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT)",
};


namespace {

// Allocated once and never freed, so the logger still exists while other static objects are being
// destroyed.
const platform::log::Logger& logger() {
    static const auto* log = new platform::log::Logger(platform::log::get_logger("murvex.db_migrations"));
    return *log;
}

// State shared by every thread; mu guards both members, and an empty function means the default
// (system clock, telemetry) is used.
struct Hooks {
    std::mutex mu;
    std::function<std::chrono::system_clock::time_point()> clock;
    BreadcrumbSink sink;
};

Hooks& hooks() {
    static auto* h = new Hooks;
    return *h;
}

// filesystem_error derives from std::system_error, so the catch blocks in migrate and
// ensure_account_schema turn these errors into MigrationFailedError.
[[noreturn]] void throw_fs_error(const std::string& what, const Path& path, int err) {
    throw stdfs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

// Autocommit is off only while a transaction is open; tryExec reports errors without throwing, so
// this can run inside catch blocks.
void rollback_if_open(SQLite::Database& conn) noexcept {
    if (!sqlite3_get_autocommit(conn.getHandle())) conn.tryExec("ROLLBACK");
}

int user_version(SQLite::Database& conn) { return conn.execAndGet("PRAGMA user_version").getInt(); }


std::string error_text(std::exception_ptr error) { return platform::log::describe_exception(error).second; }

// "<name>.bak.v1-<stamp>", then "<name>.bak.v1-<stamp>-2", ...: a second
// attempt within one second never overwrites the first.
int open_exclusive(const Path& base, Path& chosen, mode_t mode) {
    // O_EXCL makes the open fail with EEXIST when the name is taken, so the loop moves on to the
    // next suffix; any other failure returns -1 with errno left for the caller.
    for (int n = 1;; ++n) {
        chosen = base;
        if (n > 1) chosen += "-" + std::to_string(n);
        int fd = ::open(chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
}

// A rename that never replaces an existing file.
bool rename_no_replace(const Path& from, const Path& to, int& err) {
    // EEXIST means the target exists and is returned as is; EINVAL or ENOSYS mean the flag or call
    // is unsupported. link also fails with EEXIST on an existing target, so the fallback keeps the
    // no-replace rule.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    err = errno;
    if (err != EINVAL && err != ENOSYS) return false;
    // File systems without RENAME_NOREPLACE: link, then unlink the old name.
    if (::link(from.c_str(), to.c_str()) != 0) {
        err = errno;
        return false;
    }
    ::unlink(from.c_str());
    return true;
}

// Version text of a backup name: digits without leading zeros, so "01" and "1" group.
std::optional<std::string> backup_version(const std::string& name, const std::string& prefix) {
    // Example with prefix "murvex.db.bak.v": "murvex.db.bak.v007-<stamp>" gives "7",
    // "murvex.db.bak.v3" gives "3", "murvex.db.bak.v000" gives "0". "murvex.db.bak.pre-account"
    // fails the prefix test, so that copy is never grouped or pruned.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string rest = name.substr(prefix.size());
    std::string version = rest.substr(0, rest.find('-'));
    if (version.empty() || !std::all_of(version.begin(), version.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto first = version.find_first_not_of('0');
    return first == std::string::npos ? std::string("0") : version.substr(first);
}

// Orders digit strings numerically without parsing them: the shorter string is smaller, so "9" <
// "10"; equal lengths compare as text. This holds only because backup_version strips leading
// zeros.
bool version_less(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

// ---- Diagnostics ----------------------------------------------------------------

std::string utc_stamp() {
    // The clock is read under the lock, the formatting happens outside it. The stamp has
    // one-second resolution, so two calls in one second give the same text; open_exclusive and
    // quarantine_db add suffixes for that case.
    std::chrono::system_clock::time_point now;
    {
        auto& h = hooks();
        std::lock_guard lock(h.mu);
        now = h.clock ? h.clock() : std::chrono::system_clock::now();
    }
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// Passing an empty function restores the system clock.
void set_clock_for_testing(std::function<std::chrono::system_clock::time_point()> clock) {
    auto& h = hooks();
    std::lock_guard lock(h.mu);
    h.clock = std::move(clock);
}

// Passing an empty sink restores telemetry::breadcrumb.
void set_breadcrumb_sink_for_testing(BreadcrumbSink sink) {
    auto& h = hooks();
    std::lock_guard lock(h.mu);
    h.sink = std::move(sink);
}

void _breadcrumb(const std::string& message, const std::string& level,
                 const std::optional<nlohmann::json>& data) noexcept {
    // The sink is copied under the lock and called after it is released, so a sink that sets a
    // hook itself cannot deadlock on the non-recursive mutex. Any failure is logged and swallowed,
    // and a failing log call is swallowed too, to honour noexcept.
    try {
        BreadcrumbSink sink;
        {
            auto& h = hooks();
            std::lock_guard lock(h.mu);
            sink = h.sink;
        }
        if (sink) sink("migration", message, level, data);
        else telemetry::breadcrumb("migration", message, level, data);
    } catch (...) {
        try {
            logger().exception("telemetry breadcrumb failed");
        } catch (...) {
        }
    }
}

// Each value stays -1 when its call fails. Free space is what an unprivileged user may use
// (f_bavail blocks of f_frsize bytes); a bare file name is measured in ".".
std::pair<std::int64_t, std::int64_t> _disk_stats(const Path& db_path) noexcept {
    std::int64_t size = -1, free = -1;
    struct stat st {};
    if (::stat(db_path.c_str(), &st) == 0) size = static_cast<std::int64_t>(st.st_size);
    struct statvfs vfs {};
    Path folder = db_path.has_parent_path() ? db_path.parent_path() : Path(".");
    if (::statvfs(folder.c_str(), &vfs) == 0)
        free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
    return {size, free};
}

// ---- Quarantine -------------------------------------------------------------------

Path quarantine_db(const Path& db_path) {
    // Tries murvex-broken-<stamp>.db, then -2, -3, ... beside the file; any error other than an
    // existing target throws and leaves the database where it was.
    const std::string stamp = utc_stamp();
    const Path folder = db_path.parent_path();
    Path target;
    for (int n = 1;; ++n) {
        target = folder / ("murvex-broken-" + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".db");
        int err = 0;
        if (rename_no_replace(db_path, target, err)) break;
        if (err != EEXIST) throw_fs_error("quarantine_db", db_path, err);
    }
    // A journal left under the old name would be replayed into the next,
    // empty database; it belongs with the file it was written for.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        // The main file has already moved, so a side file that cannot follow is logged and not
        // thrown.
        Path side = db_path;
        side += suffix;
        if (!stdfs::exists(side)) continue;
        Path side_target = target;
        side_target += suffix;
        int err = 0;
        if (!rename_no_replace(side, side_target, err))
            logger().error("could not move {} aside: {}", side.string(),
                           std::error_code(err, std::generic_category()).message());
    }
    logger().warning("quarantined broken DB: {} -> {}", db_path.string(), target.string());
    // Only the new file name goes to telemetry, not the folder path.
    _breadcrumb("db quarantined", "warning", nlohmann::json{{"quarantined_to", target.filename().string()}});
    return target;
}

// ---- Backups ------------------------------------------------------------------------

namespace {

// Copies the database's bytes into `dst`. With `conn`, the bytes are read
// through that connection's own file handle: opening and closing a second
// descriptor on the file would drop every POSIX lock this process holds on
// it, and with them the read lock that keeps the copy consistent.
void copy_bytes(const Path& db_path, sqlite3* conn, int dst, const Path& target) {
    // A 64 KiB stack buffer; write_all repeats after EINTR and after short writes until every byte
    // is out.
    char buf[1 << 16];
    auto write_all = [&](const char* data, std::size_t size) {
        for (std::size_t done = 0; done < size;) {
            ssize_t w = ::write(dst, data + done, size - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) throw_fs_error("backup: write", target, errno);
            done += static_cast<std::size_t>(w);
        }
    };
    // A null pMethods means SQLite has no open file behind the handle, so the copy falls back to
    // its own descriptor. The size comes from the same handle, and any failed read or size call
    // throws as EIO.
    sqlite3_file* file = nullptr;
    if (conn && sqlite3_file_control(conn, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
        file->pMethods) {
        sqlite3_int64 size = 0;
        if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) throw_fs_error("backup: size", db_path, EIO);
        for (sqlite3_int64 offset = 0; offset < size;) {
            int chunk = static_cast<int>(std::min<sqlite3_int64>(sizeof buf, size - offset));
            if (file->pMethods->xRead(file, buf, chunk, offset) != SQLITE_OK) throw_fs_error("backup: read", db_path, EIO);
            write_all(buf, static_cast<std::size_t>(chunk));
            offset += chunk;
        }
        return;
    }
    // Path used when no connection is given, as by _backup; the source descriptor is closed on
    // every exit, including a failed write.
    int src = ::open(db_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) throw_fs_error("backup: open", db_path, errno);
    while (true) {
        ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(src);
            throw_fs_error("backup: read", db_path, err);
        }
        if (n == 0) break;
        try {
            write_all(buf, static_cast<std::size_t>(n));
        } catch (...) {
            ::close(src);
            throw;
        }
    }
    ::close(src);
}

Path backup_through(const Path& db_path, int from_version, sqlite3* conn) {
    // Example: "murvex.db" at version 3 gives base "murvex.db.bak.v3-<stamp>". The mode passed to
    // open is narrowed by the umask, so fchmod sets the source's permission bits again afterwards.
    const Path base = db_path.parent_path() /
                      (db_path.filename().string() + ".bak.v" + std::to_string(from_version) + "-" + utc_stamp());
    struct stat st {};
    if (::stat(db_path.c_str(), &st) != 0) throw_fs_error("backup: stat", db_path, errno);
    Path target;
    int dst = open_exclusive(base, target, st.st_mode & 07777);
    if (dst < 0) throw_fs_error("backup: create", base, errno);
    try {
        copy_bytes(db_path, conn, dst, target);
        if (::fchmod(dst, st.st_mode & 07777) != 0) throw_fs_error("backup: chmod", target, errno);
        // The copy keeps the source's access and modification times; _pre_walk_rank later ranks
        // copies by that modification time.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(dst, times) != 0) throw_fs_error("backup: times", target, errno);
        if (::fsync(dst) != 0) throw_fs_error("backup: sync", target, errno);
    } catch (...) {
        ::close(dst);
        throw;
    }
    // close is checked because it can report write errors that were held back until then.
    if (::close(dst) != 0) throw_fs_error("backup: close", target, errno);
    return target;
}

}  // namespace

// Copies through a descriptor of its own.
Path _backup(const Path& db_path, int from_version) { return backup_through(db_path, from_version, nullptr); }

// Names with a '-' after ".bak.v" (6 characters) are stamped copies and rank 0, others rank 1; the
// second key is mtime. Example: "db.bak.v3" gives (1, t) and "db.bak.v3-<stamp>" gives (0, t), so
// a stamped copy beats an unstamped one, and among stamped copies the oldest time wins. Throws
// when stat fails.
std::pair<int, double> _pre_walk_rank(const Path& path) {
    const std::string name = path.filename().string();
    auto at = name.find(".bak.v");
    bool stamped = at != std::string::npos && name.find('-', at + 6) != std::string::npos;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_fs_error("stat", path, errno);
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return {stamped ? 0 : 1, mtime};
}

void _prune_backups(const Path& db_path) noexcept {
    // The walk is committed by now: nothing here may fail the start-up.
    try {
        const std::string prefix = db_path.filename().string() + ".bak.v";
        // Groups all copies of one version together, with the map ordered from the oldest version
        // to the newest.
        std::map<std::string, std::vector<Path>, decltype(&version_less)> groups(&version_less);
        for (const auto& entry : stdfs::directory_iterator(db_path.parent_path())) {
            auto version = backup_version(entry.path().filename().string(), prefix);
            if (version) groups[*version].push_back(entry.path());
        }
        std::size_t index = 0;
        // Example: with versions 1 to 4 present and a limit of 2, first_kept is 2, so every copy
        // of versions 1 and 2 is removed and one copy each of 3 and 4 stays.
        const std::size_t first_kept = groups.size() > BACKUPS_TO_KEEP ? groups.size() - BACKUPS_TO_KEEP : 0;
        for (auto& [version, copies] : groups) {
            std::vector<Path> stale;
            if (index++ < first_kept) {
                stale = copies;
            } else {
                // A copy whose time cannot be read (it vanished as the other
                // flavour pruned) is neither ranked nor deleted.
                std::vector<std::pair<std::pair<int, double>, Path>> ranked;
                for (const auto& copy : copies) {
                    try {
                        ranked.emplace_back(_pre_walk_rank(copy), copy);
                    } catch (const std::exception&) {
                    }
                }
                // Equal ranks: the copy met first in the listing wins.
                auto best = std::min_element(ranked.begin(), ranked.end(),
                                             [](const auto& a, const auto& b) { return a.first < b.first; });
                for (auto it = ranked.begin(); it != ranked.end(); ++it)
                    if (it != best) stale.push_back(it->second);
            }
            for (const auto& path : stale) {
                std::error_code ec;
                // Removal errors are ignored one file at a time, so one stuck file does not stop
                // the rest.
                stdfs::remove(path, ec);
            }
        }
    } catch (...) {
        logger().exception("backup pruning stopped");
    }
}

// ---- Version walk ---------------------------------------------------------------------

void migrate(SQLite::Database& conn, const Path& db_path) {
    const int current = user_version(conn);
    // An up-to-date file returns here with no backup, no log line and no pruning.
    if (current == SCHEMA_VERSION) return;
    if (current > SCHEMA_VERSION)
        throw SchemaDowngradeError("Database is at schema v" + std::to_string(current) +
                                       ", but this build only understands up to v" + std::to_string(SCHEMA_VERSION) +
                                       ". Refusing to start to avoid data loss.",
                                   db_path);

    // A value of -1 for either statistic means it could not be read.
    auto [file_size, free_disk] = _disk_stats(db_path);
    logger().info("migration attempt: from_v={} to_v={} file_size={} free_disk={}", current, SCHEMA_VERSION,
                  file_size, free_disk);
    _breadcrumb("migration attempt", "info",
                nlohmann::json{{"from_version", current},
                               {"to_version", SCHEMA_VERSION},
                               {"file_size", file_size},
                               {"free_disk", free_disk}});

    Path backup;
    try {
        // A read transaction keeps the other flavour from committing while
        // the bytes are copied, so the copy is never torn.
        conn.exec("BEGIN");
        // BEGIN alone takes no lock; this read makes SQLite take the shared lock, which then stays
        // held until COMMIT.
        conn.execAndGet("SELECT count(*) FROM sqlite_master");
        backup = backup_through(db_path, current, conn.getHandle());
        conn.exec("COMMIT");
    } catch (const std::exception& e) {
        rollback_if_open(conn);
        // Only file-system and SQLite errors become MigrationFailedError; anything else leaves
        // unchanged after the rollback.
        if (!dynamic_cast<const std::system_error*>(&e) && !dynamic_cast<const SQLite::Exception*>(&e)) throw;
        auto error = std::current_exception();
        logger().exception("migration backup failed");
        _breadcrumb("backup failed", "error", nlohmann::json{{"error", error_text(error)}});
        throw MigrationFailedError("Could not write pre-migration backup of " + db_path.string() + ": " +
                                       error_text(error) +
                                       "\n\nRefusing to migrate without a backup. The database is untouched. "
                                       "Free up disk space or check permissions and restart.",
                                   std::nullopt, db_path, error);
    }

    // Example: from v1 with SCHEMA_VERSION 3, steps 2 and 3 run in two transactions. A failure
    // leaves earlier steps committed, and the error carries the backup path.
    for (int v = current + 1; v <= SCHEMA_VERSION; ++v) {
        try {
            // The write lock first, then the version again: when the other
            // flavour walked this step meanwhile, there is nothing left to do.
            conn.exec("BEGIN IMMEDIATE");
            if (user_version(conn) < v) {
                // The whole list is scanned for each step, so several statements for one version
                // run in list order.
                for (const auto& [target, statement] : MIGRATIONS)
                    if (target == v) conn.exec(std::string(statement));
                // Set inside the same transaction as the step's statements, so the step and its
                // version number commit together.
                conn.exec("PRAGMA user_version = " + std::to_string(v));
            }
            conn.exec("COMMIT");
        } catch (...) {
            auto error = std::current_exception();
            rollback_if_open(conn);
            logger().log_exc(platform::log::Level::ERROR, error, "migration step to v{} failed", v);
            _breadcrumb("migration failed", "error", nlohmann::json{{"to_version", v}, {"error", error_text(error)}});
            throw MigrationFailedError("Migration to schema v" + std::to_string(v) + " failed: " + error_text(error) +
                                           "\n\nA backup of the pre-migration database was saved to:\n" +
                                           backup.string(),
                                       backup, db_path, error);
        }
    }

    logger().info("migration success: at v{}", SCHEMA_VERSION);
    _breadcrumb("migration success", "info", nlohmann::json{{"to_version", SCHEMA_VERSION}});
    // Runs only after every step committed.
    _prune_backups(db_path);
}

// ---- Account column ---------------------------------------------------------------------

bool _has_account_column(SQLite::Database& conn) {
    // Column 1 of each table_info row is the column name.
    SQLite::Statement info(conn, "PRAGMA table_info(transcripts)");
    while (info.executeStep())
        if (info.getColumn(1).getString() == "account_uid") return true;
    return false;
}

Path _backup_pre_account(const Path& db_path) {
    // A fixed name without stamp: each run replaces the previous pre-account copy, and
    // backup_version never groups it.
    const Path backup = db_path.parent_path() / (db_path.filename().string() + ".bak.pre-account");
    Path partial = backup;
    partial += ".partial";
    {
        // Created, or a torn copy of a crashed attempt truncated and reused.
        int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw_fs_error("backup: create", partial, errno);
        ::close(fd);
        std::error_code ec;
        Path stale_journal = partial;
        stale_journal += "-journal";
        // A leftover journal beside the partial file would be replayed into the new destination
        // when it opens, so it is deleted first.
        stdfs::remove(stale_journal, ec);
    }
    {
        // The copy runs on a second connection: the lock holder itself
        // cannot drive an online backup of its own file to the end.
        SQLite::Database source(db_path, SQLite::OPEN_READWRITE, 5000);
        // Both connections wait up to 5 s for locks, the same as BUSY_TIMEOUT_MS.
        SQLite::Database destination(partial, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
        SQLite::Backup copy(destination, source);
        // -1 copies every page in a single step; leaving the block closes both connections before
        // the rename.
        copy.executeStep(-1);
    }
    // rename replaces an existing ".bak.pre-account" file.
    if (::rename(partial.c_str(), backup.c_str()) != 0) throw_fs_error("backup: rename", partial, errno);
    return backup;
}

void ensure_account_schema(SQLite::Database& conn, const Path& db_path) {
    std::optional<Path> backup;
    try {
        // The first check runs without a lock so the usual case costs no transaction; the second,
        // under the write lock, covers another connection adding the column in between.
        if (_has_account_column(conn)) return;
        conn.exec("BEGIN IMMEDIATE");
        try {
            if (_has_account_column(conn)) {
                conn.exec("COMMIT");
                return;
            }
            // Taken inside the write transaction, so no writer can change the file between the
            // copy and the DDL.
            backup = _backup_pre_account(db_path);
            for (auto statement : ACCOUNT_DDL) conn.exec(std::string(statement));
            conn.exec("COMMIT");
        } catch (...) {
            rollback_if_open(conn);
            throw;
        }
    } catch (const std::exception& e) {
        // As in migrate, only file-system and SQLite errors are rewrapped; backup is set only when
        // the copy completed, and the message names it only then.
        if (!dynamic_cast<const std::system_error*>(&e) && !dynamic_cast<const SQLite::Exception*>(&e)) throw;
        auto error = std::current_exception();
        logger().exception("account column step failed");
        _breadcrumb("account column failed", "error", nlohmann::json{{"error", error_text(error)}});
        std::string message = "Could not add the account column to " + db_path.string() + ": " + error_text(error) +
                              "\n\nThe database is unchanged.";
        if (backup) message += " A backup was saved to:\n" + backup->string();
        throw MigrationFailedError(message, backup, std::nullopt, error);
    }
    // Reached only after the DDL commit, which always follows a completed backup, so backup holds
    // a value here.
    logger().info("account column added: backup={}", backup->filename().string());
}

}  // namespace murvex::data::db_migrations
