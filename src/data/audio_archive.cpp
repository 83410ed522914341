/*
 * Names, protects and prunes recorded audio files under the archive folder. new_stem hands out a
 * unique per-second stem inside a year-month folder, and InUse marks a file this process is
 * reading; both registries share one mutex. sweep brings database rows and files into line. It
 * clears references to vanished files and deletes archived files beyond the per-account count or
 * older than the retention. It also deletes unreferenced files past a grace period and removes
 * empty month folders. total_size_and_count and clear_all work on one account's rows, and
 * clear_all deletes only for the account still in scope.
 */
#include "data/audio_archive.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include <fmt/format.h>

#include "data/account_scope.hpp"
#include "data/config.hpp"
#include "data/db.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace murvex::data::audio_archive {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono;

// Never destroyed, like the regex below: a detached sweep may still be
// running while the process's static objects are torn down at exit.
const platform::log::Logger& logger() {
    static const auto* instance = new platform::log::Logger(platform::log::get_logger("murvex.audio_archive"));
    return *instance;
}

std::tm local_tm(Clock::time_point when) {
    // localtime_r fills a caller-owned struct, so concurrent callers share no buffer.
    const std::time_t t = Clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

std::string stamp(const std::tm& tm, const char* format) {
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    // strftime returns 0 when the text does not fit in 64 bytes, which gives an empty string.
    return std::string(buf, n);
}

local_seconds to_local_seconds(const std::tm& tm) {
    // Builds a local-clock time with no zone conversion, so it compares directly with what
    // _parse_created_at returns.
    const year_month_day day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                             std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
    return local_days{day} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

// The path made absolute with symbolic links resolved as far as they exist:
// the form in which a row's reference and a listed file are compared.
std::string resolved(const Path& path) {
    std::error_code ec;
    auto absolute = stdfs::absolute(path, ec);
    // On any error the lexically normal path is used instead, so a comparable key comes back
    // without throwing.
    if (ec) return path.lexically_normal().string();
    auto real = stdfs::weakly_canonical(absolute, ec);
    return (ec ? absolute.lexically_normal() : real).string();
}

bool is_regular(const Path& path) {
    std::error_code ec;
    return stdfs::is_regular_file(path, ec);
}

std::vector<Path> archive_roots() {
    const auto base = config::USER_DATA_DIR();
    // Both flavours' folders are listed so clear_all can remove an account's file from either;
    // sweep limits itself to AUDIO_DIR.
    return {base / "audio", base / "audio-dev"};
}

struct Removal {
    enum Kind { Removed, Missing, Failed } kind;
    std::string error;
};

// Deletes `path` only when it is a regular file inside one of `roots`.
Removal remove_archived(const Path& path, const std::vector<Path>& roots) {
    struct stat st {};
    // The first stat tells a file already gone (Missing) from one that cannot be examined (Failed)
    // before the containment check.
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        return {err == ENOENT ? Removal::Missing : Removal::Failed, std::strerror(err)};
    }
    bool inside = false;
    for (const auto& root : roots) inside = inside || platform::fs::is_regular_file_inside(path, root);
    if (!inside) return {Removal::Failed, "not a regular file inside the audio archive"};
    // ENOENT here means the file vanished between the check and the unlink, and it is still
    // reported as Missing.
    if (::unlink(path.c_str()) != 0) {
        const int err = errno;
        return {err == ENOENT ? Removal::Missing : Removal::Failed, std::strerror(err)};
    }
    return {Removal::Removed, {}};
}

// ---- stems handed out and files in use by this process ----

std::mutex& registry_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
// Stem -> when it was handed out; kept a day, long after its file exists.
std::map<std::string, Clock::time_point>& handed_out() {
    static auto* stems = new std::map<std::string, Clock::time_point>;
    return *stems;
}
std::multiset<std::string>& held() {
    // A multiset, so two InUse objects on one path keep it in use until both are destroyed.
    static auto* paths = new std::multiset<std::string>;
    return *paths;
}

bool stem_taken(const std::string& stem) {
    if (handed_out().count(stem)) return true;
    std::error_code ec;
    for (const char* ext : {".m4a", ".part.m4a", ".wav"})
        if (stdfs::exists(stdfs::symlink_status(stem + ext, ec))) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- layout

Path new_stem(Clock::time_point when) {
    const std::tm tm = local_tm(when);
    const Path folder = config::AUDIO_DIR() / stamp(tm, "%Y-%m");
    stdfs::create_directories(folder);
    const std::string base = (folder / stamp(tm, "%Y%m%d-%H%M%S")).string();

    std::lock_guard lock(registry_mutex());
    auto& stems = handed_out();
    // Stems handed out more than 24 hours before `when` are forgotten on each call.
    std::erase_if(stems, [&](const auto& item) { return item.second < when - hours(24); });
    std::string stem = base;
    // Example: three stems asked for within one second come out as base, base-2 and base-3.
    for (int n = 2; stem_taken(stem); ++n) stem = base + "-" + std::to_string(n);
    stems.emplace(stem, when);
    return stem;
}

InUse::InUse(const Path& path) : key_(resolved(path)) {
    std::lock_guard lock(registry_mutex());
    held().insert(key_);
}

InUse::~InUse() {
    std::lock_guard lock(registry_mutex());
    auto& paths = held();
    // Erasing through the iterator removes a single occurrence, not every entry with that key.
    if (auto it = paths.find(key_); it != paths.end()) paths.erase(it);
}

bool in_use(const Path& path) {
    const auto key = resolved(path);
    std::lock_guard lock(registry_mutex());
    return held().count(key) > 0;
}

// ----------------------------------------------------------------- sweep

std::string to_string(const SweepResult& r) {
    // The doubled braces print as literal braces around the summary.
    return fmt::format("{{'kept': {}, 'stale': {}, 'by_count': {}, 'by_age': {}, 'orphans': {}}}", r.kept, r.stale,
                       r.by_count, r.by_age, r.orphans);
}

std::optional<local_seconds> _parse_created_at(std::string_view text) {
    // The field forms a strict "%Y-%m-%d %H:%M[:%S]" parse accepts: four-digit
    // year, one- or two-digit fields, white space between date and time.
    static const auto* form = new std::regex(
        R"(^(\d{4})-(1[0-2]|0[1-9]|[1-9])-(3[01]|[12]\d|0[1-9]|[1-9]| [1-9])\s+(2[0-3]|[01]\d|\d):([0-5]\d|\d)(?::(6[01]|[0-5]\d|\d))?$)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(text.begin(), text.end(), m, *form)) return std::nullopt;
    auto number = [&](int group) {
        std::string digits = m[group].str();
        return std::stoi(digits);
    };
    const year_month_day day{year{number(1)}, month{static_cast<unsigned>(number(2))},
                             std::chrono::day{static_cast<unsigned>(number(3))}};
    const int second = m[6].matched ? number(6) : 0;
    // The pattern lets through dates such as month 2, day 30 and seconds 60 or 61; day.ok() and
    // the second check turn those into nullopt.
    if (!day.ok() || second > 59) return std::nullopt;
    return local_days{day} + hours{number(4)} + minutes{number(5)} + seconds{second};
}

std::vector<Path> _all_files() {
    const Path root = config::AUDIO_DIR();
    std::vector<Path> files;
    std::error_code ec;
    if (!stdfs::exists(root, ec)) return files;
    auto visible = [](const stdfs::directory_entry& e) { return e.path().filename().string().rfind('.', 0) != 0; };
    // Two passes over the folders collect every .wav before any .m4a. Only one folder level is
    // read, and names starting with '.' are skipped. A ".part.m4a" name also ends in ".m4a", so
    // partial files are listed too and depend on the sweep's grace period.
    for (const std::string ext : {".wav", ".m4a"}) {
        for (const auto& folder : stdfs::directory_iterator(root, ec)) {
            if (!visible(folder) || !folder.is_directory(ec)) continue;
            std::error_code inner;
            for (const auto& file : stdfs::directory_iterator(folder.path(), inner)) {
                const auto name = file.path().filename().string();
                if (!visible(file) || !name.ends_with(ext) || !file.is_regular_file(inner)) continue;
                files.push_back(file.path());
            }
        }
    }
    return files;
}

SweepResult sweep() { return sweep(Clock::now()); }

SweepResult sweep(Clock::time_point now) {
    const auto settings = config::load_settings();
    // Negative settings are clamped to 0, and 0 turns that limit off: no rows are scoped for the
    // count and no cutoff is set.
    const int max_count = std::max(0, settings.audio_max_count);
    const int retention_days = std::max(0, settings.audio_retention_days);
    const auto uid = account_scope::current();
    const auto rows = db::audio_rows();
    const Path root = config::AUDIO_DIR();

    std::unordered_set<std::string> referenced;
    // Built from every row before any deletion, so a file named by any row, in scope or not, is
    // never treated as an orphan.
    for (const auto& row : rows) referenced.insert(resolved(row.audio_path));

    std::unordered_set<std::int64_t> in_scope;
    // Only the signed-in account's rows are subject to the count limit; with no uid or an empty
    // one, none are.
    if (uid && !uid->empty() && max_count > 0)
        for (const auto& row : db::account_audio_rows(uid)) in_scope.insert(row.id);

    std::optional<local_seconds> cutoff;
    // Example: a retention of 30 puts the cutoff 30 days before now in local time, and a row
    // created earlier than that is deleted by age.
    if (retention_days > 0) cutoff = to_local_seconds(local_tm(now)) - days{retention_days};

    SweepResult result;
    std::int64_t kept_in_scope = 0;
    for (const auto& row : rows) {
        const Path path = row.audio_path;
        // A row whose file is missing or not a regular file loses its path and counts as stale.
        if (!is_regular(path)) {
            db::clear_audio_path(row.id);
            ++result.stale;
            continue;
        }
        const bool scoped = in_scope.count(row.id) > 0;
        // The other flavour's archive, a file outside any archive and a file an
        // upload of this process still reads are never this sweep's to delete.
        const bool ours = platform::fs::is_regular_file_inside(path, root) && !in_use(path);
        enum class Reason { None, Count, Age } reason = Reason::None;
        if (ours) {
            // Rows are counted in the order audio_rows returns them. With max_count 2, the first
            // two in-scope rows kept stay, and every later owned one is deleted by count. Scoped
            // rows kept for other reasons also count toward the limit.
            if (scoped && kept_in_scope >= max_count) {
                reason = Reason::Count;
            } else if (cutoff) {
                const auto created = _parse_created_at(row.created_at);
                if (created && *created < *cutoff) reason = Reason::Age;
            }
        }
        if (reason == Reason::None) {
            ++result.kept;
            if (scoped) ++kept_in_scope;
            continue;
        }
        const auto removal = remove_archived(path, {root});
        if (removal.kind == Removal::Missing) {
            logger().info("sweep: already gone {}: {}", row.audio_path, removal.error);
            // The row keeps its path here; the next sweep finds no file and counts it as stale.
            continue;
        }
        if (removal.kind == Removal::Failed) {
            logger().warning("sweep: cannot unlink {}: {}", row.audio_path, removal.error);
            // A failed unlink leaves both the file and the row's reference in place.
            continue;
        }
        db::clear_audio_path(row.id);
        ++(reason == Reason::Count ? result.by_count : result.by_age);
    }

    const double now_sec = duration<double>(now.time_since_epoch()).count();
    for (const auto& file : _all_files()) {
        if (referenced.count(resolved(file)) || in_use(file)) continue;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) continue;
        const double mtime = double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
        // A file modified less than ORPHAN_GRACE_SEC ago is left alone even though no row names
        // it.
        if (now_sec - mtime < ORPHAN_GRACE_SEC) continue;
        const auto removal = remove_archived(file, {root});
        if (removal.kind == Removal::Removed) ++result.orphans;
        else if (removal.kind == Removal::Missing)
            logger().info("sweep: orphan already gone {}: {}", file.string(), removal.error);
        else logger().warning("sweep: cannot unlink orphan {}: {}", file.string(), removal.error);
    }

    std::error_code ec;
    if (stdfs::exists(root, ec)) {
        for (const auto& entry : stdfs::directory_iterator(root)) {
            if (!entry.is_directory(ec) || !stdfs::is_empty(entry.path())) continue;
            ::rmdir(entry.path().c_str());  // a folder that just got a file stays
        }
    }

    // Logged only when something changed.
    if (result.stale || result.by_count || result.by_age || result.orphans)
        logger().info("audio sweep: {}", to_string(result));
    return result;
}

// ------------------------------------------------------- totals and clear-all

std::pair<std::int64_t, std::int64_t> total_size_and_count(const std::optional<std::string>& uid) {
    std::int64_t count = 0, size = 0;
    for (const auto& row : db::account_audio_rows(uid)) {
        struct stat st {};
        // Files that cannot be stat-ed count toward neither the number nor the size.
        if (::stat(row.audio_path.c_str(), &st) != 0) continue;
        ++count;
        size += static_cast<std::int64_t>(st.st_size);
    }
    return {count, size};
}

ClearResult clear_all(const std::optional<std::string>& uid) {
    // The uid passed in must still be the one signed in; otherwise nothing is deleted and an empty
    // result is returned.
    if (!uid || uid->empty() || account_scope::current() != uid) {
        logger().info("clear_all: the account changed since the click, nothing deleted");
        return {};
    }
    const auto roots = archive_roots();
    ClearResult result;
    for (const auto& row : db::account_audio_rows(uid)) {
        const auto removal = remove_archived(row.audio_path, roots);
        // A failed removal keeps the row's reference, so the file stays listed.
        if (removal.kind == Removal::Failed) {
            logger().warning("clear_all: cannot unlink {}: {}", row.audio_path, removal.error);
            continue;
        }
        // A file that is already gone still has its row detached, and it counts toward rows but
        // not files.
        if (removal.kind == Removal::Removed) ++result.files;
        else logger().info("clear_all: already gone {}: {}", row.audio_path, removal.error);
        // Detached before the next deletion, so an interruption leaves no
        // deleted file still referenced.
        db::clear_audio_path(row.id);
        ++result.rows;
    }
    logger().info("audio cleared: {} files, {} db rows", result.files, result.rows);
    return result;
}

}  // namespace murvex::data::audio_archive
