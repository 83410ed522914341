// test-tsan: yes
// The failure-report throttle, the exception key and the standard-error capture.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>
#include <unistd.h>

#include "daemon/mainthread.hpp"
#include "daemon/fake_services.hpp"

namespace murvex::daemon::mainthread {
namespace {

class MainThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        logs = testkit::LogCapture::install();
        reset_throttle_for_testing();
        set_throttle_clock_for_testing([this] { return now; });
    }
    void TearDown() override {
        set_throttle_clock_for_testing(nullptr);
        reset_throttle_for_testing();
        platform::log::reset_for_testing();
    }
    int count_level(platform::log::Level level, const std::string& needle) {
        int n = 0;
        for (auto& r : logs->records())
            if (r.level == level && r.message.find(needle) != std::string::npos) ++n;
        return n;
    }
    double now = 1000.0;
    std::shared_ptr<testkit::LogCapture> logs;
};

TEST_F(MainThreadTest, ThrottleWindowsAreFixedAndAnchoredAtTheirOpening) {
    using L = platform::log::Level;
    struct Step {
        double at;  // seconds after the first occurrence
        bool suppressed;
        const char* line;  // the throttle's own line, if any
    };
    const ThrottleKey key = {"site"};
    const std::vector<Step> steps = {
        {0, false, nullptr},
        {10, true, "throttle: repeat #1 of ('site')"},
        {59.9, true, "throttle: repeat #2 of ('site')"},
        {60.0, false, "throttle: 2 further ('site') suppressed in the last 60s"},
        {121, false, nullptr},  // a window without repeats closes silently
        {122, true, "throttle: repeat #1 of ('site')"},
        {7200, false, "throttle: 1 further ('site') suppressed in the last 60s"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        logs->clear();
        now = 1000.0 + step.at;
        EXPECT_EQ(throttled(key), step.suppressed);
        const auto records = logs->records();
        if (!step.line) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].message, step.line);
            EXPECT_EQ(records[0].level, step.suppressed ? L::DEBUG : L::INFO);
            EXPECT_EQ(records[0].logger, "murvex.mainthread");
        }
    }
    EXPECT_FALSE(throttled({"another", "site"}));  // keys never affect each other
}

TEST_F(MainThreadTest, ThrottleTableStaysBounded) {
    for (std::size_t i = 0; i < THROTTLE_MAX_KEYS + 50; ++i) {
        now += 0.001;
        EXPECT_FALSE(throttled({"key", std::to_string(i)}));
    }
    EXPECT_LE(throttle_table_size(), THROTTLE_MAX_KEYS);
    // The newest keys keep their windows.
    EXPECT_TRUE(throttled({"key", std::to_string(THROTTLE_MAX_KEYS + 49)}));
}

TEST_F(MainThreadTest, ExceptionKeyNamesTheInnermostSite) {
    EXPECT_EQ(exception_key("ValueError"), (ThrottleKey{"ValueError", "None", "None"}));
    EXPECT_EQ(exception_key("ValueError", "F", 12), (ThrottleKey{"ValueError", "F", "12"}));
}

TEST_F(MainThreadTest, StandardErrorBecomesOneRecordPerLine) {
    using L = platform::log::Level;
    EXPECT_EQ(stderr_write("abc"), 3u);
    EXPECT_TRUE(logs->records().empty());
    stderr_write("def\n");
    ASSERT_EQ(logs->records().size(), 1u);
    EXPECT_EQ(logs->records()[0].message, "stderr: abcdef");
    EXPECT_EQ(logs->records()[0].logger, "murvex.stderr");
    EXPECT_EQ(logs->records()[0].level, L::WARNING);

    logs->clear();
    const std::string text = "a\n\n   \nb\r\n";
    EXPECT_EQ(stderr_write(text), text.size());
    ASSERT_EQ(logs->records().size(), 2u);
    EXPECT_EQ(logs->records()[0].message, "stderr: a");
    EXPECT_EQ(logs->records()[1].message, "stderr: b");

    logs->clear();
    stderr_write("tail");
    stderr_flush();
    stderr_flush();
    ASSERT_EQ(logs->records().size(), 1u);
    EXPECT_EQ(logs->records()[0].message, "stderr: tail");

    logs->clear();
    stderr_write("same line\n");
    stderr_write("same line\n");
    EXPECT_EQ(count_level(L::WARNING, "stderr: same line"), 1);
    EXPECT_EQ(count_level(L::DEBUG, "throttle: repeat #1"), 1);
}

TEST_F(MainThreadTest, PartialLinesNeverMixAcrossThreads) {
    std::thread a([] { stderr_write("x"); });
    a.join();
    std::thread b([] { stderr_write("y\n"); });
    b.join();
    ASSERT_EQ(logs->records().size(), 1u);
    EXPECT_EQ(logs->records()[0].message, "stderr: y");
}

TEST_F(MainThreadTest, InstalledCaptureTakesCerrAndCStderr) {
    install_stderr_capture();
    logs->clear();
    std::cerr << "from cerr" << std::endl;
    std::fprintf(stderr, "from stdio %d\n", 7);
    EXPECT_EQ(logs->count("stderr: from cerr"), 1);
    EXPECT_EQ(logs->count("stderr: from stdio 7"), 1);
}

TEST_F(MainThreadTest, CallbackEscapesAreThrottledByType) {
    install_appkit_exception_capture();
    logs->clear();
    auto raise = [] {
        try {
            throw std::logic_error("bad state");
        } catch (...) {
            report_callback_exception(std::current_exception());
        }
    };
    raise();
    raise();
    EXPECT_EQ(count_level(platform::log::Level::ERROR, "main-thread callback raised"), 1);
    auto record = logs->find("main-thread callback raised");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->logger, "murvex.appkit");
    EXPECT_EQ(record->exc_type, std::optional<std::string>("std::logic_error"));
}

// A second install (another start in the same process) replaces the recorder;
// the chain still runs the handler it replaced, once.
TEST_F(MainThreadTest, TerminateChainRecordsThenRunsThePreviousHandler) {
    EXPECT_EXIT(
        {
            std::set_terminate([] {
                const char text[] = "previous handler ran\n";
                ssize_t ignored = ::write(2, text, sizeof text - 1);
                (void)ignored;
                std::_Exit(3);
            });
            install_appkit_crash_capture([](const std::string&, const std::string&) {
                const char text[] = "stale recorder ran\n";
                ssize_t ignored = ::write(2, text, sizeof text - 1);
                (void)ignored;
            });
            install_appkit_crash_capture([](const std::string& name, const std::string& reason) {
                const std::string text = "recorded " + name + ": " + reason + "\n";
                ssize_t ignored = ::write(2, text.data(), text.size());
                (void)ignored;
            });
            try {
                throw std::runtime_error("fatal");
            } catch (...) {
                std::terminate();
            }
        },
        ::testing::ExitedWithCode(3), "^recorded std::runtime_error: fatal\nprevious handler ran\n$");
}

}  // namespace
}  // namespace murvex::daemon::mainthread
