// test-label: integration
// test-tsan: yes
// The real capture child over real pipes, recording from the virtual microphone.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <unistd.h>

#include "daemon/capture/wire.hpp"
#include "support/capture_child.hpp"
#include "support/virtual_mic.hpp"
#include "support/wait.hpp"

using namespace murvex;
using namespace std::chrono_literals;
namespace wire = daemon::capture::wire;
using testkit::CaptureChild;
using testkit::VirtualMic;

namespace {

const std::vector<std::int16_t>& speech() {
    static const auto samples = testkit::make_speech("Testing the capture child, one two three four.");
    return samples;
}

// A steady tone, plainly unlike the speech.
std::vector<std::int16_t> tone() {
    std::vector<std::int16_t> samples(1600);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>((i % 40 < 20) ? 8000 : -8000);
    return samples;
}

std::vector<std::int16_t> read_frames(CaptureChild& child, std::size_t count) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = 0; i < count; ++i) {
        auto payload = child.next_frame();
        if (!payload) {
            ADD_FAILURE() << "frame " << i << " did not arrive";
            break;
        }
        EXPECT_EQ(payload->size(), 2u * wire::BLOCKSIZE);
        const auto frame = wire::read_frame(*payload);
        samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    }
    return samples;
}

std::string link_of(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

wire::StatusMessage open_report(CaptureChild& child) {
    auto first = child.next_status(20s);
    if (!first) throw std::runtime_error("no open report");
    return *first;
}

}  // namespace

TEST(CaptureChildProcess, RecordsSpeechOnlyBetweenStartAndStop) {
    VirtualMic mic({"murvex_vmic_a", "murvex_vmic_b"});
    mic.play("murvex_vmic_a", speech());

    // A descriptor the child must not inherit.
    int stray[2];
    ASSERT_EQ(::pipe(stray), 0);
    CaptureChild child(mic.env());
    const auto ready = open_report(child);

    // The open report comes first, and describes the default device.
    EXPECT_EQ(ready["kind"], "open_ready");
    EXPECT_TRUE(ready["latency_ms"].is_number_float());
    EXPECT_EQ(ready["device_uid"], "murvex_vmic_a");
    EXPECT_TRUE(ready["device_index"].is_null());
    EXPECT_EQ(ready["device_fell_back"], false);
    EXPECT_TRUE(ready["device_requested"].is_null());
    EXPECT_EQ(ready["available_uids"], (wire::StatusMessage{"murvex_vmic_a", "murvex_vmic_b"}));
    const auto baseline = child.next_status();
    ASSERT_TRUE(baseline);
    EXPECT_EQ((*baseline)["event"], "devices_changed");
    EXPECT_EQ((*baseline)["default_uid"], "murvex_vmic_a");

    // Exactly the three pipes besides the standard streams were inherited.
    const std::string proc = "/proc/" + std::to_string(child.process.pid()) + "/fd/";
    EXPECT_TRUE(link_of(proc + "3").starts_with("pipe:"));
    EXPECT_TRUE(link_of(proc + "4").starts_with("socket:"));
    EXPECT_TRUE(link_of(proc + "5").starts_with("pipe:"));
    const std::set<std::string> ours = {link_of("/proc/self/fd/" + std::to_string(stray[0])),
                                        link_of("/proc/self/fd/" + std::to_string(stray[1]))};
    for (const auto& entry : std::filesystem::directory_iterator(proc))
        EXPECT_FALSE(ours.count(link_of(entry.path().string()))) << "inherited " << entry.path();
    ::close(stray[0]);
    ::close(stray[1]);

    // Nothing flows before record_start: a snapshot reply comes back first.
    auto idle = child.snapshot();
    EXPECT_FALSE(child.frame_waiting());
    EXPECT_EQ(idle["frame_count"], 0);

    // Cycle one: the audio is the speech the microphone plays.
    child.send(wire::CONTROL_RECORD_START);
    auto heard = read_frames(child, 40);
    child.send(wire::CONTROL_RECORD_STOP);
    std::size_t tail = 0;
    auto rest = child.frames_until_cycle_end(&tail);
    heard.insert(heard.end(), rest.begin(), rest.end());
    EXPECT_GT(testkit::best_correlation(std::vector<std::int16_t>(heard.begin() + 4 * 1024, heard.end()), speech()), 0.95);

    // After the stop: no frame, the stream stopped, every callback accounted for.
    auto after = child.snapshot();
    EXPECT_FALSE(child.frame_waiting());
    EXPECT_EQ(after["stream_active"], false);
    EXPECT_EQ(after["stream_stopped"], true);
    // Every forwarded block was a callback; a callback or two may land after
    // the gate closed and before the stream stopped, and is not forwarded.
    const auto callbacks = after["frame_count"].get<std::size_t>();
    EXPECT_GE(callbacks, 40 + tail);
    EXPECT_LE(callbacks, 40 + tail + 3);
    EXPECT_EQ(after["sample_count"].get<std::size_t>(), callbacks * 1024);
    EXPECT_EQ(after["ring_drops"], 0);
    EXPECT_TRUE(after["callback_sched"].contains("native_id"));
    EXPECT_EQ(after["fire_counts"].size(), 6u);

    // A stop without a cycle, and an unknown tag, change nothing.
    child.send(wire::CONTROL_RECORD_STOP);
    child.send("not_a_tag");
    child.snapshot();
    EXPECT_FALSE(child.frame_waiting());

    // Cycle two works the same.
    child.send(wire::CONTROL_RECORD_START);
    read_frames(child, 5);
    child.send(wire::CONTROL_RECORD_STOP);
    child.frames_until_cycle_end();

    // Closing the control pipe is a shutdown: both pipes end, status 0.
    child.control.close();
    EXPECT_EQ(child.next_frame(), std::nullopt);
    EXPECT_EQ(child.next_status(), std::nullopt);
    EXPECT_EQ(child.process.wait_for(10s), 0);
}

TEST(CaptureChildProcess, PinnedDeviceOpensByIndexAndMissingPinFallsBack) {
    VirtualMic mic({"murvex_vmic_a", "murvex_vmic_b"});
    mic.play("murvex_vmic_a", tone());
    mic.play("murvex_vmic_b", speech());

    auto env = mic.env();
    env["MURVEX_CAPTURE_DEVICE_UID"] = "murvex_vmic_b";
    {
        CaptureChild child(env);
        const auto ready = open_report(child);
        EXPECT_EQ(ready["device_uid"], "murvex_vmic_b");
        EXPECT_TRUE(ready["device_index"].is_number_integer());
        EXPECT_EQ(ready["device_fell_back"], false);
        EXPECT_EQ(ready["device_requested"], "murvex_vmic_b");
        child.send(wire::CONTROL_RECORD_START);
        auto heard = read_frames(child, 24);
        child.send(wire::CONTROL_RECORD_STOP);
        child.frames_until_cycle_end();
        const std::vector<std::int16_t> settled(heard.begin() + 4 * 1024, heard.end());
        EXPECT_GT(testkit::best_correlation(settled, speech()), 0.95);
        EXPECT_LT(testkit::best_correlation(settled, tone(), 2048), 0.5);  // not the other device
    }

    env["MURVEX_CAPTURE_DEVICE_UID"] = "murvex_vmic_gone";
    {
        CaptureChild child(env);
        const auto ready = open_report(child);
        EXPECT_EQ(ready["kind"], "open_ready");
        EXPECT_EQ(ready["device_uid"], "murvex_vmic_a");  // the default
        EXPECT_TRUE(ready["device_index"].is_null());
        EXPECT_EQ(ready["device_fell_back"], true);
        EXPECT_EQ(ready["device_requested"], "murvex_vmic_gone");
        child.send(wire::CONTROL_RECORD_START);
        auto heard = read_frames(child, 8);
        child.send(wire::CONTROL_RECORD_STOP);
        child.frames_until_cycle_end();
        EXPECT_GT(testkit::best_correlation(std::vector<std::int16_t>(heard.begin() + 4 * 1024, heard.end()), tone(), 2048),
                  0.95);
    }

    env["MURVEX_CAPTURE_DEVICE_UID"] = "";  // empty is no pin
    CaptureChild child(env);
    const auto ready = open_report(child);
    EXPECT_TRUE(ready["device_requested"].is_null());
    EXPECT_EQ(ready["device_fell_back"], false);
}

TEST(CaptureChildProcess, PausedWriterIsARealStall) {
    VirtualMic mic;
    mic.play("murvex_vmic_a", speech());
    CaptureChild child(mic.env());
    ASSERT_EQ(open_report(child)["kind"], "open_ready");

    child.send(wire::CONTROL_RECORD_START);
    read_frames(child, 5);
    mic.pause("murvex_vmic_a");
    // Drain what was in flight; then nothing comes for a long while.
    while (child.next_frame(400ms)) {
    }
    const auto stalled = child.snapshot();  // the control loop still answers
    EXPECT_EQ(stalled["stream_active"], true);
    mic.resume("murvex_vmic_a");
    EXPECT_TRUE(child.next_frame(5s));
    child.send(wire::CONTROL_RECORD_STOP);
    child.frames_until_cycle_end();
    const auto after = child.snapshot();
    EXPECT_GE(after["gap_max"].get<double>(), 0.35);  // the stall shows as a stretched interval
    EXPECT_LT(after["gap_min"].get<double>(), 0.2);
    EXPECT_EQ(after["ring_drops"], 0);
}

TEST(CaptureChildProcess, EndedWriterFloodsAndTheRingDropsOldest) {
    VirtualMic mic;
    mic.play("murvex_vmic_a", speech());
    CaptureChild child(mic.env());
    ASSERT_EQ(open_report(child)["kind"], "open_ready");

    child.send(wire::CONTROL_RECORD_START);
    read_frames(child, 3);
    // The input ends: the device delivers blocks as fast as it can while we
    // stop reading frames, so the pipe fills and the ring overflows.
    mic.stop_writer("murvex_vmic_a");
    wire::StatusMessage snap;
    ASSERT_TRUE(testkit::wait_until([&] {
        snap = child.snapshot();
        return snap["ring_drops"].get<int>() > 0;
    }));
    EXPECT_GT(snap["frame_count"].get<int>(), 128);
    child.send(wire::CONTROL_RECORD_STOP);
    std::size_t flushed = 0;
    child.frames_until_cycle_end(&flushed);  // the stop still flushes every queued frame
    EXPECT_GE(flushed, 128u);
    const auto after = child.snapshot();
    // Every callback of the cycle was either forwarded, dropped, or came after the gate closed.
    const auto accounted = 3 + static_cast<std::int64_t>(flushed) + after["ring_drops"].get<std::int64_t>();
    EXPECT_GE(after["frame_count"].get<std::int64_t>(), accounted);
    EXPECT_LE(after["frame_count"].get<std::int64_t>(), accounted + 3);
}

TEST(CaptureChildProcess, VanishedApplicationEndsTheChildWithStatusZero) {
    VirtualMic mic;
    CaptureChild child(mic.env());
    ASSERT_EQ(open_report(child)["kind"], "open_ready");
    child.send(wire::CONTROL_RECORD_START);
    read_frames(child, 2);
    // The application dies mid-recording: its ends close. The child's frame
    // writes fail with an error, not SIGPIPE, and the control pipe's end
    // shuts it down.
    child.frames.close();
    child.status.close();
    child.control.close();
    EXPECT_EQ(child.process.wait_for(10s), 0);
}

TEST(CaptureChildProcess, FailedOpenReportsOnceAndEnds) {
    struct Case {
        const char* name;
        bool remove_default;
        const char* factory;
        const char* exc_prefix;
    };
    const std::vector<Case> cases = {
        {"no such device", true, nullptr, "PortAudioError("},
        {"substitute without a colon", false, "nocolon", "StreamFactoryError("},
        {"substitute from a file path", false, "/tmp/source.so:make_stream", "StreamFactoryError("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualMic mic;
        if (c.remove_default) mic.remove_device("murvex_vmic_a");
        auto env = mic.env();
        if (c.factory) env["MURVEX_CAPTURE_STREAM_FACTORY"] = c.factory;
        CaptureChild child(env);
        const auto report = open_report(child);
        EXPECT_EQ(report["kind"], "open_error");
        EXPECT_TRUE(report["exc"].get<std::string>().starts_with(c.exc_prefix)) << report["exc"];
        EXPECT_TRUE(report["latency_ms"].is_number_float());
        EXPECT_EQ(report.size(), 3u);
        EXPECT_EQ(child.next_status(), std::nullopt);  // nothing follows
        EXPECT_EQ(child.next_frame(), std::nullopt);
        EXPECT_EQ(child.process.wait_for(10s), 0);
    }
}

TEST(CaptureChildProcess, MalformedCommandLineNeverRuns) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--capture-child"},
                                                 {"--capture-child", "3", "x", "5"},
                                                 {"--capture-child", "3", "4", "99"}}) {
        std::vector<std::string> argv = {testkit::murvex_executable()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto result = platform::process::run_tool(argv, 10s);
        EXPECT_EQ(result.exit_code, 1);  // refused by the process entry before the child starts
    }
}

TEST(CaptureChildProcess, ReportsDeviceChangesWhileWarm) {
    VirtualMic mic({"murvex_vmic_a", "murvex_vmic_b"});
    CaptureChild child(mic.env());
    ASSERT_EQ(open_report(child)["kind"], "open_ready");
    ASSERT_TRUE(child.next_event("devices_changed"));  // the baseline

    mic.set_default("murvex_vmic_b");
    const auto changed = child.next_event("default_input_changed");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["default_uid"], "murvex_vmic_b");
    EXPECT_TRUE((*changed)["device"].is_number_integer());
    EXPECT_EQ((*changed)["available_uids"], (wire::StatusMessage{"murvex_vmic_a", "murvex_vmic_b"}));

    // The watched device (now b) goes away: the list changes and b is dead.
    mic.remove_device("murvex_vmic_b");
    const auto gone = child.next_event("devices_changed");
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["available_uids"], (wire::StatusMessage{"murvex_vmic_a"}));
    EXPECT_TRUE((*gone)["default_uid"].is_null());
    const auto dead = child.next_event("device_dead");  // the notice follows the list's
    ASSERT_TRUE(dead);
    EXPECT_EQ((*dead)["available_uids"], (wire::StatusMessage{"murvex_vmic_a"}));
    const auto no_default = child.next_event("default_input_changed");  // the default led to b
    ASSERT_TRUE(no_default);
    EXPECT_EQ((*no_default)["device"], 0);  // a readable "no device"
    const auto snap = child.snapshot();
    EXPECT_EQ(snap["fire_counts"]["default_input_changed"].get<int>(), 2);
    EXPECT_EQ(snap["fire_counts"]["device_dead"].get<int>(), 1);
    EXPECT_EQ(snap["device"], 0);

    // Recording still works from the stream's own device.
    child.send(wire::CONTROL_RECORD_START);
    EXPECT_TRUE(child.next_frame());
    child.send(wire::CONTROL_RECORD_STOP);
    child.frames_until_cycle_end();
}

TEST(CaptureChildProcess, OpenHangsWhileTheDeviceHasNoWriter) {
    VirtualMic mic;
    mic.stop_writer("murvex_vmic_a");
    CaptureChild child(mic.env());
    // The open blocks inside the sound library: no report at all.
    EXPECT_EQ(child.next_status(1s), std::nullopt);
    mic.restart_writer("murvex_vmic_a");
    const auto report = child.next_status(20s);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["kind"], "open_ready");
}
