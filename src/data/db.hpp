// The transcript history: start-up of the database file, the row operations,
// the statistics and the application rankings.
//
// Every operation opens its own connection to DB_PATH (waiting up to 5 s for
// a lock), commits what it changed and closes it; nothing is shared between
// calls or threads. Values reach SQL only through placeholders. A scoped
// operation reads the account in scope once and binds it to ACCOUNT_SCOPE; a
// SQLite error reaches the caller as SQLite::Exception.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvex::data::db {

// The account predicate every scoped query splices in; its one placeholder
// takes the uid. Rows without an account belong to the history's claimant.
inline constexpr std::string_view ACCOUNT_SCOPE =
    "COALESCE(account_uid, (SELECT value FROM meta WHERE key = 'history_claimant')) = ?";

inline constexpr int BUSY_TIMEOUT_MS = 5000;

// Creates the file at the current schema, or walks an existing one up to it
// and adds the account column. Throws db_migrations::SchemaDowngradeError or
// db_migrations::MigrationFailedError (also for a file that is not a usable
// database, with its path so the user may reset it).
void init_db();

// ---- Rows ---------------------------------------------------------------------------

struct TranscriptPageRow {
    std::int64_t id = 0;
    std::string created_at;
    std::string text;
    std::optional<std::string> audio_path;
    std::optional<std::string> error_message;
    std::optional<std::string> app_name;
    double duration_sec = 0;
    std::optional<std::string> app_bundle_id;
    bool operator==(const TranscriptPageRow&) const = default;
};

struct TranscriptDetailRow {
    std::int64_t id = 0;
    std::string created_at;
    std::string text;
    std::optional<std::string> audio_path;
    std::optional<std::string> error_message;
    double duration_sec = 0;
    std::optional<std::string> app_name;
    std::optional<std::string> app_bundle_id;
    bool operator==(const TranscriptDetailRow&) const = default;
};

struct AudioRow {
    std::int64_t id = 0;
    std::string created_at;
    std::string audio_path;
    bool operator==(const AudioRow&) const = default;
};

struct NewTranscript {
    double duration_sec = 0;
    std::string text;
    std::optional<std::string> app_name;
    std::optional<std::string> app_bundle_id;
    std::optional<std::string> audio_path;
    std::optional<std::string> error_message;
    std::optional<std::string> account_uid;  // required
};

// Saves one dictation stamped with the local time now; returns its id.
// Throws std::invalid_argument before touching anything when the account is missing.
std::int64_t save_transcript(const NewTranscript& row);

// Words of a text: pieces between runs of Unicode white space.
std::int64_t word_count(std::string_view text);

std::optional<std::string> last_text();                                            // scoped
std::vector<TranscriptPageRow> transcripts_page(std::int64_t offset, std::int64_t limit);  // scoped
std::optional<TranscriptDetailRow> get_transcript(std::int64_t row_id);            // scoped
std::optional<std::string> delete_transcript(std::int64_t row_id);                 // scoped
// Deletes the row and its audio file. Only a regular file inside an audio
// archive folder is removed: the path comes from a shared database.
void delete_transcript_and_audio(std::int64_t row_id);
void update_transcript_text(std::int64_t row_id, const std::string& text,
                            std::optional<double> duration_sec = std::nullopt, bool clear_error = true);
void set_transcript_error(std::int64_t row_id, const std::string& error_message);
std::vector<AudioRow> audio_rows();  // every account
std::vector<AudioRow> account_audio_rows(const std::optional<std::string>& uid);
void clear_audio_path(std::int64_t row_id);

// ---- Statistics (successful rows of the account in scope) --------------------------

struct DailySeriesRow {
    std::chrono::year_month_day day;
    std::int64_t count = 0;
    double minutes = 0;
    std::int64_t words = 0;
    bool operator==(const DailySeriesRow&) const = default;
};

struct TranscriptTotals {
    std::int64_t count = 0;
    std::int64_t words = 0;
    double total_sec = 0;
    double wpm = 0;
    bool operator==(const TranscriptTotals&) const = default;
};

struct HourBucket {
    int hour = 0;
    std::int64_t count = 0;
    std::int64_t words = 0;
    double total_sec = 0;
    bool operator==(const HourBucket&) const = default;
};

struct HourCell {
    std::int64_t count = 0;
    std::int64_t words = 0;
    double seconds = 0;
    bool operator==(const HourCell&) const = default;
};
// Row 0 = Monday ... 6 = Sunday; cell index = hour.
using WeekdayHourMatrix = std::array<std::array<HourCell, 24>, 7>;

// `days` rows ending on the calendar day of `now` (local time now when none).
std::vector<DailySeriesRow> daily_full(int days, std::optional<std::chrono::local_seconds> now = std::nullopt);
std::optional<std::chrono::year_month_day> first_transcript_date();
TranscriptTotals totals();
std::vector<HourBucket> hourly_totals();
WeekdayHourMatrix weekday_hour_stats();

// ---- Application rankings ------------------------------------------------------------

struct AppUsage {
    std::optional<std::string> bundle_id;
    std::optional<std::string> name;
    std::int64_t count = 0;
    std::int64_t words = 0;
    bool operator==(const AppUsage&) const = default;
};

struct UsageSum {
    std::int64_t count = 0;
    std::int64_t words = 0;
    bool operator==(const UsageSum&) const = default;
};

struct TopApps {
    std::vector<AppUsage> top;
    UsageSum other;
    UsageSum total;
};

struct RecentAppPair {
    std::string bundle_id;
    std::optional<std::string> name;
    bool operator==(const RecentAppPair&) const = default;
};

TopApps top_apps(int limit = 5);
std::vector<RecentAppPair> recent_apps();

}  // namespace murvex::data::db
