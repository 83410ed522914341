/*
 * Exercises the logging layer through captured records: the message template kept apart from its
 * arguments, exception records, filters and level gating, the level chosen from the environment,
 * rotating file output, and template formatting. Each fixture test resets the global logging
 * state, sets the root level to DEBUG and registers a Capture handler, then resets again on
 * teardown. Because of this, handlers, filters and levels from one test never reach the next.
 * Records carry the logger name, template, stringified arguments and formatted message, so tests
 * can check fields directly instead of parsing text.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "support/temp_library.hpp"

using namespace murvex;
using namespace murvex::platform;

namespace {

// Keeps a copy of every record it receives, in emit order, so tests can inspect fields rather than
// formatted text.
struct Capture : log::Handler {
    std::vector<log::Record> records;
    void emit(const log::Record& r) override { records.push_back(r); }
};

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::reset_for_testing();
        log::set_root_level(log::Level::DEBUG);
        log::add_handler(capture);
    }
    void TearDown() override { log::reset_for_testing(); }
    // The same pointer is handed to add_handler in SetUp, so tests read exactly the records the
    // logging layer emitted.
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

}  // namespace

TEST_F(LogTest, RecordKeepsTemplateAndArgumentsApartAndFormatsExactly) {
    log::get_logger("murvex.capture").warning("capture: child {} died after {} ms", 1234, 56);
    ASSERT_EQ(capture->records.size(), 1u);
    const auto& r = capture->records[0];
    EXPECT_EQ(r.logger, "murvex.capture");
    EXPECT_EQ(r.template_text, "capture: child {} died after {} ms");
    EXPECT_EQ(r.args, (std::vector<std::string>{"1234", "56"}));
    EXPECT_EQ(r.message, "capture: child 1234 died after 56 ms");
    // Expected layout: a millisecond timestamp, two spaces, the level name, two spaces, then the
    // message; the logger name is not printed.
    const std::regex format(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  WARNING  capture: child 1234 died after 56 ms)");
    EXPECT_TRUE(std::regex_match(log::format_record(r), format)) << log::format_record(r);
}

TEST_F(LogTest, ExceptionRecordCarriesTypeAndText) {
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        // exception() is called inside the catch block while the exception is active. The record
        // must be ERROR level and carry the exception's type name and what() text.
        log::get_logger().exception("save failed");
    }
    ASSERT_EQ(capture->records.size(), 1u);
    EXPECT_EQ(capture->records[0].level, log::Level::ERROR);
    EXPECT_EQ(capture->records[0].exc_type, "std::runtime_error");
    EXPECT_EQ(capture->records[0].exc_text, "disk full");
}

TEST_F(LogTest, FiltersMayRewriteOrDropAndLevelsGate) {
    // The filter may edit the record in place and returns false to drop it. "a secret value"
    // arrives as "[scrubbed]", and "drop me" never reaches the handler.
    log::add_filter([](log::Record& r) {
        if (r.message.find("secret") != std::string::npos) r.message = "[scrubbed]";
        return r.message != "drop me";
    });
    auto l = log::get_logger();
    l.info("a secret value");
    l.info("drop me");
    // After the root level is raised, the info call below is discarded while error still passes,
    // leaving two records.
    log::set_root_level(log::Level::WARNING);
    l.info("below the root level");
    l.error("kept");
    ASSERT_EQ(capture->records.size(), 2u);
    EXPECT_EQ(capture->records[0].message, "[scrubbed]");
    EXPECT_EQ(capture->records[1].message, "kept");
}

TEST_F(LogTest, LevelFromEnvironment) {
    struct Case {
        const char* value;
        bool is_dev;
        log::Level expected;
    } cases[] = {
        {nullptr, true, log::Level::DEBUG},   {nullptr, false, log::Level::INFO},
        {"warning", false, log::Level::WARNING}, {"ERROR", true, log::Level::ERROR},
        {"bogus", false, log::Level::INFO},   {"", true, log::Level::DEBUG},
    };
    // An unset or empty value falls back to DEBUG in dev and INFO otherwise. Names match
    // regardless of case, as with "warning" and "ERROR". An unknown name such as "bogus" also
    // falls back to the default.
    for (auto& c : cases) {
        if (c.value) ::setenv("MURVEX_LOG_LEVEL", c.value, 1);
        else ::unsetenv("MURVEX_LOG_LEVEL");
        EXPECT_EQ(log::level_from_env(c.is_dev), c.expected) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("MURVEX_LOG_LEVEL");
}

TEST_F(LogTest, RotatesBeforeARecordWouldReachTheLimit) {
    testkit::TempDir dir;
    const auto path = dir.path() / "daemon.log";
    // Every line is the same length, so the boundary is exact.
    const std::string line = log::format_record(log::Record{.message = "x"}) + "\n";
    const auto n = line.size();
    // The limit is 3n+1 bytes with two backups. Three lines fit in 3n; a fourth would make 4n,
    // which is at least 3n+1, so the file rotates before writing it.
    auto handler = std::make_shared<log::RotatingFileHandler>(path, 3 * n + 1, 2);
    log::add_handler(handler);
    auto l = log::get_logger();
    auto size = [](const std::filesystem::path& p) {
        return std::filesystem::exists(p) ? std::filesystem::file_size(p) : 0;
    };
    for (int i = 0; i < 3; ++i) l.info("x");
    EXPECT_EQ(size(path), 3 * n);  // 3n + n would be >= 3n + 1: the next one rolls over
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "daemon.log.1"));
    l.info("x");
    EXPECT_EQ(size(path), n);
    EXPECT_EQ(size(dir.path() / "daemon.log.1"), 3 * n);
    // Nine more lines, thirteen in all, cause enough rotations to create .2. With only two backups
    // kept, .3 must never appear.
    for (int i = 0; i < 9; ++i) l.info("x");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "daemon.log.2"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "daemon.log.3"));  // two backups only
}

// Placeholders are filled left to right. A missing argument leaves its {} as is, {{ and }} give
// literal braces, and surplus arguments are appended after a space.
TEST(FormatTemplate, Cases) {
    EXPECT_EQ(log::format_template("a {} b {}", {"1", "2"}), "a 1 b 2");
    EXPECT_EQ(log::format_template("a {} b {}", {"1"}), "a 1 b {}");
    EXPECT_EQ(log::format_template("{{literal}} {}", {"x"}), "{literal} x");
    EXPECT_EQ(log::format_template("no slots", {"extra"}), "no slots extra");
}
