// test-label: integration
// test-tsan: yes
// The supervisor driving real capture children (the built murvex executable)
// that record from the virtual microphone: kill -9 idle and mid-recording, a
// stalled writer before the first frame and mid-recording, a stop that hangs
// in the child, and a device switch between two virtual devices.
#include "daemon/capture/supervisor.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "capture_fakes.hpp"
#include "data/config.hpp"
#include "platform/bundle.hpp"
#include "platform/process.hpp"
#include "support/temp_library.hpp"
#include "support/virtual_mic.hpp"
#include "support/wait.hpp"

namespace murvex::daemon::capture::supervisor {
namespace {

using namespace std::chrono_literals;
using testkit::wait_until;
using testkit::capture::Recorders;

constexpr std::int16_t kLevelA = 1111;
constexpr std::int16_t kLevelB = -2222;

pid_t pid_of(const ChildPtr& child) {
    auto real = std::dynamic_pointer_cast<provider::ChildCaptureProvider>(child);
    return real ? real->pid() : -1;
}

// Gone and reaped: no process, not even a zombie, under that number.
bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// The share of samples at `level`: which microphone a cycle heard.
double share_at(const std::vector<std::int16_t>& samples, std::int16_t level) {
    if (samples.empty()) return 0.0;
    return static_cast<double>(std::count(samples.begin(), samples.end(), level)) / static_cast<double>(samples.size());
}

// What one press collected.
struct Press {
    std::mutex mu;
    std::vector<std::int16_t> samples;
    std::atomic<int> frames{0}, live{0}, give_ups{0}, deaths{0};
    provider::FrameHandler on_frame() {
        return [this](const CaptureFrame& f) {
            std::lock_guard lock(mu);
            samples.insert(samples.end(), f.samples.begin(), f.samples.end());
            ++frames;
        };
    }
    std::vector<std::int16_t> heard() {
        std::lock_guard lock(mu);
        return samples;
    }
};

class RealChildTest : public ::testing::Test {
protected:
    testkit::TempLibrary library;
    testkit::VirtualMic mic{{"murvex_vmic_a", "murvex_vmic_b"}};
    Recorders rec;
    std::unique_ptr<SupervisedCaptureProvider> sup;

    RealChildTest() {
        mic.apply();  // the children inherit the virtual devices
        mic.play("murvex_vmic_a", std::vector<std::int16_t>(1024, kLevelA));
        mic.play("murvex_vmic_b", std::vector<std::int16_t>(1024, kLevelB));
        auto bundle = platform::bundle::load(MURVEX_BUILD_DIR "/Murvex.app");
        if (!bundle) throw std::runtime_error("Murvex.app is not built");
        platform::bundle::set_main_bundle_for_testing(*bundle);
    }
    ~RealChildTest() override {
        if (sup) sup->shutdown();
        sup.reset();
        platform::bundle::set_main_bundle_for_testing(std::nullopt);
    }

    void boot() {
        sup = std::make_unique<SupervisedCaptureProvider>();
        sup->warm();
        ASSERT_TRUE(wait_until([&] { return sup->is_ready(); }, 20s));
    }
    std::optional<std::int64_t> press(Press& p, const Event* abort = nullptr) {
        return sup->record_start(p.on_frame(), [&p] { ++p.live; }, [&p] { ++p.give_ups; }, [&p] { ++p.deaths; }, abort);
    }
};

TEST_F(RealChildTest, KilledIdleChildIsReplacedAndReaped) {
    boot();
    const pid_t first = pid_of(sup->current_child());
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return pid_of(sup->current_child()) != first && sup->is_ready(); }, 20s));
    EXPECT_TRUE(reaped(first));
    EXPECT_EQ(rec.logs->starting("capture child died idle - respawning child_cycle=0").size(), 1u);

    // The replacement records.
    Press p;
    auto epoch = press(p);
    ASSERT_TRUE(epoch);
    EXPECT_EQ(p.live, 1);
    ASSERT_TRUE(wait_until([&] { return p.frames.load() >= 8; }));
    sup->record_stop(*epoch);
    EXPECT_GT(share_at(p.heard(), kLevelA), 0.5);
}

TEST_F(RealChildTest, KilledRecordingChildEndsTheCycleOnceThenIsReplaced) {
    boot();
    Press p;
    auto epoch = press(p);
    ASSERT_TRUE(epoch);
    ASSERT_EQ(p.live, 1);
    ASSERT_TRUE(wait_until([&] { return p.frames.load() >= 4; }));
    const pid_t recording = pid_of(sup->current_child());
    ASSERT_EQ(::kill(recording, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return p.give_ups.load() == 1; }));
    EXPECT_EQ(rec.faults->named("wedge", "record_child_death").size(), 1u);
    // Nothing replaces the child inside the cycle.
    EXPECT_EQ(pid_of(sup->current_child()), recording);
    const int heard = p.frames.load();
    sup->record_stop(*epoch);
    EXPECT_EQ(p.frames.load(), heard);  // the frames already held stay the caller's
    ASSERT_TRUE(wait_until([&] { return pid_of(sup->current_child()) != recording && sup->is_ready(); }, 20s));
    EXPECT_TRUE(reaped(recording));
    EXPECT_EQ(p.give_ups, 1);
}

TEST_F(RealChildTest, StalledWriterBeforeTheFirstFrameRespawnsThenGivesUp) {
    boot();
    mic.pause("murvex_vmic_a");
    {
        // What the microphone buffered before the stall is still audio: one
        // press takes it all, until nothing more comes.
        Press drain;
        auto epoch = press(drain);
        ASSERT_TRUE(epoch);
        int seen = -1;
        auto changed = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_until(
            [&] {
                const int count = drain.frames.load();
                const auto now = std::chrono::steady_clock::now();
                if (count != seen) {
                    seen = count;
                    changed = now;
                }
                return now - changed > 400ms;  // six blocks' time without a frame
            },
            10s));
        sup->record_stop(*epoch);
    }
    Press p;
    Event release;  // never set: the press is held throughout
    auto epoch = press(p, &release);
    ASSERT_TRUE(epoch);
    EXPECT_EQ(p.live, 0);
    EXPECT_EQ(p.deaths, 1);
    EXPECT_EQ(rec.faults->named("breadcrumb", "start respawn").size(), 4u);
    EXPECT_EQ(rec.faults->named("wedge", "start_giveup").size(), 1u);
    EXPECT_FALSE(sup->is_recording());

    // With the microphone back, the next press is live on the respawned child.
    mic.resume("murvex_vmic_a");
    Press again;
    auto next = press(again, &release);
    ASSERT_TRUE(next);
    EXPECT_EQ(again.live, 1);
    sup->record_stop(*next);
}

TEST_F(RealChildTest, StallMidRecordingIsUnderDeliveryAndReplacesTheChild) {
    boot();
    const pid_t first = pid_of(sup->current_child());
    Press p;
    auto epoch = press(p);
    ASSERT_TRUE(epoch);
    ASSERT_EQ(p.live, 1);
    ASSERT_TRUE(wait_until([&] { return p.frames.load() >= 8; }));  // about half a second of audio
    mic.pause("murvex_vmic_a");
    std::this_thread::sleep_for(3s);  // the stall itself: held time that delivers nothing
    mic.resume("murvex_vmic_a");
    sup->record_stop(*epoch);
    EXPECT_EQ(rec.logs->starting("under-delivered cycle - replacing child idle").size(), 1u);
    EXPECT_NE(pid_of(sup->current_child()), first);
    EXPECT_TRUE(reaped(first));
    EXPECT_TRUE(sup->is_ready());
}

TEST_F(RealChildTest, StopThatHangsInTheChildIsKilledAfterTheBudget) {
    boot();
    const pid_t child = pid_of(sup->current_child());
    ASSERT_EQ(::kill(child, SIGSTOP), 0);  // the child stops answering, as a wedged close would
    const auto started = std::chrono::steady_clock::now();
    sup->shutdown();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 490ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(rec.faults->named("wedge", "stop_budget").size(), 1u);
    EXPECT_EQ(sup->current_child(), nullptr);
    EXPECT_TRUE(wait_until([&] { return reaped(child); }));
}

TEST_F(RealChildTest, RetargetLandsOnTheOtherDeviceWithTheOldChildGone) {
    boot();
    const pid_t old = pid_of(sup->current_child());
    EXPECT_EQ(sup->current_child()->device_status()["device_uid"], "murvex_vmic_a");

    const auto path = data::config::CONFIG_PATH();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << R"({"input_device_uid": "murvex_vmic_b"})";
    ASSERT_TRUE(sup->retarget("picker"));
    EXPECT_NE(pid_of(sup->current_child()), old);
    EXPECT_TRUE(wait_until([&] { return reaped(old); }));
    const auto status = sup->current_child()->device_status();
    EXPECT_EQ(status["device_uid"], "murvex_vmic_b");
    EXPECT_EQ(status["device_requested"], "murvex_vmic_b");
    EXPECT_EQ(status["device_fell_back"], false);

    Press p;
    auto epoch = press(p);
    ASSERT_TRUE(epoch);
    ASSERT_TRUE(wait_until([&] { return p.frames.load() >= 8; }));
    sup->record_stop(*epoch);
    EXPECT_GT(share_at(p.heard(), kLevelB), 0.5);
    EXPECT_EQ(share_at(p.heard(), kLevelA), 0.0);
}

}  // namespace
}  // namespace murvex::daemon::capture::supervisor
