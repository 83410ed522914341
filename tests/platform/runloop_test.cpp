// test-tsan: yes
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runloop.hpp"

using namespace murvex::platform::runloop;
using namespace std::chrono_literals;

// Each test gets a loop driven by a manual clock, so time moves only when the test calls advance,
// plus a trace of call order.
class RunLoopTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    RunLoop loop{clock};
    std::vector<std::string> trace;
};

TEST_F(RunLoopTest, PostedCallsRunInFifoOrderIncludingThoseFromOtherThreadsBeforeStart) {
    loop.call_after([&] { trace.push_back("a"); });
    std::thread([&] { loop.call_after([&] { trace.push_back("b"); }); }).join();
    loop.call_after([&] {
        trace.push_back("c");
        loop.call_after([&] { trace.push_back("e"); });  // posted during a call: runs after those already queued
    });
    loop.call_after([&] { trace.push_back("d"); });
    // Five calls run. a to d were queued beforehand, and e, queued by c while it runs, comes after
    // d within the same drain.
    EXPECT_EQ(loop.run_until_idle(), 5u);
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(RunLoopTest, DelayedCallsFireInDueOrderAtTheirOwnTimes) {
    std::vector<std::pair<std::string, Duration>> fired;
    const auto start = clock->now();
    // Each callback records its name and the clock offset at which it fired.
    auto record = [&](std::string name) { return [&, name] { fired.push_back({name, clock->now() - start}); }; };
    loop.call_later(300ms, record("late"));
    loop.call_later(100ms, record("early"));
    loop.call_later(100ms, record("early-second"));  // same due time: creation order
    auto cancelled = loop.call_later(200ms, record("cancelled"));
    // The handle is stopped before its 200 ms due time, so that call never fires.
    cancelled->stop();

    // At 99 ms nothing is due. The next 250 ms reach 349 ms, past all three remaining calls, and
    // each must report its own due time rather than the end of the advance.
    loop.advance(99ms);
    EXPECT_TRUE(fired.empty());
    loop.advance(250ms);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0], (std::pair<std::string, Duration>{"early", 100ms}));
    EXPECT_EQ(fired[1], (std::pair<std::string, Duration>{"early-second", 100ms}));
    EXPECT_EQ(fired[2], (std::pair<std::string, Duration>{"late", 300ms}));
}

TEST_F(RunLoopTest, RepeatingTimerFiresAtStartKeepsFiringAfterAnErrorAndStopsItself) {
    int fires = 0;
    // The expected timeline is fire 1 at start and fire 2 at 50 ms, which throws. Fires 3 and 4
    // follow at 100 and 150 ms, and the fourth stops the timer.
    loop.add_timer(50ms, [&](Timer& t) {
        ++fires;
        if (fires == 2) throw std::runtime_error("one bad tick");
        if (fires == 4) t.stop();
    });
    loop.run_until_idle();
    EXPECT_EQ(fires, 1);  // first fire at start, no time needed
    loop.advance(49ms);
    EXPECT_EQ(fires, 1);
    loop.advance(1ms);
    EXPECT_EQ(fires, 2);  // threw; the timer stays
    loop.advance(100ms);
    EXPECT_EQ(fires, 4);  // stopped itself at the fourth
    loop.advance(1s);
    EXPECT_EQ(fires, 4);
}

TEST_F(RunLoopTest, ExitHandlersRunOnceLastFirst) {
    loop.add_exit_handler([&] { trace.push_back("first"); });
    loop.add_exit_handler([&] { trace.push_back("second"); });
    // The second call must add nothing, since each handler runs once.
    loop.run_exit_handlers();
    loop.run_exit_handlers();
    EXPECT_EQ(trace, (std::vector<std::string>{"second", "first"}));
}

// Uses the real clock: posts from another thread wake run(), which returns the code given to stop.
TEST(RunLoopRealTime, RunServesPostsFromAnotherThreadAndStops) {
    RunLoop loop;
    std::vector<int> seen;
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) loop.call_after([&, i] { seen.push_back(i); });
        // The stop call is posted after the three pushes, so all three run before the loop ends.
        loop.call_after([&] { loop.stop(7); });
    });
    EXPECT_EQ(loop.run(), 7);
    worker.join();
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(RunLoopRealTime, FdWatchWakesTheLoop) {
    RunLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Writing to the pipe from another thread makes the read end readable, which wakes run and
    // triggers the watch.
    loop.add_fd_watch(fds[0], [&] { loop.stop(3); });
    std::thread([&] { ASSERT_EQ(::write(fds[1], "x", 1), 1); }).join();
    EXPECT_EQ(loop.run(), 3);
    ::close(fds[0]);
    ::close(fds[1]);
}
