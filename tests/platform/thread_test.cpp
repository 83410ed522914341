// test-tsan: yes
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/thread.hpp"
#include "support/wait.hpp"

using namespace murvex;

TEST(Spawn, NamesTheThreadAndReportsWhatEscapes) {
    std::mutex mu;
    std::string where;
    std::string what;
    // The hook runs on the spawned thread, so both captured strings are written under mu;
    // rethrowing the exception_ptr inside a try block is how the message is read back out of it.
    platform::set_unhandled_hook([&](std::exception_ptr error, std::string_view w) {
        std::lock_guard lock(mu);
        where = w;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        }
    });
    std::string name_seen;
    platform::spawn("murvex-a-very-long-thread-name", [&] {
        // The thread reads its own comm file, which holds the name the kernel actually keeps;
        // Linux allows 15 characters there, so the 30-character name arrives cut short.
        std::ifstream comm("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm");
        std::getline(comm, name_seen);
        throw std::runtime_error("boom");
    });
    ASSERT_TRUE(testkit::wait_until([&] {
        std::lock_guard lock(mu);
        return !where.empty();
    }));
    // The hook is cleared before the captured locals go out of scope.
    platform::set_unhandled_hook(nullptr);
    std::lock_guard lock(mu);
    EXPECT_EQ(name_seen, "murvex-a-very-l");  // cut to 15 characters
    EXPECT_EQ(where, "thread murvex-a-very-long-thread-name");
    EXPECT_EQ(what, "boom");
}

TEST(Spawn, KeptThreadIsJoinable) {
    std::atomic<int> ran{0};
    // The third argument asks spawn to hand back a joinable thread.
    auto t = platform::spawn("kept", [&] { ran = 1; }, true);
    ASSERT_TRUE(t.joinable());
    t.join();
    EXPECT_EQ(ran, 1);
}
