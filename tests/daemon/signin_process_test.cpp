// test-label: integration
// The real binary with a private keyring: a sign-in callback forwarded by a
// second launch reaches the running instance's sign-in, which refuses a state
// it never minted, and the tokens never reach the log file.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/secret_service.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex {
namespace {

namespace stdfs = std::filesystem;

const stdfs::path DEV_APP = stdfs::path(MURVEX_BUILD_DIR) / "Murvex Dev.app";

// Builds the command line from the dev bundle's binary plus any extra arguments and points the
// child at the test's library through MURVEX_USER_DATA_DIR. MURVEX_LOG_LEVEL is removed so an
// inherited level cannot change what the child writes to the log. A failed spawn throws, so
// callers always get a live Child back.
platform::process::Child launch(const testkit::TempLibrary& library, std::vector<std::string> args = {}) {
    platform::process::SpawnOptions options;
    options.argv = {(DEV_APP / "Contents" / "MacOS" / "murvex").string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    auto env = platform::process::current_environment();
    env.erase("MURVEX_LOG_LEVEL");
    env["MURVEX_USER_DATA_DIR"] = library.root().string();
    options.env = env;
    options.stdout_mode = platform::process::Stream::Null;
    options.stderr_mode = platform::process::Stream::Null;
    auto child = platform::process::spawn(options);
    if (!child) throw std::runtime_error("spawn failed");
    return std::move(*child);
}

TEST(SigninProcessTest, AForwardedCallbackWithAForeignStateIsRefusedAndItsTokensStayOutOfTheLog) {
    testkit::SecretServiceSession keyring;
    ASSERT_TRUE(keyring.ok()) << keyring.error();
    testkit::TempLibrary library;
    const auto log = library.root() / "Logs" / "Murvex-Dev" / "daemon.log";
    auto text = [&] { return platform::fs::read_file(log).value_or(""); };

    // The first launch becomes the running instance, and its signed-out boot line is awaited so
    // the second launch starts only after the first has booted.
    auto first = launch(library);
    ASSERT_TRUE(testkit::wait_until([&] { return text().find("no keychain entry at boot; starting signed out") !=
                                                 std::string::npos; }));
    // The second launch carries a state this instance never minted. It is expected to forward the
    // URL and exit with status 0.
    auto second = launch(library, {"murvex-dev://auth/callback?id_token=SECRETIDTOKEN&refresh_token=SECRETREFRESH"
                                   "&state=forged-state"});
    EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::optional<int>(0));
    EXPECT_TRUE(testkit::wait_until([&] {
        return text().find("murvex://auth callback rejected: state nonce unknown (not minted by this process)") !=
               std::string::npos;
    }));
    // The callback's prefix up to "id_token=" must reach the log, while neither token value may
    // appear anywhere in it.
    EXPECT_NE(text().find("AE kAEGetURL: murvex-dev://auth/callback?id_token="), std::string::npos);
    EXPECT_EQ(text().find("SECRETIDTOKEN"), std::string::npos);
    EXPECT_EQ(text().find("SECRETREFRESH"), std::string::npos);
    // The instance is stopped with SIGTERM, and the wait is bounded so a hung child cannot stall
    // the test.
    first.kill(SIGTERM);
    first.wait_for(std::chrono::seconds(10));
}

}  // namespace
}  // namespace murvex
