// The history queries the Home and Usage screens run after every dictation,
// on generated histories of 10,000 and 100,000 transcripts.
#include <benchmark/benchmark.h>

#include <ctime>
#include <map>
#include <memory>
#include <random>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "data/account_scope.hpp"
#include "data/config.hpp"
#include "data/db.hpp"
#include "support/temp_library.hpp"

using namespace murvex;
using namespace murvex::data;

namespace {

// One Library root per size, filled once and kept for every benchmark of that size.
struct History {
    std::unique_ptr<testkit::TempDir> root;
};

void fill(int rows) {
    db::init_db();
    SQLite::Database conn(config::DB_PATH(), SQLite::OPEN_READWRITE);
    conn.exec("BEGIN");
    conn.exec("INSERT OR IGNORE INTO meta (key, value) VALUES ('history_claimant', 'bench-user')");
    SQLite::Statement insert(conn,
                             "INSERT INTO transcripts (created_at, duration_sec, text, word_count, app_name, "
                             "app_bundle_id, audio_path, error_message, account_uid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    std::mt19937 rng(42);
    const char* apps[][2] = {{"Notes", "com.apple.Notes"}, {"Mail", "com.apple.mail"}, {"Slack", "com.tinyspeck.slackmacgap"},
                             {"Terminal", "com.apple.Terminal"}, {"Xcode", "com.apple.dt.Xcode"}, {"Safari", "com.apple.Safari"},
                             {"Messages", "com.apple.MobileSMS"}, {"", ""}};
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < rows; ++i) {
        // Spread over the last two years, oldest first so ids follow time.
        std::time_t t = now - static_cast<std::time_t>((rows - i) * (2 * 365 * 86400LL / rows));
        std::tm tm{};
        localtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
        const auto& app = apps[rng() % 8];
        const bool failed = rng() % 20 == 0;
        const int words = failed ? 0 : static_cast<int>(rng() % 120);
        insert.bind(1, stamp);
        insert.bind(2, 1.0 + (rng() % 600) / 10.0);
        insert.bind(3, failed ? std::string() : std::string(static_cast<std::size_t>(words) * 6, 'w'));
        insert.bind(4, words);
        insert.bind(5, app[0]);
        insert.bind(6, app[1]);
        insert.bind(7, fmt::format("/archive/{}.m4a", i));
        if (failed) insert.bind(8, "timeout");
        else insert.bind(8);
        // Most rows are the user's; some predate accounts; some belong to another account.
        switch (rng() % 10) {
            case 0: insert.bind(9); break;
            case 1: insert.bind(9, "someone-else"); break;
            default: insert.bind(9, "bench-user");
        }
        insert.exec();
        insert.reset();
    }
    conn.exec("COMMIT");
}

void use_history(int rows) {
    static std::map<int, History> histories;
    auto& h = histories[rows];
    if (!h.root) {
        h.root = std::make_unique<testkit::TempDir>("murvex-bench");
        ::setenv("MURVEX_USER_DATA_DIR", h.root->path().c_str(), 1);
        std::filesystem::create_directories(config::USER_DATA_DIR());
        fill(rows);
    }
    ::setenv("MURVEX_USER_DATA_DIR", h.root->path().c_str(), 1);
    account_scope::set_current("bench-user");
}

template <typename Query>
void run(benchmark::State& state, Query query) {
    use_history(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(query());
    state.counters["rows"] = static_cast<double>(state.range(0));
}

void BM_DailyFull168(benchmark::State& s) { run(s, [] { return db::daily_full(168); }); }
void BM_DailyFull30(benchmark::State& s) { run(s, [] { return db::daily_full(30); }); }
void BM_FirstTranscriptDate(benchmark::State& s) { run(s, [] { return db::first_transcript_date(); }); }
void BM_Totals(benchmark::State& s) { run(s, [] { return db::totals(); }); }
void BM_HourlyTotals(benchmark::State& s) { run(s, [] { return db::hourly_totals(); }); }
void BM_WeekdayHourStats(benchmark::State& s) { run(s, [] { return db::weekday_hour_stats(); }); }
void BM_TopApps(benchmark::State& s) { run(s, [] { return db::top_apps(5).top.size(); }); }
void BM_RecentApps(benchmark::State& s) { run(s, [] { return db::recent_apps(); }); }
void BM_TranscriptsPage(benchmark::State& s) { run(s, [] { return db::transcripts_page(0, 50); }); }
void BM_TranscriptsPageDeep(benchmark::State& s) { run(s, [] { return db::transcripts_page(5000, 50); }); }

}  // namespace

#define HISTORY_SIZES(bm) BENCHMARK(bm)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)
HISTORY_SIZES(BM_DailyFull168);
HISTORY_SIZES(BM_DailyFull30);
HISTORY_SIZES(BM_FirstTranscriptDate);
HISTORY_SIZES(BM_Totals);
HISTORY_SIZES(BM_HourlyTotals);
HISTORY_SIZES(BM_WeekdayHourStats);
HISTORY_SIZES(BM_TopApps);
HISTORY_SIZES(BM_RecentApps);
HISTORY_SIZES(BM_TranscriptsPage);
HISTORY_SIZES(BM_TranscriptsPageDeep);
