// test-label: integration
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>

#include "daemon/crash_reports.hpp"
#include "daemon/telemetry.hpp"
#include "data/config.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "support/https_server.hpp"
#include "support/temp_library.hpp"

using namespace murvex;
using namespace murvex::daemon;
using namespace std::chrono_literals;
using crash_reports::Json;

namespace {

// Started again as a child with MURVEX_TEST_CRASH, this program dies the way
// the application would, before any test runs.
const bool crash_child = [] {
    // Only a process started with MURVEX_TEST_CRASH goes on; a normal test run returns false at
    // once.
    const char* mode = std::getenv("MURVEX_TEST_CRASH");
    if (!mode) return false;
    // Core dumps are turned off so the deliberate crash leaves no core file behind.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // Only "throw" mode initializes telemetry, so the uncaught exception can be sent live; "segv"
    // mode only installs the crash handler.
    if (std::string_view(mode) == "throw") telemetry::init();
    // The handler must be installed before the crash for this death to be recorded.
    crash_reports::install_crash_handler();
    if (std::string_view(mode) == "segv") {
        // The volatile pointer keeps the write from being optimized away, so the child really
        // takes SIGSEGV.
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    // Any mode other than "segv" ends here. The secret-looking text lets the parent check that the
    // token value is scrubbed from everything sent and stored.
    throw std::runtime_error("unhandled in child refresh_token=rt-777");
}();

// Formats an epoch time the way a report's captureTime is written: UTC date and time, six fraction
// digits and a +0000 offset, e.g. 1.5 gives "1970-01-01 00:00:01.500000 +0000".
std::string capture_text(double epoch) {
    const auto secs = static_cast<std::time_t>(epoch);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // The fraction is (epoch minus whole seconds) times 1e6, truncated to int, so 1.5 gives 500000
    // and a whole NOW gives 000000.
    return fmt::format("{}.{:06d} +0000", buf, static_cast<int>((epoch - static_cast<double>(secs)) * 1e6));
}

// Sets both access and modification times to the whole-second part of epoch, so report age is
// fixed by the test and not by the wall clock; the result of utimensat is ignored.
void set_mtime(const std::filesystem::path& path, double epoch) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<std::time_t>(epoch);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The fixture sets up a local HTTPS server that accepts envelope posts, environment variables that
// point telemetry at it, captured log lines, and the reports directory of the current flavour.
class CrashIngest : public ::testing::Test {
protected:
    // A fixed "now" passed to ingest_run, so ages and window edges are exact whatever the real
    // time.
    static constexpr double NOW = 1'900'000'000.0;

    void SetUp() override {
        testkit::trust_test_authority();
        // Answers every envelope post for project 42, the path the DSN below ends in.
        server.answer("POST", "/api/42/envelope/", 200, "{}");
        ::setenv("MURVEX_SENTRY_DSN", dsn().c_str(), 1);
        ::setenv("MURVEX_DEV", "1", 1);
        // Config and logging are reset after the setenv calls so they start fresh for this test.
        data::config::reset_for_testing();
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::INFO);
        platform::log::add_handler(lines);
        // Flavour supplies the reports directory, state and sidecar paths and the bundle id that
        // every helper below uses.
        flavour = crash_reports::Flavour::current();
        std::filesystem::create_directories(flavour.reports_dir);
    }
    void TearDown() override {
        // Undoes SetUp: telemetry first, then logging, the environment and config.
        telemetry::reset_for_testing();
        platform::log::reset_for_testing();
        ::unsetenv("MURVEX_SENTRY_DSN");
        ::unsetenv("MURVEX_DEV");
        data::config::reset_for_testing();
    }
    std::string dsn() const {
        // Points at the local server's port; the trailing "/42" matches the route answered in
        // SetUp.
        return "https://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(server.port()) + "/42";
    }
    // One report of this flavour, captured `age` seconds before NOW.
    std::string report(const std::string& tag, double age, int pid = 1000, std::string bundle = "") {
        const std::string name = "murvex-" + tag + ".ips";
        // An empty bundle means this flavour's own id; passing another id fakes a report from the
        // other flavour.
        Json header = {{"bug_type", "309"}, {"bundleID", bundle.empty() ? flavour.bundle_id : bundle}, {"incident_id", "id-" + tag}};
        Json body = {{"captureTime", capture_text(NOW - age)},
                     {"procLaunch", capture_text(NOW - age - 5)},
                     {"pid", pid},
                     {"bundleInfo", {{"CFBundleShortVersionString", "1.0"}}},
                     {"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}}},
                     {"threads", Json::array({{{"frames", Json::array()}}})}};
        // The file holds the header JSON, a newline and the body JSON, and its mtime equals the
        // capture time.
        write_raw(name, header.dump() + "\n" + body.dump(), NOW - age);
        return name;
    }
    void write_raw(const std::string& name, const std::string& text, double mtime) {
        const auto path = flavour.reports_dir / name;
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before set_mtime runs.
        std::ofstream(path, std::ios::binary) << text;
        set_mtime(path, mtime);
    }
    void start() {
        // Tests that ingest call this; OffReadsWritesAndLogsNothing leaves it out to check the
        // disabled path.
        telemetry::init();
        ASSERT_TRUE(telemetry::initialized());
    }
    // Crash events received; the bridge's own WARNING events do not count.
    std::size_t sent() const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.body.find(R"("logger":"murvex.crash_reports")") == std::string::npos) ++n;
        return n;
    }
    Json state() const { return crash_reports::read_json(flavour.state_path); }
    std::string last_line(const std::string& prefix) const {
        std::string found;
        // Keeps overwriting, so the result is the last matching message, or empty if none match.
        for (const auto& r : lines->records)
            if (r.message.starts_with(prefix)) found = r.message;
        return found;
    }

    // Collects every log record in memory; the shared_ptr lets the logging system and the fixture
    // share it.
    struct Lines : platform::log::Handler {
        std::vector<platform::log::Record> records;
        void emit(const platform::log::Record& r) override { records.push_back(r); }
    };
    testkit::TempLibrary library;
    testkit::HttpsServer server;
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    crash_reports::Flavour flavour;
};

}  // namespace

// Without start() telemetry is off, so ingest_run must create no state file and log nothing.
TEST_F(CrashIngest, OffReadsWritesAndLogsNothing) {
    report("a", 60);
    crash_reports::ingest_run(NOW, flavour);
    EXPECT_FALSE(std::filesystem::exists(flavour.state_path));
    EXPECT_TRUE(lines->records.empty());
}

TEST_F(CrashIngest, CapsSendNewestFirstAndLeaveTheRestPending) {
    start();
    std::vector<std::string> names;
    // Report i is captured i hours before NOW, so names[0] is the newest.
    for (int i = 1; i <= 8; ++i) names.push_back(report(std::to_string(i), i * 3600.0));  // "1" is the newest
    report("old", 8 * 86400.0);  // outside the window

    // Of the eight in the window the first run sends only the newest five.
    crash_reports::ingest_run(NOW, flavour);
    EXPECT_EQ(sent(), 5u);
    // While reports are still pending, sent_through stays at the window floor and the sent names
    // are kept in done.
    const double floor = NOW - crash_reports::WINDOW_SEC;
    EXPECT_EQ(last_line("crash reports:"), fmt::format("crash reports: sent=5 pending=3 through={}", floor));
    Json s = state();
    EXPECT_EQ(s["sent_through"], floor);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(s["done"].contains(names[i])) << names[i];
    EXPECT_EQ(s["sent_at"].size(), 5u);

    // The second run sends the three left, 6 to 8 hours old. sent_through moves up to NOW - 6 h,
    // and the five newer names stay in done because they lie above it.
    crash_reports::ingest_run(NOW + 60, flavour);
    EXPECT_EQ(sent(), 8u);
    s = state();
    EXPECT_EQ(s["sent_through"], NOW - 6 * 3600.0);  // the newest of the three
    EXPECT_EQ(s["done"].size(), 5u);
    EXPECT_EQ(s["sent_at"].size(), 8u);

    // A third run has nothing new: no send, no summary line, and the state file stays byte for
    // byte the same.
    const std::string before = platform::fs::read_file(flavour.state_path).value();
    lines->records.clear();
    crash_reports::ingest_run(NOW + 120, flavour);
    EXPECT_EQ(sent(), 8u);
    EXPECT_EQ(platform::fs::read_file(flavour.state_path).value(), before);
    EXPECT_TRUE(last_line("crash reports:").empty());
}

// With 17 recent sends only 3 more go out and with 20 none, so at most 20 sends count in 24 hours.
TEST_F(CrashIngest, DailyCapCountsSendsOfTheLast24Hours) {
    start();
    struct Case {
        int recent_sends;
        std::size_t expected;
    };
    for (const Case c : {Case{17, 3}, Case{20, 0}}) {
        // Each case starts with an empty reports directory and request log.
        std::filesystem::remove_all(flavour.reports_dir);
        std::filesystem::create_directories(flavour.reports_dir);
        server.clear_requests();
        Json sent_at = Json::array({NOW - 2 * 86400.0});  // stale: pruned
        for (int i = 0; i < c.recent_sends; ++i) sent_at.push_back(NOW - 3600.0);
        // sent_through a day back makes all five reports, 1 to 5 minutes old, candidates.
        crash_reports::write_json(flavour.state_path, Json{{"sent_through", NOW - 86400.0}, {"done", Json::object()}, {"sent_at", sent_at}});
        for (int i = 1; i <= 5; ++i) report("d" + std::to_string(i), i * 60.0);
        crash_reports::ingest_run(NOW, flavour);
        EXPECT_EQ(sent(), c.expected) << c.recent_sends;
        // 17 + 3 gives 20 entries, not 21, which shows the two-day-old entry was pruned.
        EXPECT_EQ(state()["sent_at"].size(), static_cast<std::size_t>(c.recent_sends) + c.expected);
    }
}

TEST_F(CrashIngest, SidecarFiltersAndUnreadableReports) {
    start();
    // A state file of the wrong shape reads as empty instead of stopping uploads for good.
    crash_reports::write_json(flavour.state_path, Json{{"sent_through", "yesterday"}, {"done", Json::array()}, {"sent_at", 5}});
    // The sidecar names pid 100 with sent_live, so the "live" report of pid 100 is not sent again.
    crash_reports::write_json(flavour.sidecar_path, Json{{"pid", 100}, {"name", "E"}, {"reason", ""}, {"sent_live", true}});
    report("live", 60, 100);
    report("plain", 120, 200);
    // A different bundle id marks the other flavour, whose report is skipped.
    report("other", 30, 300, "com.murvex.app");  // the other flavour
    // No body line makes this report unreadable, as does "badtime", whose captureTime has no
    // fraction; that gives the two warnings counted below.
    write_raw("murvex-noline.ips", R"({"bug_type": "309"})", NOW - 90);
    write_raw("murvex-badtime.ips",
              Json{{"bug_type", "309"}, {"bundleID", flavour.bundle_id}, {"incident_id", "x"}}.dump() + "\n" +
                  Json{{"captureTime", "2030-03-17 17:46:40 +0000"}}.dump(),
              NOW - 100);
    // This one was captured 8 days ago but touched recently, so it is filtered by captureTime, not
    // by mtime.
    report("stale-capture", 8 * 86400.0);
    set_mtime(flavour.reports_dir / "murvex-stale-capture.ips", NOW - 10);  // touched, but captured long ago
    // Files without the report name pattern are ignored without a warning.
    write_raw("notes.txt", "x", NOW - 10);

    crash_reports::ingest_run(NOW, flavour);
    // Only "plain" goes out.
    ASSERT_EQ(sent(), 1u);
    // Everything handled lies at or below the newest candidate, so `done` empties.
    const Json s = state();
    // sent_through follows the newest report handled, "live" at NOW - 60, not the one sent at NOW
    // - 120.
    EXPECT_EQ(s["sent_through"], NOW - 60);
    EXPECT_EQ(s["done"], Json::object());
    std::size_t warnings = 0;
    for (const auto& r : lines->records)
        if (r.message.starts_with("crash reports: unreadable report")) ++warnings;
    EXPECT_EQ(warnings, 2u);
    EXPECT_EQ(last_line("crash reports: sent"), fmt::format("crash reports: sent=1 pending=0 through={}", NOW - 60));
}

// This test program again, told to die the given way ("segv" or "throw").
std::optional<platform::process::Child> spawn_crashing_child(const char* mode) {
    // Reruns this executable with MURVEX_TEST_CRASH set, so the crash_child initializer crashes it
    // before any test; its output is discarded.
    platform::process::SpawnOptions options;
    options.argv = {platform::process::self_executable()};
    auto env = platform::process::current_environment();
    env["MURVEX_TEST_CRASH"] = mode;
    options.env = env;
    options.stdout_mode = options.stderr_mode = platform::process::Stream::Null;
    return platform::process::spawn(options);
}

TEST_F(CrashIngest, RealSegfaultOfAChildIsPickedUpNextRun) {
    start();
    auto child = spawn_crashing_child("segv");
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    // wait_for reports death by a signal as 128 plus the signal number.
    ASSERT_EQ(child->wait_for(20s), 128 + SIGSEGV);

    std::vector<std::filesystem::path> reports;
    // The crash handler must have left exactly one report in the directory.
    for (const auto& e : std::filesystem::directory_iterator(flavour.reports_dir)) reports.push_back(e.path());
    ASSERT_EQ(reports.size(), 1u);
    const auto [header, body] = crash_reports::read_report(reports[0]);
    EXPECT_EQ(header["bug_type"], "309");
    EXPECT_EQ(header["bundleID"], flavour.bundle_id);
    EXPECT_EQ(body["pid"], pid);
    EXPECT_FALSE(body["threads"][0]["frames"].empty());

    // The real current time is used because the child crashed just now, far from the fixed NOW.
    crash_reports::ingest_run(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                              flavour);
    ASSERT_EQ(sent(), 1u);
    const std::string request = server.requests()[0].body;
    // The envelope is newline-separated, so the event is the third line, found by skipping the
    // first two newlines.
    const auto b = request.find('\n', request.find('\n') + 1);
    const Json event = Json::parse(request.substr(b + 1, request.find('\n', b + 1) - b - 1));
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["exception"]["values"][0]["type"], "EXC_BAD_ACCESS");
    EXPECT_TRUE(event["exception"]["values"][0]["value"].get<std::string>().starts_with("SIGSEGV KERN_INVALID_ADDRESS at 0x"));
    EXPECT_EQ(event["tags"]["crash.signal"], "SIGSEGV");
    EXPECT_EQ(event["tags"]["crash.process"], "capture_child");  // started by its own executable
    EXPECT_FALSE(event["exception"]["values"][0]["stacktrace"]["frames"].empty());
}

// An exception nobody catches is sent live, recorded in the sidecar, and the
// crash report of the same death is then passed over.
TEST_F(CrashIngest, UncaughtExceptionIsSentLiveAndItsReportPassedOver) {
    start();
    auto child = spawn_crashing_child("throw");
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    // The uncaught exception ends the child with SIGABRT after the live event was sent.
    ASSERT_EQ(child->wait_for(20s), 128 + SIGABRT);

    // The one request came from the child itself before it died.
    ASSERT_EQ(sent(), 1u);
    const std::string request = server.requests()[0].body;
    EXPECT_NE(request.find(R"("type":"std::runtime_error")"), std::string::npos);
    EXPECT_NE(request.find("refresh_token=[scrubbed]"), std::string::npos);
    EXPECT_EQ(request.find("rt-777"), std::string::npos);
    const Json sidecar = crash_reports::read_json(flavour.sidecar_path);
    EXPECT_EQ(sidecar["pid"], pid);
    EXPECT_EQ(sidecar["sent_live"], true);
    EXPECT_EQ(sidecar["reason"], "unhandled in child refresh_token=[scrubbed]");
    EXPECT_FALSE(sidecar["callStackSymbols"].empty());

    // Nothing more goes out, and the summary shows nothing sent or pending.
    crash_reports::ingest_run(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                              flavour);
    EXPECT_EQ(sent(), 1u);
    EXPECT_TRUE(last_line("crash reports: sent").starts_with("crash reports: sent=0 pending=0 through="));
}
