/*
 * Stores and reads dictation transcripts in one SQLite file, and derives the history page, the
 * statistics and the application rankings from it. init_db opens the file and either creates the
 * current schema or migrates the existing one, then checks the account columns. It must run before
 * the other calls. Every other function opens its own short-lived connection through connect, so
 * no connection or statement is shared between calls. Most readers add the ACCOUNT_SCOPE condition
 * to their SQL through scoped and bind account_scope::current() to its parameter, so they see only
 * the current account's rows.
 */
#include "data/db.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "data/account_scope.hpp"
#include "data/config.hpp"
#include "data/db_migrations.hpp"
#include "data/text.hpp"
#include "platform/fs.hpp"

namespace murvex::data::db {
namespace {

using db_migrations::MigrationFailedError;
using Uid = std::optional<std::string>;

// Opens the file and creates it if it is missing. Waiting for another connection's lock is limited
// to BUSY_TIMEOUT_MS before the statement fails.
SQLite::Database connect() {
    return SQLite::Database(config::DB_PATH(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
}

// Puts ACCOUNT_SCOPE between head and tail, so its parameter takes the bind index right after any
// placeholders in head and before any in tail.
std::string scoped(std::string_view head, std::string_view tail = {}) {
    std::string sql(head);
    sql += ACCOUNT_SCOPE;
    sql += tail;
    return sql;
}

// An absent value is bound as SQL NULL rather than as an empty string.
void bind_text(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
    if (value) st.bind(index, *value);
    else st.bind(index);  // NULL
}

std::optional<std::string> optional_text(const SQLite::Column& column) {
    if (column.isNull()) return std::nullopt;
    return column.getString();
}

std::int64_t int_or_zero(const SQLite::Column& column) { return column.isNull() ? 0 : column.getInt64(); }
double real_or_zero(const SQLite::Column& column) { return column.isNull() ? 0.0 : column.getDouble(); }

// A calendar field read as a decimal integer; none when it is not one.
std::optional<int> decimal_field(const SQLite::Column& column) {
    // A NULL column or a REAL column gives none. Text is accepted only if every character is part
    // of the number, so "07" gives 7 while "7a" and "" give none.
    if (column.isNull()) return std::nullopt;
    if (column.isInteger()) return static_cast<int>(column.getInt64());
    if (!column.isText()) return std::nullopt;
    std::string text = column.getString();
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Pads the fields to 4, 2 and 2 digits, so month 3 and day 9 become "03" and "09". This matches
// SQLite's date() output, which lets the two be compared as strings.
std::string iso_date(std::chrono::year_month_day d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

std::optional<std::chrono::year_month_day> parse_iso_date(const std::string& text) {
    int y = 0;
    unsigned m = 0, d = 0;
    // Any characters after the day are ignored by sscanf.
    if (std::sscanf(text.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    // ok() rejects values that are not real dates, such as month 13 or day 31 in a 30-day month.
    return ymd.ok() ? std::optional(ymd) : std::nullopt;
}

std::tm local_now() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

// Errors that mean the file itself cannot be used, as opposed to a lock or a full disk.
bool is_unusable_file(const SQLite::Exception& e) {
    // Masking keeps the low byte, which turns an extended result code into its primary code, so
    // every variant of SQLITE_CORRUPT is matched.
    int code = e.getErrorCode() & 0xFF;
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT || code == SQLITE_CANTOPEN;
}

// Uses std::current_exception, so it must be called from inside the handler that caught `e` for
// the SQLite error to be attached.
[[noreturn]] void throw_unusable(const std::filesystem::path& path, const SQLite::Exception& e) {
    throw MigrationFailedError("The database at " + path.string() + " cannot be used: " + e.what() +
                                   "\n\nReset Database moves it aside and starts an empty history.",
                               std::nullopt, path, std::current_exception());
}

bool has_transcripts_table(SQLite::Database& conn) {
    SQLite::Statement probe(conn, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'transcripts'");
    return probe.executeStep();
}

void create_fresh(SQLite::Database& conn, const std::filesystem::path& path) {
    try {
        // Schema and stamp in one transaction: a crash leaves either nothing
        // or the complete current file, never an unstamped table.
        conn.exec("BEGIN IMMEDIATE");
        // Checked again after taking the write lock, so a table that another connection created
        // since init_db's check is left alone rather than created twice.
        if (!has_transcripts_table(conn)) {
            conn.exec(std::string(db_migrations::CURRENT_SCHEMA_SQL));
            conn.exec("PRAGMA user_version = " + std::to_string(db_migrations::SCHEMA_VERSION));
        }
        conn.exec("COMMIT");
    } catch (const SQLite::Exception& e) {
        // Rolls back only if a transaction is actually open. If BEGIN itself failed, there is
        // nothing to undo.
        if (!sqlite3_get_autocommit(conn.getHandle())) conn.tryExec("ROLLBACK");
        throw MigrationFailedError("Could not create the database at " + path.string() + ": " + e.what() +
                                       "\n\nRestart Murvex to try again.",
                                   std::nullopt, std::nullopt, std::current_exception());
    }
}

}  // namespace

// ---- Start-up ---------------------------------------------------------------------------

void init_db() {
    const auto path = config::DB_PATH();
    std::optional<SQLite::Database> conn;
    bool fresh = false;
    try {
        // Only errors in opening and in the first probe are sorted here. A corrupt, non-database
        // or unopenable file gets the reset message. Any other error, such as a lock, is rethrown
        // unchanged.
        conn.emplace(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BUSY_TIMEOUT_MS);
        fresh = !has_transcripts_table(*conn);
    } catch (const SQLite::Exception& e) {
        if (is_unusable_file(e)) throw_unusable(path, e);
        throw;
    }
    if (fresh) {
        create_fresh(*conn, path);
    } else {
        try {
            db_migrations::migrate(*conn, path);
        } catch (const SQLite::Exception& e) {
            // Only the version read throws a raw SQLite error here.
            if (is_unusable_file(e)) throw_unusable(path, e);
            throw;
        }
    }
    // Runs on both the fresh and the migrated path, after the schema exists.
    db_migrations::ensure_account_schema(*conn, path);
}

// ---- Rows ------------------------------------------------------------------------------

std::int64_t word_count(std::string_view text) { return static_cast<std::int64_t>(text::word_count(text)); }

// Rejects a missing or empty account uid before touching the database, so every stored row has an
// owner.
std::int64_t save_transcript(const NewTranscript& row) {
    if (!row.account_uid || row.account_uid->empty())
        throw std::invalid_argument("save_transcript needs the account uid admitted at the press");
    std::tm now = local_now();
    char stamp[32];
    // The creation stamp is local time as "YYYY-MM-DD HH:MM:SS". The date(), strftime() and MAX()
    // queries below depend on this form, which sorts chronologically as text.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &now);

    auto conn = connect();
    SQLite::Transaction transaction(conn);
    SQLite::Statement insert(conn,
                             "INSERT INTO transcripts (created_at, duration_sec, text, app_name, app_bundle_id,  "
                             "word_count, audio_path, error_message, account_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, stamp);
    insert.bind(2, row.duration_sec);
    insert.bind(3, row.text);
    bind_text(insert, 4, row.app_name);
    bind_text(insert, 5, row.app_bundle_id);
    // The word count is stored with the row, so the statistics add up this column instead of
    // counting words again.
    insert.bind(6, word_count(row.text));
    bind_text(insert, 7, row.audio_path);
    bind_text(insert, 8, row.error_message);
    insert.bind(9, *row.account_uid);
    insert.exec();
    // Read on this connection before commit, so it is the id of this insert.
    std::int64_t id = conn.getLastInsertRowid();
    transaction.commit();
    return id;
}

std::optional<std::string> last_text() {
    Uid uid = account_scope::current();
    auto conn = connect();
    // Only successful rows count. A row whose error_message is set is skipped even when it is
    // newer.
    SQLite::Statement st(conn, scoped("SELECT text FROM transcripts WHERE error_message IS NULL AND ",
                                      " ORDER BY id DESC LIMIT 1"));
    bind_text(st, 1, uid);
    if (!st.executeStep()) return std::nullopt;
    return st.getColumn(0).getString();
}

std::vector<TranscriptPageRow> transcripts_page(std::int64_t offset, std::int64_t limit) {
    Uid uid = account_scope::current();
    auto conn = connect();
    SQLite::Statement st(conn, scoped("SELECT id, created_at, text, audio_path, error_message, app_name, duration_sec, "
                                      "app_bundle_id FROM transcripts WHERE ",
                                      " ORDER BY id DESC LIMIT ? OFFSET ?"));
    // The scope parameter is bound first because ACCOUNT_SCOPE comes before LIMIT and OFFSET in
    // the SQL.
    bind_text(st, 1, uid);
    st.bind(2, limit);
    st.bind(3, offset);
    std::vector<TranscriptPageRow> rows;
    while (st.executeStep()) {
        // Column order must follow TranscriptPageRow's field order: app_name comes before
        // duration_sec here, which is the reverse of get_transcript.
        rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString(),
                        optional_text(st.getColumn(3)), optional_text(st.getColumn(4)),
                        optional_text(st.getColumn(5)), real_or_zero(st.getColumn(6)),
                        optional_text(st.getColumn(7))});
    }
    return rows;
}

std::optional<TranscriptDetailRow> get_transcript(std::int64_t row_id) {
    Uid uid = account_scope::current();
    auto conn = connect();
    SQLite::Statement st(conn, scoped("SELECT id, created_at, text, audio_path, error_message, duration_sec, app_name, "
                                      "app_bundle_id FROM transcripts WHERE id = ? AND "));
    st.bind(1, row_id);
    bind_text(st, 2, uid);
    if (!st.executeStep()) return std::nullopt;
    // Here duration_sec comes before app_name, matching TranscriptDetailRow's field order.
    return TranscriptDetailRow{st.getColumn(0).getInt64(),         st.getColumn(1).getString(),
                               st.getColumn(2).getString(),        optional_text(st.getColumn(3)),
                               optional_text(st.getColumn(4)),     real_or_zero(st.getColumn(5)),
                               optional_text(st.getColumn(6)),     optional_text(st.getColumn(7))};
}

std::optional<std::string> delete_transcript(std::int64_t row_id) {
    Uid uid = account_scope::current();
    auto conn = connect();
    std::optional<std::string> audio_path;
    {
        // The path is read before the delete, under the same id and scope condition. An id outside
        // the current account returns none and deletes nothing.
        SQLite::Statement select(conn, scoped("SELECT audio_path FROM transcripts WHERE id = ? AND "));
        select.bind(1, row_id);
        bind_text(select, 2, uid);
        if (select.executeStep()) audio_path = optional_text(select.getColumn(0));
    }
    SQLite::Transaction transaction(conn);
    SQLite::Statement remove(conn, scoped("DELETE FROM transcripts WHERE id = ? AND "));
    remove.bind(1, row_id);
    bind_text(remove, 2, uid);
    remove.exec();
    transaction.commit();
    return audio_path;
}

void delete_transcript_and_audio(std::int64_t row_id) {
    auto path = delete_transcript(row_id);
    // Nothing is removed when the row had no audio or was not found.
    if (!path || path->empty()) return;
    try {
        // Both flavours' archives: the database is shared, its paths are not trusted.
        const auto data_dir = config::USER_DATA_DIR();
        // Tries each archive folder as the allowed parent in turn and stops at the first removal
        // that reports success.
        for (const char* archive : {"audio", "audio-dev"})
            if (platform::fs::remove_file_inside(*path, data_dir / archive)) return;
    } catch (...) {
    }
}

void update_transcript_text(std::int64_t row_id, const std::string& text, std::optional<double> duration_sec,
                            bool clear_error) {
    // Matched by id alone, with no account scope. The word count is recomputed from the new text.
    std::string sql = "UPDATE transcripts SET text = ?, word_count = ?";
    if (duration_sec) sql += ", duration_sec = ?";
    if (clear_error) sql += ", error_message = NULL";
    sql += " WHERE id = ?";
    auto conn = connect();
    SQLite::Transaction transaction(conn);
    SQLite::Statement st(conn, sql);
    int index = 1;
    st.bind(index++, text);
    st.bind(index++, word_count(text));
    if (duration_sec) st.bind(index++, *duration_sec);
    // The id's index depends on the optional columns: it is 4 when a duration is set and 3 when it
    // is not.
    st.bind(index, row_id);
    st.exec();
    transaction.commit();
}

void set_transcript_error(std::int64_t row_id, const std::string& error_message) {
    auto conn = connect();
    SQLite::Transaction transaction(conn);
    // Setting error_message removes the row from last_text and from every statistic, since those
    // queries keep only rows with a NULL error_message.
    SQLite::Statement st(conn, "UPDATE transcripts SET text = '', word_count = 0, error_message = ? WHERE id = ?");
    st.bind(1, error_message);
    st.bind(2, row_id);
    st.exec();
    transaction.commit();
}

namespace {
std::vector<AudioRow> read_audio_rows(SQLite::Statement& st) {
    std::vector<AudioRow> rows;
    while (st.executeStep())
        rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString()});
    return rows;
}
}  // namespace

// Covers every account, newest first.
std::vector<AudioRow> audio_rows() {
    auto conn = connect();
    SQLite::Statement st(conn,
                         "SELECT id, created_at, audio_path FROM transcripts WHERE audio_path IS NOT NULL ORDER BY id DESC");
    return read_audio_rows(st);
}

std::vector<AudioRow> account_audio_rows(const std::optional<std::string>& uid) {
    // A missing or empty uid returns an empty list without opening the database.
    if (!uid || uid->empty()) return {};
    auto conn = connect();
    SQLite::Statement st(conn, scoped("SELECT id, created_at, audio_path FROM transcripts WHERE audio_path IS NOT NULL AND ",
                                      " ORDER BY id DESC"));
    st.bind(1, *uid);
    return read_audio_rows(st);
}

void clear_audio_path(std::int64_t row_id) {
    auto conn = connect();
    SQLite::Transaction transaction(conn);
    SQLite::Statement st(conn, "UPDATE transcripts SET audio_path = NULL WHERE id = ?");
    st.bind(1, row_id);
    st.exec();
    transaction.commit();
}

// ---- Statistics --------------------------------------------------------------------------

std::vector<DailySeriesRow> daily_full(int days, std::optional<std::chrono::local_seconds> now) {
    using namespace std::chrono;
    Uid uid = account_scope::current();
    year_month_day last;
    if (now) {
        // A given time is floored to its local day, so any time of day selects the same window.
        last = year_month_day{floor<std::chrono::days>(*now)};
    } else {
        std::tm tm = local_now();
        last = year_month_day{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                              day(static_cast<unsigned>(tm.tm_mday))};
    }
    const local_days last_day{last};
    // The window is `days` calendar days ending on `last` and including it. For example, days = 7
    // covers last - 6 through last. When days is 0 or less, first_day is after last_day and the
    // series is empty.
    const local_days first_day = last_day - std::chrono::days(days - 1);

    auto conn = connect();
    SQLite::Statement st(conn, scoped("SELECT date(created_at) AS day, COUNT(*), SUM(duration_sec), SUM(word_count) "
                                      "FROM transcripts WHERE date(created_at) >= ? AND error_message IS NULL AND ",
                                      " GROUP BY day"));
    st.bind(1, iso_date(year_month_day{first_day}));
    bind_text(st, 2, uid);
    std::map<std::string, DailySeriesRow> by_day;
    while (st.executeStep()) {
        // A NULL day comes from a created_at that date() cannot parse, and such a row is skipped.
        if (st.getColumn(0).isNull()) continue;
        DailySeriesRow row;
        row.count = st.getColumn(1).getInt64();
        // Seconds become minutes, so 90 s gives 1.5.
        row.minutes = real_or_zero(st.getColumn(2)) / 60.0;
        row.words = int_or_zero(st.getColumn(3));
        // The query has no upper bound, so rows dated after last_day are fetched but never placed
        // in the series.
        by_day[st.getColumn(0).getString()] = row;
    }

    std::vector<DailySeriesRow> series;
    for (local_days d = first_day; d <= last_day; d += std::chrono::days(1)) {
        year_month_day ymd{d};
        DailySeriesRow row;
        // A day with no matching row keeps the default-constructed values, with only its date set.
        if (auto it = by_day.find(iso_date(ymd)); it != by_day.end()) row = it->second;
        row.day = ymd;
        series.push_back(row);
    }
    return series;
}

std::optional<std::chrono::year_month_day> first_transcript_date() {
    Uid uid = account_scope::current();
    auto conn = connect();
    SQLite::Statement st(conn, scoped("SELECT MIN(date(created_at)) FROM transcripts WHERE error_message IS NULL AND "));
    bind_text(st, 1, uid);
    if (!st.executeStep() || st.getColumn(0).isNull()) return std::nullopt;
    std::string text = st.getColumn(0).getString();
    // Dates that do not parse or are not real dates also give none, through parse_iso_date.
    if (text.empty()) return std::nullopt;
    return parse_iso_date(text);
}

TranscriptTotals totals() {
    Uid uid = account_scope::current();
    auto conn = connect();
    SQLite::Statement st(conn, scoped("SELECT COUNT(*), SUM(word_count), SUM(duration_sec) FROM transcripts "
                                      "WHERE error_message IS NULL AND "));
    bind_text(st, 1, uid);
    TranscriptTotals t;
    if (st.executeStep()) {
        t.count = int_or_zero(st.getColumn(0));
        t.words = int_or_zero(st.getColumn(1));
        t.total_sec = real_or_zero(st.getColumn(2));
    }
    // Words per minute over successful rows. For example, 300 words over 120 s gives 150. Zero
    // total seconds gives 0 instead of dividing by zero.
    t.wpm = t.total_sec > 0 ? static_cast<double>(t.words) / (t.total_sec / 60.0) : 0.0;
    return t;
}

std::vector<HourBucket> hourly_totals() {
    Uid uid = account_scope::current();
    std::vector<HourBucket> buckets(24);
    // All 24 hours are present in hour order, even those with no rows.
    for (int h = 0; h < 24; ++h) buckets[h].hour = h;
    auto conn = connect();
    SQLite::Statement st(conn, scoped("SELECT strftime('%H', created_at) AS h, COUNT(*), SUM(word_count), "
                                      "SUM(duration_sec) FROM transcripts WHERE error_message IS NULL AND ",
                                      " GROUP BY h"));
    bind_text(st, 1, uid);
    while (st.executeStep()) {
        // strftime returns the hour as zero-padded text such as "07". A NULL from an unparseable
        // created_at, or an out-of-range value, skips the row.
        auto h = decimal_field(st.getColumn(0));
        if (!h || *h < 0 || *h > 23) continue;
        buckets[*h] = {*h, int_or_zero(st.getColumn(1)), int_or_zero(st.getColumn(2)), real_or_zero(st.getColumn(3))};
    }
    return buckets;
}

WeekdayHourMatrix weekday_hour_stats() {
    Uid uid = account_scope::current();
    WeekdayHourMatrix matrix{};
    auto conn = connect();
    SQLite::Statement st(conn, scoped("SELECT strftime('%w', created_at) AS wd, strftime('%H', created_at) AS h, "
                                      "COUNT(*), SUM(word_count), SUM(duration_sec) FROM transcripts "
                                      "WHERE error_message IS NULL AND ",
                                      " GROUP BY wd, h"));
    bind_text(st, 1, uid);
    while (st.executeStep()) {
        auto wd = decimal_field(st.getColumn(0));
        auto h = decimal_field(st.getColumn(1));
        if (!wd || !h) continue;
        // For example, 1 (Monday) maps to 0 and 0 (Sunday) maps to 6. The extra +7 and %7 keep the
        // row index within 0 to 6 even for a negative input.
        int row = ((*wd + 6) % 7 + 7) % 7;  // SQLite's 0 = Sunday -> 0 = Monday
        if (*h < 0 || *h >= 24) continue;
        matrix[row][*h] = {int_or_zero(st.getColumn(2)), int_or_zero(st.getColumn(3)), real_or_zero(st.getColumn(4))};
    }
    return matrix;
}

// ---- Application rankings -------------------------------------------------------------------

TopApps top_apps(int limit) {
    Uid uid = account_scope::current();
    auto conn = connect();
    SQLite::Statement st(conn, scoped("SELECT app_bundle_id, app_name, COUNT(*), SUM(word_count) FROM transcripts "
                                      "WHERE error_message IS NULL AND ",
                                      " GROUP BY app_bundle_id, app_name"));
    bind_text(st, 1, uid);
    TopApps result;
    UsageSum unidentified;
    std::vector<AppUsage> ranked;
    while (st.executeStep()) {
        AppUsage app{optional_text(st.getColumn(0)), optional_text(st.getColumn(1)), int_or_zero(st.getColumn(2)),
                     int_or_zero(st.getColumn(3))};
        // The total includes every group, the unidentified ones as well.
        result.total.count += app.count;
        result.total.words += app.words;
        bool no_id = !app.bundle_id || app.bundle_id->empty();
        bool no_name = !app.name || app.name->empty();
        // A group with neither a bundle id nor a name is never ranked. It is added to `other`.
        if (no_id && no_name) {
            unidentified.count += app.count;
            unidentified.words += app.words;
            continue;
        }
        ranked.push_back(std::move(app));
    }
    // Sorts by count, highest first. The stable sort keeps the query's order among equal counts,
    // and words do not break ties.
    std::stable_sort(ranked.begin(), ranked.end(), [](const AppUsage& a, const AppUsage& b) { return a.count > b.count; });
    // A negative limit acts as 0, which puts every ranked group into `other`. For example, counts
    // 5, 3 and 2 with limit 2 keep 5 and 3, and `other` gets 2 plus the unidentified groups.
    const std::size_t keep = static_cast<std::size_t>(std::max(limit, 0));
    for (std::size_t i = 0; i < ranked.size(); ++i) {
        if (i < keep) {
            result.top.push_back(ranked[i]);
        } else {
            result.other.count += ranked[i].count;
            result.other.words += ranked[i].words;
        }
    }
    result.other.count += unidentified.count;
    result.other.words += unidentified.words;
    return result;
}

std::vector<RecentAppPair> recent_apps() {
    Uid uid = account_scope::current();
    auto conn = connect();
    // Rows with failed transcriptions count here too. app_name is a bare column beside MAX, so
    // SQLite takes it from the row holding the latest created_at.
    SQLite::Statement st(conn, scoped("SELECT app_bundle_id, app_name, MAX(created_at) AS last_seen FROM transcripts "
                                      "WHERE app_bundle_id IS NOT NULL AND app_bundle_id <> '' AND ",
                                      " GROUP BY app_bundle_id ORDER BY last_seen DESC"));
    bind_text(st, 1, uid);
    std::vector<RecentAppPair> apps;
    while (st.executeStep()) apps.push_back({st.getColumn(0).getString(), optional_text(st.getColumn(1))});
    return apps;
}

}  // namespace murvex::data::db
