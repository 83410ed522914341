// The single-instance listener: a private socket, messages from our own user
// only, and the desktop entry for the URL scheme.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/single_instance.hpp"
#include "platform/fs.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon::single_instance {
namespace {

namespace stdfs = std::filesystem;

TEST(SingleInstance, FirstInstanceListensPrivatelyAndHearsOnlyItsOwnUser) {
    testkit::TempLibrary library;
    platform::runloop::main_loop().reset_for_testing(nullptr);
    std::vector<std::string> heard;
    auto& loop = platform::runloop::main_loop();
    set_message_handler([&](const std::string& message) {
        heard.push_back(message);
        loop.stop();
    });

    exit_if_already_running("com.murvex.test", "reopen");  // takes the slot and returns
    // The socket path is derived from the identifier and lies under the test library's root, so
    // each test gets its own socket.
    const auto sock = socket_path("com.murvex.test");
    EXPECT_TRUE(sock.string().starts_with(library.root().string()));
    // lstat checks the path itself, so a symlink pointing at a socket would fail the S_ISSOCK
    // check. The socket must be 0600 and its directory 0700.
    struct stat st{};
    ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::lstat(sock.parent_path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Only root can switch to another uid, so for any other user the cross-user check is skipped.
    if (::getuid() == 0) {
        // Another user can neither reach the socket nor be heard.
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Exit code 2 means the identity switch failed, and the parent's check counts that as
            // a failure. Exit 0 means forward found no listener or threw; exit 1 means the message
            // got through.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
            try {
                std::_Exit(forward(sock, "murvex://auth?stolen=1") ? 1 : 0);
            } catch (...) {
                std::_Exit(0);
            }
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::optional<int> answered;
    // forward runs on its own thread because the listener is served by the loop on this thread.
    // The handler stops the loop when a message is heard, and the ten-second timer stops it if
    // nothing arrives.
    std::thread peer([&] { answered = forward(sock, "murvex://auth?x=1"); });
    // The listener is an fd watch: it is served by the real loop.
    loop.call_later(std::chrono::seconds(10), [&] { loop.stop(); });
    loop.run();
    peer.join();
    // forward returns the pid of the listening process, which here is this test process.
    EXPECT_EQ(answered, std::optional<int>(::getpid()));
    EXPECT_EQ(heard, (std::vector<std::string>{"murvex://auth?x=1"}));
    platform::runloop::main_loop().reset_for_testing(nullptr);
}

TEST(SingleInstance, NothingListensAtAMissingSocket) {
    testkit::TempDir dir;
    // A socket path that does not exist yields nullopt rather than an exception.
    EXPECT_EQ(forward(dir.path() / "none.sock", "reopen"), std::nullopt);
}

TEST(SingleInstance, DesktopEntryRegistersTheSchemeWithAQuotedPath) {
    testkit::TempDir dir;
    ASSERT_TRUE(install_desktop_entry(dir.path(), "com.murvex.app.dev", "Murvex Dev", "murvex-dev",
                                      "/opt/Murvex Dev.app/Contents/MacOS/murvex"));
    const auto text = platform::fs::read_file(dir.path() / "com.murvex.app.dev.desktop");
    ASSERT_TRUE(text);
    // The binary path contains a space, so Exec must quote it; %u passes the URL being opened.
    EXPECT_NE(text->find("Exec=\"/opt/Murvex Dev.app/Contents/MacOS/murvex\" %u\n"), std::string::npos);
    EXPECT_NE(text->find("MimeType=x-scheme-handler/murvex-dev;\n"), std::string::npos);
}

}  // namespace
}  // namespace murvex::daemon::single_instance
