// test-tsan: yes
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "daemon/capture/child.hpp"
#include "support/wait.hpp"

using namespace murvex::daemon::capture;
using child::CaptureRing;
using murvex::testkit::wait_until;

namespace {

wire::CaptureFrame numbered(int n) { return wire::CaptureFrame{{static_cast<std::int16_t>(n)}}; }

// Records what the ring sends; can hold the drain inside a send.
struct Sink {
    std::mutex mu;
    std::vector<int> sent;
    std::atomic<bool> fail{false};
    void operator()(const wire::CaptureFrame& f) {
        if (fail) throw wire::SendError("peer gone");
        std::lock_guard lock(mu);
        sent.push_back(f.samples.at(0));
    }
    std::vector<int> snapshot() {
        std::lock_guard lock(mu);
        return sent;
    }
};

}  // namespace

TEST(CaptureRing, FullRingDropsOldestAndCountsEachDrop) {
    struct Case {
        int pushes;
        int first_kept;
        int drops;
    };
    for (const Case c : {Case{128, 1, 0}, Case{129, 2, 1}, Case{200, 73, 72}}) {
        SCOPED_TRACE(c.pushes);
        Sink sink;
        int drops = 0;
        CaptureRing ring([&](const wire::CaptureFrame& f) { sink(f); }, child::RING_MAX, [&] { ++drops; });
        for (int i = 1; i <= c.pushes; ++i) ring.enqueue(numbered(i));  // no drain running
        EXPECT_EQ(ring.queued(), 128u);
        EXPECT_EQ(drops, c.drops);
        ring.start();
        ring.stop();
        std::vector<int> expected;
        for (int i = c.first_kept; i <= c.pushes; ++i) expected.push_back(i);
        EXPECT_EQ(sink.snapshot(), expected);  // in order, nothing lost in the flush
    }
}

TEST(CaptureRing, NoDropHookDropsSilently) {
    Sink sink;
    CaptureRing ring([&](const wire::CaptureFrame& f) { sink(f); }, 2, nullptr);
    for (int i = 1; i <= 5; ++i) ring.enqueue(numbered(i));
    ring.start();
    ring.stop();
    EXPECT_EQ(sink.snapshot(), (std::vector<int>{4, 5}));
}

TEST(CaptureRing, CyclesStartOneDrainEachAndStopFlushes) {
    Sink sink;
    CaptureRing ring([&](const wire::CaptureFrame& f) { sink(f); });
    ring.stop();  // without a start: returns at once
    EXPECT_FALSE(ring.draining_thread_alive());

    ring.start();
    ring.start();  // idempotent: still one drain
    EXPECT_TRUE(ring.draining_thread_alive());
    for (int i = 1; i <= 50; ++i) ring.enqueue(numbered(i));
    ring.stop();
    EXPECT_FALSE(ring.draining_thread_alive());
    EXPECT_EQ(sink.snapshot().size(), 50u);

    ring.start();  // a second cycle with a new drain
    ring.enqueue(numbered(51));
    ASSERT_TRUE(wait_until([&] { return sink.snapshot().size() == 51; }));
    ring.stop();
    EXPECT_EQ(sink.snapshot().back(), 51);
    EXPECT_EQ(ring.queued(), 0u);
}

TEST(CaptureRing, WaitingDrainEndsPromptlyOnStop) {
    Sink sink;
    CaptureRing ring([&](const wire::CaptureFrame& f) { sink(f); });
    ring.start();
    ring.stop();  // would hang if the idle drain missed the wake-up
    EXPECT_TRUE(sink.snapshot().empty());
}

TEST(CaptureRing, FailedSendEndsTheDrainButNotTheRing) {
    Sink sink;
    sink.fail = true;
    CaptureRing ring([&](const wire::CaptureFrame& f) { sink(f); }, 4);
    ring.start();
    ring.enqueue(numbered(1));
    ASSERT_TRUE(wait_until([&] { return !ring.draining_thread_alive(); }));
    ring.stop();  // returns at once: the drain already ended
    for (int i = 2; i <= 10; ++i) ring.enqueue(numbered(i));
    EXPECT_EQ(ring.queued(), 4u);  // keeps filling up to its bound

    sink.fail = false;  // a later start drains again
    ring.start();
    ring.stop();
    EXPECT_EQ(sink.snapshot(), (std::vector<int>{7, 8, 9, 10}));
}
