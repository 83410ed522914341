// test-label: integration
// The real murvex binary in a temporary Library root: the boot line, the seeded
// layout, the single instance with URL forwarding, the log level, the
// production sentinel and the capture-child switch.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex {
namespace {

namespace stdfs = std::filesystem;
using platform::process::Child;

// Both bundles come from the build directory given at compile time: the development bundle, and
// the production one used by the sentinel test.
const stdfs::path DEV_APP = stdfs::path(MURVEX_BUILD_DIR) / "Murvex Dev.app";
const stdfs::path PROD_APP = stdfs::path(MURVEX_BUILD_DIR) / "Murvex.app";

class AppProcessTest : public ::testing::Test {
protected:
    // Removes MURVEX_LOG_LEVEL and MURVEX_DEV from the inherited environment so the calling shell
    // can't change the result. It points MURVEX_USER_DATA_DIR at the temporary root, then applies
    // env_extra last so a case can set the level again. stdout is discarded and stderr is piped
    // only on request.
    Child launch(const stdfs::path& app, std::vector<std::string> args = {},
                 std::map<std::string, std::string> env_extra = {}, bool pipe_stderr = false) {
        platform::process::SpawnOptions options;
        options.argv = {(app / "Contents" / "MacOS" / "murvex").string()};
        options.argv.insert(options.argv.end(), args.begin(), args.end());
        auto env = platform::process::current_environment();
        env.erase("MURVEX_LOG_LEVEL");
        env.erase("MURVEX_DEV");
        env["MURVEX_USER_DATA_DIR"] = library.root().string();
        for (auto& [k, v] : env_extra) env[k] = v;
        options.env = env;
        options.stdout_mode = platform::process::Stream::Null;
        options.stderr_mode = pipe_stderr ? platform::process::Stream::Pipe : platform::process::Stream::Null;
        auto child = platform::process::spawn(options);
        if (!child) throw std::runtime_error("spawn failed");
        // Each pid is recorded so TearDown can kill any instance a failing assertion left running.
        running.push_back(child->pid());
        return std::move(*child);
    }
    void TearDown() override {
        for (pid_t pid : running) ::kill(pid, SIGKILL);
    }
    // A missing log reads as empty text, so wait_for_log keeps polling until the file appears.
    std::string log_text(const stdfs::path& log) { return platform::fs::read_file(log).value_or(""); }
    bool wait_for_log(const stdfs::path& log, const std::string& needle) {
        return testkit::wait_until([&] { return log_text(log).find(needle) != std::string::npos; });
    }
    stdfs::path dev_log() { return library.root() / "Logs" / "Murvex-Dev" / "daemon.log"; }
    stdfs::path prod_log() { return library.root() / "Logs" / "Murvex" / "daemon.log"; }

    testkit::TempLibrary library;
    std::vector<pid_t> running;
};

TEST_F(AppProcessTest, BootsSeedsTheLayoutAndASecondLaunchForwardsAndBacksOff) {
    auto first = launch(DEV_APP);
    ASSERT_TRUE(wait_for_log(dev_log(), "listeners gated on onboarding completion"));
    const std::string text = log_text(dev_log());
    const std::string first_line = text.substr(0, text.find('\n'));
    // The first log line must be the boot line: a millisecond timestamp, two spaces, INFO, two
    // spaces, then this exact pid.
    EXPECT_TRUE(std::regex_match(first_line,
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  INFO  boot: pid=)" +
                                            std::to_string(first.pid()))))
        << first_line;

    // The layout and the settings file seeded from the bundle's template.
    const auto support = library.root() / "Application Support";
    for (const auto& dir : {support / "Murvex", support / "Murvex-Dev", support / "Murvex" / "sounds",
                            support / "Murvex" / "audio-dev"})
        EXPECT_TRUE(stdfs::is_directory(dir)) << dir;
    EXPECT_EQ(platform::fs::read_file(support / "Murvex-Dev" / "config.json"),
              platform::fs::read_file(DEV_APP / "Contents" / "Resources" / "default-config.json"));
    const auto desktop = platform::fs::read_file(DEV_APP / "Contents" / "Resources" / "com.murvex.app.dev.desktop");
    ASSERT_TRUE(desktop);
    EXPECT_NE(desktop->find("MimeType=x-scheme-handler/murvex-dev;"), std::string::npos);

    // A legacy agent file that appears now must survive a second launch:
    // the second instance leaves before any step with side effects.
    const auto legacy = library.root() / "LaunchAgents" / "com.murvex.app.dev.plist";
    // Written only after the first instance has booted, so only the second launch could remove it.
    ASSERT_TRUE(platform::fs::atomic_write(legacy, "<plist><dict/></plist>"));

    // The second launch carries a URL. It must exit 0 and log its own boot and back-off naming the
    // first pid, and the first instance logs the URL's keys, in order, as it routes it.
    auto second = launch(DEV_APP, {"murvex-dev://auth?state=abc&x=1"});
    EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::optional<int>(0));
    EXPECT_TRUE(wait_for_log(dev_log(), "pid=" + std::to_string(second.pid())));
    const std::string backoff = "another instance already running (pid=" + std::to_string(first.pid()) + "); backing off";
    EXPECT_NE(log_text(dev_log()).find(backoff), std::string::npos);
    // The first instance received the URL and routed it to "auth".
    EXPECT_TRUE(wait_for_log(dev_log(), "murvex://auth missing required params; keys=['state', 'x']"));
    EXPECT_TRUE(stdfs::exists(legacy));

    // Without a URL the second launch asks the first to reopen.
    auto third = launch(DEV_APP);
    EXPECT_EQ(third.wait_for(std::chrono::seconds(10)), std::optional<int>(0));
    EXPECT_TRUE(wait_for_log(dev_log(), "main window unavailable (section=home)"));

    first.kill(SIGTERM);
    // wait_for returns a value only once the process has ended, so a value here means SIGTERM
    // stopped the first instance.
    EXPECT_TRUE(first.wait_for(std::chrono::seconds(10)));
}

TEST_F(AppProcessTest, LogLevelComesFromTheEnvironment) {
    struct Case {
        const char* value;
        std::optional<int> status;  // none: keeps running
        bool boot_line;
    };
    // "warning" keeps running but suppresses the INFO boot line. "bogus" and the empty string make
    // the process exit 1, leaving a created but empty log. "notset" keeps running and writes the
    // boot line.
    for (const Case& c : std::vector<Case>{{"warning", std::nullopt, false}, {"bogus", 1, false}, {"", 1, false},
                                           {"notset", std::nullopt, true}}) {
        SCOPED_TRACE(std::string("'") + c.value + "'");
        std::error_code ec;
        // The logs are cleared for each case, so the exists and empty checks see only this launch.
        stdfs::remove_all(library.root() / "Logs", ec);
        auto child = launch(DEV_APP, {}, {{"MURVEX_LOG_LEVEL", c.value}}, true);
        if (c.status) {
            EXPECT_EQ(child.wait_for(std::chrono::seconds(10)), c.status);
            EXPECT_TRUE(stdfs::exists(dev_log()));
            EXPECT_EQ(log_text(dev_log()), "");
        } else {
            // The provenance complaint of this unproven development bundle is an ERROR line.
            ASSERT_TRUE(wait_for_log(dev_log(), "rebuild the bundle from this worktree"));
            EXPECT_EQ(log_text(dev_log()).find("boot: pid=") != std::string::npos, c.boot_line);
            child.kill(SIGTERM);
            child.wait_for(std::chrono::seconds(10));
        }
    }
}

TEST_F(AppProcessTest, ProductionSentinelHoldsThePidAndSigtermRemovesIt) {
    const auto sentinel = library.root() / "Application Support" / "Murvex" / ".prod-active.pid";
    auto app = launch(PROD_APP);
    ASSERT_TRUE(testkit::wait_until([&] { return stdfs::exists(sentinel); }));
    // The sentinel's whole content is the running pid in decimal, with no newline.
    EXPECT_EQ(platform::fs::read_file(sentinel), std::optional<std::string>(std::to_string(app.pid())));
    ASSERT_TRUE(wait_for_log(prod_log(), "listeners gated on onboarding completion"));
    app.kill(SIGTERM);
    // The handler removes the file, then the default disposition ends the process by the signal.
    EXPECT_EQ(app.wait_for(std::chrono::seconds(10)), std::optional<int>(128 + SIGTERM));
    EXPECT_FALSE(stdfs::exists(sentinel));
}

TEST_F(AppProcessTest, CaptureChildSwitchWithBadArgumentsExitsOneAndTouchesNothing) {
    // These are a missing argument, a non-numeric one and an extra one after a leading flag, all
    // naming descriptors that are not open.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--capture-child", "3", "4"}, std::vector<std::string>{"--capture-child", "3", "x", "5"},
          std::vector<std::string>{"-v", "--capture-child", "3", "4", "9"}}) {  // 3 to 9 are not open
        auto child = launch(DEV_APP, args);
        EXPECT_EQ(child.wait_for(std::chrono::seconds(10)), std::optional<int>(1));
    }
    // The library root stays empty: no folder, log or sentinel is created before the arguments are
    // rejected.
    EXPECT_TRUE(stdfs::is_empty(library.root()));
}

}  // namespace
}  // namespace murvex
