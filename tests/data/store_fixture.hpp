// Shared set-up for the data-store tests: a temporary Library root, a fake
// application bundle (identifier, resources, launch agents), captured log
// records and environment variables restored after each test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "data/account_scope.hpp"
#include "data/config.hpp"
#include "data/db_migrations.hpp"
#include "platform/bundle.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "support/temp_library.hpp"

namespace murvex::testkit {

// Stores every record it receives; each of its three methods locks mu, so records can be appended
// while a test reads them.
struct LogCapture : platform::log::Handler {
    std::mutex mu;
    std::vector<platform::log::Record> records;
    void emit(const platform::log::Record& r) override {
        std::lock_guard lock(mu);
        records.push_back(r);
    }
    // Returns messages in arrival order: all of them when logger is absent, otherwise only records
    // whose logger name matches exactly.
    std::vector<std::string> messages(std::optional<std::string> logger = std::nullopt) {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& r : records)
            if (!logger || r.logger == *logger) out.push_back(r.message);
        return out;
    }
    std::size_t count(const std::string& message) {
        std::lock_guard lock(mu);
        std::size_t n = 0;
        // The comparison adds 1 or 0, so the result is the number of records whose message is
        // exactly equal.
        for (const auto& r : records) n += r.message == message;
        return n;
    }
};

// Restores, on destruction, every environment variable it changed to its value from before the
// first change.
class EnvGuard {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Only the first set of a name saves its old value, so set("A", "1") then set("A", "2")
        // still restores what A held before either; a saved nullopt means the variable was absent.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // A nullopt value removes the variable; the 1 lets setenv overwrite an existing value.
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Members are built before SetUp and destroyed after TearDown, so env restores the environment
// after every test.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Logging is reset before the handler is added, so only this test's capture receives
        // records, at DEBUG and above.
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        platform::log::add_handler(capture);
        env.set("MURVEX_DEV", std::nullopt);
        use_bundle(std::nullopt);
    }
    void TearDown() override {
        // Clears the bundle, config, account scope, migration clock and breadcrumb-sink test
        // settings so they do not carry into the next test.
        platform::bundle::set_main_bundle_for_testing(std::nullopt);
        data::config::reset_for_testing();
        data::account_scope::set_current(std::nullopt);
        data::db_migrations::set_clock_for_testing(nullptr);
        data::db_migrations::set_breadcrumb_sink_for_testing(nullptr);
        platform::log::reset_for_testing();
    }

    // Pretends to run inside a bundle with `identifier` (none: outside any
    // bundle). Its resources hold `template_json` as default-config.json and
    // the launch agents of both flavours.
    void use_bundle(const std::optional<std::string>& identifier,
                    const std::optional<std::string>& template_json = std::nullopt) {
        if (!identifier) {
            platform::bundle::set_main_bundle_for_testing(std::nullopt);
        } else {
            platform::bundle::Bundle b;
            // The fake app lives under bundle_dir with a fixed short version of 2.3.1.
            b.app_path = bundle_dir.path() / "Murvex.app";
            b.info = {{"CFBundleIdentifier", *identifier}, {"CFBundleShortVersionString", "2.3.1"}};
            auto resources = b.resources();
            std::filesystem::create_directories(resources / "LaunchAgents");
            // Writes four launch agents, two identifiers times two suffixes, e.g.
            // com.murvex.app.dev.keepalive.plist.
            for (const char* id : {"com.murvex.app", "com.murvex.app.dev"})
                for (const char* suffix : {".plist", ".keepalive.plist"})
                    platform::fs::atomic_write(resources / "LaunchAgents" / (std::string(id) + suffix),
                                               "<plist version=\"1.0\"><dict/></plist>");
            if (template_json) platform::fs::atomic_write(resources / "default-config.json", *template_json);
            platform::bundle::set_main_bundle_for_testing(std::move(b));
        }
        // Runs in both branches, so config test state is reset after every bundle change.
        data::config::reset_for_testing();
    }

    static void write(const std::filesystem::path& path, const std::string& bytes) {
        std::filesystem::create_directories(path.parent_path());
        // ASSERT_TRUE returns from this helper only; the calling test keeps running, with the
        // failure recorded.
        ASSERT_TRUE(platform::fs::atomic_write(path, bytes)) << path;
    }
    static std::string read(const std::filesystem::path& path) {
        // An unreadable file yields "<missing>" so a failed comparison shows a marker instead of
        // an empty string.
        return platform::fs::read_file(path).value_or("<missing>");
    }

    // The SQL text of tests/data/fixtures/<name>.
    static std::string fixture_sql(const std::string& name) {
        auto text = platform::fs::read_file(std::filesystem::path(MURVEX_SOURCE_DIR) / "tests/data/fixtures" / name);
        // A missing fixture is a runtime_error rather than an empty script.
        if (!text) throw std::runtime_error("missing fixture " + name);
        return *text;
    }
    // A real SQLite file built from a fixture's SQL.
    static void build_db(const std::filesystem::path& path, const std::string& fixture) {
        std::filesystem::create_directories(path.parent_path());
        SQLite::Database conn(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // If a statement fails, exec throws before COMMIT and closing the connection discards the
        // open transaction.
        conn.exec("BEGIN");
        conn.exec(fixture_sql(fixture));
        conn.exec("COMMIT");
    }
    static int user_version(const std::filesystem::path& path) {
        // Opened read-only without CREATE, so a missing file throws instead of being created.
        SQLite::Database conn(path, SQLite::OPEN_READONLY);
        return conn.execAndGet("PRAGMA user_version").getInt();
    }
    static std::vector<std::string> columns(const std::filesystem::path& path, const std::string& table = "transcripts") {
        SQLite::Database conn(path, SQLite::OPEN_READONLY);
        // The table name is bound as a parameter; an unknown table gives no rows and an empty
        // vector.
        SQLite::Statement st(conn, "SELECT name FROM pragma_table_info(?)");
        st.bind(1, table);
        std::vector<std::string> out;
        while (st.executeStep()) out.push_back(st.getColumn(0).getString());
        return out;
    }
    static std::vector<std::string> files_in(const std::filesystem::path& dir) {
        std::vector<std::string> names;
        // Names only, one level deep, sorted so comparisons do not depend on directory order.
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    EnvGuard env;
    TempLibrary library;
    TempDir bundle_dir{"murvex-bundle"};
    // The same object is registered as a log handler in SetUp and read by tests.
    std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
};

}  // namespace murvex::testkit
