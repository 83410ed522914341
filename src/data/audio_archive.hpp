// The audio archive: one folder per month under AUDIO_DIR, one file per
// dictation named by its local start time, referenced by the `audio_path` of
// its transcript row. The retention sweep prunes it by count and age; the
// totals and Clear-all serve the Settings card.
//
// The `audio_path` column is the only record of what is kept. The database is
// shared by both flavours and its paths are not trusted: a file is deleted
// only when it is a regular file inside an archive folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvex::data::audio_archive {

using Path = std::filesystem::path;
using Clock = std::chrono::system_clock;

// An unreferenced file younger than this may belong to a recording whose row
// is not saved yet.
inline constexpr int ORPHAN_GRACE_SEC = 300;

// ---- Layout ---------------------------------------------------------------------

// The month folder and file stem ("<AUDIO_DIR>/%Y-%m/%Y%m%d-%H%M%S") for a
// recording started at `when`, in local time; creates the month folder.
// When that stem is taken (a file of any extension, or a stem handed out
// earlier in this process) it gets "-2", "-3", ... so two recordings in the
// same second never share a file. Throws std::filesystem::filesystem_error
// when the folder cannot be made.
Path new_stem(Clock::time_point when = Clock::now());

// Marks a recording as in use by this process, such as an upload reading it;
// the sweep never deletes it while any mark is held.
class InUse {
public:
    explicit InUse(const Path& path);
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    std::string key_;
};
bool in_use(const Path& path);

// ---- Retention sweep ------------------------------------------------------------

struct SweepResult {
    std::int64_t kept = 0;      // rows whose file exists and stays
    std::int64_t stale = 0;     // rows whose file had gone; reference cleared
    std::int64_t by_count = 0;  // files deleted by the count cap; reference cleared
    std::int64_t by_age = 0;    // files deleted by the age limit; reference cleared
    std::int64_t orphans = 0;   // unreferenced files deleted
    bool operator==(const SweepResult&) const = default;
};
// "{'kept': 12, 'stale': 0, 'by_count': 1, 'by_age': 2, 'orphans': 0}"
std::string to_string(const SweepResult& result);

// One pass: detaches stale rows, drops audio past the signed-in account's
// count cap or any account's age limit, deletes old unreferenced files and
// removes empty folders. Never deletes a row. Blocks on files and the
// database; database and listing failures reach the caller. `now` is the
// wall-clock time the limits are measured from.
SweepResult sweep(Clock::time_point now);
SweepResult sweep();

// A row's `created_at` ("%Y-%m-%d %H:%M:%S", or "%Y-%m-%d %H:%M" on legacy
// rows) as a local date-time; none when it matches neither.
std::optional<std::chrono::local_seconds> _parse_created_at(std::string_view text);

// Every ".wav", then every ".m4a" (staging files included) exactly one folder
// below AUDIO_DIR, regular files only; empty when the root is missing.
std::vector<Path> _all_files();

// ---- Totals and Clear-all -------------------------------------------------------

// (file count, total bytes) of the existing files that `uid`'s rows reference;
// (0, 0) without touching anything when `uid` is none or empty.
std::pair<std::int64_t, std::int64_t> total_size_and_count(const std::optional<std::string>& uid);

struct ClearResult {
    std::int64_t files = 0;  // files deleted
    std::int64_t rows = 0;   // rows whose reference was cleared
    bool operator==(const ClearResult&) const = default;
};

// Deletes the files of `uid`'s rows and clears their references; the rows
// stay. Does nothing unless `uid` is still the account in scope.
ClearResult clear_all(const std::optional<std::string>& uid);

}  // namespace murvex::data::audio_archive
