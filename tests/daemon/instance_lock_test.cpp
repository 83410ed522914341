// Microphone ownership: the production sentinel, its signal handlers and the
// development instance's deferral.
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

#include "daemon/fake_services.hpp"
#include "daemon/instance_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/temp_library.hpp"

namespace murvex::daemon::instance_lock {
namespace {

namespace stdfs = std::filesystem;

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::log::reset_for_testing();
        platform::log::set_root_level(platform::log::Level::DEBUG);
        logs = testkit::LogCapture::install();
        sentinel = dir.path() / "Murvex" / ".prod-active.pid";
    }
    void TearDown() override {
        set_prod_query_for_testing(nullptr);
        platform::log::reset_for_testing();
    }
    void query(std::optional<bool> answer) {
        set_prod_query_for_testing([this, answer] {
            ++queries;
            return answer;
        });
    }
    static long dead_pid() {
        platform::process::SpawnOptions options;
        options.argv = {"true"};
        auto child = platform::process::spawn(options);
        const long pid = child->pid();
        child->wait();
        return pid;
    }

    testkit::TempDir dir;
    stdfs::path sentinel;
    std::shared_ptr<testkit::LogCapture> logs;
    int queries = 0;
};

TEST_F(InstanceLockTest, ProductionNeverAsks) {
    query(true);
    platform::fs::atomic_write(sentinel, std::to_string(::getpid()));
    EXPECT_FALSE(should_defer_capture(false, sentinel));
    EXPECT_EQ(queries, 0);
    EXPECT_TRUE(should_claim_prod_active(false));
    EXPECT_FALSE(should_claim_prod_active(true));
}

TEST_F(InstanceLockTest, DevelopmentDefersToARunningProduction) {
    struct Case {
        const char* name;
        std::optional<bool> running;
        std::optional<std::string> file;  // sentinel content, none: no file
        bool defers;
        bool file_kept;
        int errors;
    };
    const std::string self = std::to_string(::getpid());
    const std::string dead = std::to_string(dead_pid());
    const std::vector<Case> cases = {
        {"production running, no sentinel", true, std::nullopt, true, false, 0},
        {"query answers no, stale sentinel believed not", false, dead, false, true, 0},
        {"query unavailable, no sentinel", std::nullopt, std::nullopt, false, false, 0},
        {"query unavailable, live process", std::nullopt, self, true, true, 0},
        {"query unavailable, padded digits", std::nullopt, " " + self + "\n", true, true, 0},
        {"query unavailable, stale sentinel removed", std::nullopt, dead, false, false, 0},
        {"query unavailable, empty", std::nullopt, "", false, true, 1},
        {"query unavailable, not a number", std::nullopt, "abc", false, true, 1},
        {"query unavailable, non-ASCII", std::nullopt, "12\xff", false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        std::error_code ec;
        stdfs::remove(sentinel, ec);
        if (c.file) platform::fs::atomic_write(sentinel, *c.file);
        query(c.running);
        EXPECT_EQ(should_defer_capture(true, sentinel), c.defers);
        EXPECT_EQ(stdfs::exists(sentinel), c.file_kept);
        EXPECT_EQ(logs->count("should_defer_to_prod failed"), c.errors);
    }
}

TEST_F(InstanceLockTest, WarmsOnlyWhenItOwnsTheMicrophone) {
    std::vector<std::string> calls;
    testkit::FakeCapture provider(calls);
    query(true);
    warm_capture_if_owned(provider, true, sentinel);
    EXPECT_TRUE(calls.empty());
    warm_capture_if_owned(provider, false, sentinel);
    query(false);
    warm_capture_if_owned(provider, true, sentinel);
    EXPECT_EQ(calls, (std::vector<std::string>{"capture.warm", "capture.warm"}));
}

TEST_F(InstanceLockTest, ReadProdPidHasNoLivenessTest) {
    EXPECT_EQ(read_prod_pid(sentinel), std::nullopt);
    platform::fs::atomic_write(sentinel, "  4242\n");
    EXPECT_EQ(read_prod_pid(sentinel), std::optional<long>(4242));
    platform::fs::atomic_write(sentinel, "x");
    EXPECT_EQ(read_prod_pid(sentinel), std::nullopt);
}

// Claims install process-wide handlers: each case runs in a child process.
TEST_F(InstanceLockTest, ClaimWritesDigitsAndSignalsHonourThePreviousDisposition) {
    const auto path = sentinel;
    // Default disposition: the file goes, then the signal ends the process.
    EXPECT_EXIT(
        {
            platform::fs::atomic_write(path, "999999\n");  // stale: overwritten unread
            claim_prod_active(path);
            auto text = platform::fs::read_file(path);
            if (!text || *text != std::to_string(::getpid())) std::_Exit(10);
            if (stdfs::exists(stdfs::path(path).replace_extension(".pid.tmp"))) std::_Exit(11);
            std::raise(SIGTERM);
            std::_Exit(12);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(stdfs::exists(path));

    // A previous handler runs after the removal.
    EXPECT_EXIT(
        {
            std::signal(SIGINT, [](int) { std::_Exit(7); });
            claim_prod_active(path);
            std::raise(SIGINT);
            std::_Exit(12);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_FALSE(stdfs::exists(path));

    // "Ignore": the file goes and the process keeps running.
    EXPECT_EXIT(
        {
            std::signal(SIGTERM, SIG_IGN);
            claim_prod_active(path);
            std::raise(SIGTERM);
            std::_Exit(stdfs::exists(path) ? 13 : 0);
        },
        ::testing::ExitedWithCode(0), "");

    // The orderly exit releases it as well.
    EXPECT_EXIT(
        {
            claim_prod_active(path);
            std::exit(stdfs::exists(path) ? 5 : 14);
        },
        ::testing::ExitedWithCode(5), "");
    EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(InstanceLockTest, AFailedClaimInstallsNothing) {
    const auto blocked = dir.path() / "file";
    platform::fs::atomic_write(blocked, "not a folder");
    claim_prod_active(blocked / ".prod-active.pid");
    EXPECT_EQ(logs->count("could not write " + (blocked / ".prod-active.pid").string()), 1);
    struct sigaction current{};
    ::sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace murvex::daemon::instance_lock
