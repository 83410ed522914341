// The history database's schema and its version walk, the stamped backups
// taken before a walk and their pruning, the account column step, the
// quarantine of a database that cannot be used, and the diagnostics around
// them. Logs on "murvex.db_migrations".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace SQLite {
class Database;
}

namespace murvex::data::db_migrations {

using Path = std::filesystem::path;

inline constexpr int SCHEMA_VERSION = 2;
inline constexpr int BACKUPS_TO_KEEP = 3;

// Creates the whole schema of SCHEMA_VERSION; every statement creates only what is missing.
extern const std::string_view CURRENT_SCHEMA_SQL;  // constant-initialised
// The three objects older files may lack, run one by one inside a transaction.
extern const std::array<std::string_view, 3> ACCOUNT_DDL;
// (target version, statement): the single statements, in order, that take a
// file to that version from the one below. Constant-initialised, so usable
// from any static initialiser.
inline constexpr std::array<std::pair<int, std::string_view>, 1> MIGRATIONS = {{
    {2, "ALTER TABLE transcripts DROP COLUMN model"},
}};

// The file was written by a newer build.
class SchemaDowngradeError : public std::runtime_error {
public:
    explicit SchemaDowngradeError(const std::string& message, std::optional<Path> db_path = std::nullopt)
        : std::runtime_error(message), db_path(std::move(db_path)) {}
    std::optional<Path> db_path;
};

// The file cannot be created, opened or brought to the current schema. With
// `db_path` set, the fatal database alert may offer to reset the database.
class MigrationFailedError : public std::runtime_error {
public:
    explicit MigrationFailedError(const std::string& message, std::optional<Path> backup_path = std::nullopt,
                                  std::optional<Path> db_path = std::nullopt, std::exception_ptr cause = nullptr)
        : std::runtime_error(message),
          backup_path(std::move(backup_path)),
          db_path(std::move(db_path)),
          cause(std::move(cause)) {}
    std::optional<Path> backup_path;
    std::optional<Path> db_path;
    std::exception_ptr cause;
};

// Brings an existing file up to SCHEMA_VERSION. `conn` is open on `db_path`
// with no transaction in progress; the caller keeps it.
void migrate(SQLite::Database& conn, const Path& db_path);

// Adds the account column, its index and the meta table once, after a full
// backup taken under the write lock.
void ensure_account_schema(SQLite::Database& conn, const Path& db_path);
bool _has_account_column(SQLite::Database& conn);
Path _backup_pre_account(const Path& db_path);

// A stamped byte copy "<name>.bak.v<N>-<stamp>" beside the file; never
// replaces an existing file. Throws std::system_error on failure.
Path _backup(const Path& db_path, int from_version);
// Keeps the earliest copy of each of the BACKUPS_TO_KEEP highest source versions.
void _prune_backups(const Path& db_path) noexcept;
// (0 stamped / 1 unstamped, modification time in seconds); smallest wins.
std::pair<int, double> _pre_walk_rank(const Path& path);

// Moves the database (and its journal files) aside as
// "murvex-broken-<stamp>.db" and returns the new path. Throws
// std::filesystem::filesystem_error when the move fails.
Path quarantine_db(const Path& db_path);
// (file size, free bytes of its volume), -1 for a figure that cannot be read.
std::pair<std::int64_t, std::int64_t> _disk_stats(const Path& db_path) noexcept;
// One breadcrumb in the category "migration"; never throws.
void _breadcrumb(const std::string& message, const std::string& level = "info",
                 const std::optional<nlohmann::json>& data = std::nullopt) noexcept;

// The UTC stamp of backups and quarantined files, "%Y%m%dT%H%M%SZ".
std::string utc_stamp();

// Tests script the clock of the stamps and the breadcrumb receiver.
void set_clock_for_testing(std::function<std::chrono::system_clock::time_point()> clock);
using BreadcrumbSink = std::function<void(const std::string& category, const std::string& message,
                                          const std::string& level, const std::optional<nlohmann::json>& data)>;
void set_breadcrumb_sink_for_testing(BreadcrumbSink sink);

}  // namespace murvex::data::db_migrations
