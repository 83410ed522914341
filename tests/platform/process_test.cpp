// test-label: integration
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>

#include "platform/process.hpp"

using namespace murvex::platform;
using namespace std::chrono_literals;

namespace {

// When started as the fd-listing child, print the open descriptors and exit
// before any test runs.
const bool listing_child = [] {
    // This runs during static initialisation of the test binary. Only when MURVEX_TEST_LIST_FDS is
    // set, as it is for the child spawned below, does it print its open descriptors and exit
    // before any test runs.
    if (!std::getenv("MURVEX_TEST_LIST_FDS")) return false;
    DIR* dir = ::opendir("/proc/self/fd");
    // The directory stream holds a descriptor of its own that shows up in the listing, so that
    // number is skipped.
    const int own = ::dirfd(dir);
    std::string out;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == own) continue;
        out += e->d_name;
        out += '\n';
    }
    ::closedir(dir);
    ssize_t n = ::write(1, out.data(), out.size());
    (void)n;
    // _Exit skips atexit handlers and stdio flushing; the listing has already gone out through the
    // raw write to fd 1.
    std::_Exit(0);
}();

// Reads whitespace-separated integers and sorts them, so the check does not depend on directory
// order.
std::vector<int> parse_fds(const std::string& text) {
    std::vector<int> fds;
    std::istringstream in(text);
    for (int fd; in >> fd;) fds.push_back(fd);
    std::sort(fds.begin(), fds.end());
    return fds;
}

}  // namespace

TEST(Process, ChildSeesExactlyTheDescriptorsItWasGiven) {
    int a[2], b[2], stray[2];
    ASSERT_EQ(::pipe(a), 0);
    ASSERT_EQ(::pipe(b), 0);
    ASSERT_EQ(::pipe(stray), 0);  // inheritable, but not passed: must not leak

    process::SpawnOptions options;
    // The child is this same test binary; the environment variable sends it down the listing path
    // above.
    options.argv = {process::self_executable()};
    auto env = process::current_environment();
    env["MURVEX_TEST_LIST_FDS"] = "1";
    options.env = env;
    options.pass_fds = {b[1], a[0]};  // deliberately out of numeric order
    options.stdout_mode = process::Stream::Pipe;
    auto child = process::spawn(options);
    ASSERT_TRUE(child);
    // Passed descriptors are renumbered from 3 in the order given, so b[1] becomes 3 and a[0]
    // becomes 4.
    EXPECT_EQ(child->child_fds(), (std::vector<int>{3, 4}));

    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(child->wait(), 0);
    // Only stdin, stdout, stderr and the two passed descriptors may be open in the child; the
    // stray pipe's ends must not appear.
    EXPECT_EQ(parse_fds(out), (std::vector<int>{0, 1, 2, 3, 4}));
    for (int fd : {a[0], a[1], b[0], b[1], stray[0], stray[1]}) ::close(fd);
}

TEST(Process, PassedDescriptorsKeepTheirOrder) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    process::SpawnOptions options;
    // fd 3 in the child is the null device, fd 4 the pipe's write end.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.argv = {"/bin/sh", "-c", "echo hello >&4"};
    options.pass_fds = {devnull, p[1]};
    auto child = process::spawn(options);
    ASSERT_TRUE(child);
    ::close(p[1]);
    ::close(devnull);
    char buf[16] = {};
    // The parent closes its copy of the write end first, so only the child holds it. The shell
    // writes six bytes, "hello\n", through fd 4.
    ASSERT_EQ(::read(p[0], buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "hello\n");
    EXPECT_EQ(child->wait(), 0);
    ::close(p[0]);
}

TEST(Process, WaitTimesOutThenKillEndsTheChild) {
    process::SpawnOptions options;
    options.argv = {"sleep", "30"};
    auto child = process::spawn(options);
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->wait_for(50ms));
    EXPECT_TRUE(process::pid_alive(child->pid()));
    EXPECT_TRUE(child->kill(SIGKILL));
    // A death by signal is reported as 128 plus the signal number, so SIGKILL gives 137.
    EXPECT_EQ(child->wait_for(5s), 128 + SIGKILL);
}

TEST(Process, RunToolCases) {
    struct Case {
        std::vector<std::string> argv;
        std::chrono::milliseconds timeout;
        std::optional<int> code;
        bool timed_out;
        std::string out;
    } cases[] = {
        {{"printf", "%s", "a b; rm -rf /"}, 5s, 0, false, "a b; rm -rf /"},  // one argument, no shell
        {{"sh", "-c", "exit 3"}, 5s, 3, false, ""},
        {{"sleep", "30"}, 100ms, std::nullopt, true, ""},
        {{"/nonexistent/tool"}, 1s, std::nullopt, false, ""},
    };
    // The cases cover shell metacharacters passed as one literal argument, a nonzero exit code, a
    // timeout that yields no exit code, and a missing executable that yields neither a code nor a
    // timeout.
    for (auto& c : cases) {
        auto r = process::run_tool(c.argv, c.timeout);
        EXPECT_EQ(r.exit_code, c.code) << c.argv[0];
        EXPECT_EQ(r.timed_out, c.timed_out) << c.argv[0];
        EXPECT_EQ(r.out, c.out) << c.argv[0];
    }
}
