// test-tsan: yes
// The child worker in this process, on real pipes, with a scripted input
// stream and hardware: the cases a real device cannot be made to produce.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <poll.h>
#include <thread>

#include "daemon/capture/child.hpp"
#include "platform/audio_devices.hpp"

using namespace murvex::daemon::capture;
using namespace std::chrono_literals;
namespace hal = murvex::platform::audio_devices;

namespace {

// Delivers numbered blocks on its own thread while started.
class ScriptedStream : public child::InputStream {
public:
    struct Script {
        bool stop_fails = false;
        bool start_fails = false;
    };
    // Stores its own copy of the params, so the feeder thread can keep using the blocksize and
    // callback after the factory's argument is gone.
    ScriptedStream(const child::StreamParams& params, Script script) : params_(params), script_(script) {}
    // Joining in the destructor keeps the feeder thread from outliving the object it captures
    // through this.
    ~ScriptedStream() override { stop_feeder(); }

    // Throws before touching running_, so a refused start leaves no thread behind. The exchange
    // makes a second start a no-op; assigning over a still-joinable std::thread would terminate
    // the process.
    void start() override {
        if (script_.start_fails) throw std::runtime_error("start refused");
        if (running_.exchange(true)) return;
        feeder_ = std::thread([this] {
            std::unique_lock lock(mu_);
            while (running_) {
                // Every sample in a block carries the block's number, so the reader recovers the
                // order from samples[0]. For example, the third block holds only 2s. next_ is only
                // touched under mu_.
                std::vector<std::int16_t> block(params_.blocksize, static_cast<std::int16_t>(next_++));
                // The lock is released around the callback, so stop_feeder can take mu_ and clear
                // running_ while a block is being delivered.
                lock.unlock();
                params_.callback(block.data(), block.size(), 0);
                lock.lock();
                // Waiting on cv_ instead of sleeping lets stop_feeder wake the thread at once. The
                // predicate rechecks running_, so a notify sent before the wait is not lost.
                cv_.wait_for(lock, 2ms, [this] { return !running_; });  // a simulated device's pace
            }
        });
    }
    void stop() override {
        // With stop_fails the throw comes before the feeder stops, so blocks keep arriving until
        // close or destruction.
        if (script_.stop_fails) throw std::runtime_error("stop refused");
        stop_feeder();
    }
    void close() override { stop_feeder(); }
    std::optional<bool> is_active() const override { return running_.load(); }
    // Both states come from the same flag, so they always disagree.
    std::optional<bool> is_stopped() const override { return !running_.load(); }
    std::optional<double> cpu_load() const override { return std::nullopt; }

private:
    // running_ is cleared under mu_ so the feeder cannot miss it between its predicate check and
    // blocking. The join then waits out any callback in flight.
    void stop_feeder() {
        {
            std::lock_guard lock(mu_);
            running_ = false;
        }
        cv_.notify_all();
        if (feeder_.joinable()) feeder_.join();  // no callback after stop returns
    }

    child::StreamParams params_;
    Script script_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<bool> running_{false};
    // The block counter is not reset by stop, so a restarted stream continues the numbering.
    int next_ = 0;
    std::thread feeder_;
};

// Every uint32 property read throws here, which makes the worker's listener install fail while
// capture itself can still open.
struct HalWhoseReadsFail : hal::FakeAudioHal {
    std::optional<std::uint32_t> read_uint32(hal::ObjectId, hal::Selector) override {
        throw std::runtime_error("property interface unavailable");
    }
};

class ChildWorker : public ::testing::Test {
protected:
    // Each case registers three factories under source "test", and run selects one by its
    // "test:name" string. The HAL factory returns hal_override when a test sets it, and otherwise
    // the fake with the single default device "vmic".
    void SetUp() override {
        fake_hal = std::make_shared<hal::FakeAudioHal>();
        fake_hal->set_devices({{"vmic", "vmic"}});
        fake_hal->set_default("vmic");
        hal::set_hal_factory([this] { return hal_override ? hal_override : fake_hal; });
        child::register_stream_factory("test", "steady", [](const child::StreamParams& p) {
            return std::make_unique<ScriptedStream>(p, ScriptedStream::Script{});
        });
        child::register_stream_factory("test", "stop_fails", [](const child::StreamParams& p) {
            return std::make_unique<ScriptedStream>(p, ScriptedStream::Script{.stop_fails = true});
        });
        child::register_stream_factory("test", "start_fails", [](const child::StreamParams& p) {
            return std::make_unique<ScriptedStream>(p, ScriptedStream::Script{.start_fails = true});
        });
        ::unsetenv(child::DEVICE_UID_ENV);
    }
    void TearDown() override {
        // Closing the app's control end first lets a worker still waiting for commands return, so
        // the join below cannot hang.
        control_app.close();
        if (worker.joinable()) worker.join();
        hal::set_hal_factory(nullptr);
        ::unsetenv(child::STREAM_FACTORY_ENV);
    }

    // Builds the frames pipe, the control socket pair and the status pipe, keeps the app ends on
    // the test side and gives the child ends to the worker thread. exit_status stays -1 until the
    // worker returns.
    void run(const char* factory) {
        ::setenv(child::STREAM_FACTORY_ENV, factory, 1);
        auto [fr, fw] = wire::make_pipe();
        auto [ca, cc] = wire::make_socket_pair();
        auto [sr, sw] = wire::make_pipe();
        frames_app = std::move(fr);
        control_app = std::move(ca);
        status_app = std::move(sr);
        send_child = std::move(fw);
        control_child = std::move(cc);
        status_child = std::move(sw);
        worker = std::thread([this] { exit_status = child::run_capture_child_guarded(send_child, control_child, status_child); });
    }

    wire::StatusMessage next_status() {
        auto payload = status_app.recv_bytes();
        if (!payload) throw std::runtime_error("status pipe ended");
        return wire::decode_status(*payload);
    }
    bool frame_waiting() {
        // A zero timeout makes this a non-blocking check that is true only if something is already
        // readable on the frames pipe.
        pollfd pfd{frames_app.fd(), POLLIN, 0};
        return ::poll(&pfd, 1, 0) > 0;
    }
    // Reads exactly count frames and throws if a cycle-end marker or end-of-file comes first. A
    // frame's number is its first sample, as ScriptedStream writes it.
    std::vector<int> frames(std::size_t count) {
        std::vector<int> numbers;
        while (numbers.size() < count) {
            auto payload = frames_app.recv_bytes();
            if (!payload || wire::is_cycle_end(*payload)) throw std::runtime_error("cycle ended early");
            numbers.push_back(wire::read_frame(*payload).samples.at(0));
        }
        return numbers;
    }
    // Frame numbers up to the cycle-end marker.
    std::vector<int> cycle() {
        std::vector<int> numbers;
        for (;;) {
            auto payload = frames_app.recv_bytes();
            if (!payload) throw std::runtime_error("frame pipe ended inside a cycle");
            if (wire::is_cycle_end(*payload)) return numbers;
            numbers.push_back(wire::read_frame(*payload).samples.at(0));
        }
    }

    std::shared_ptr<hal::FakeAudioHal> fake_hal;
    // When set before run, this replaces fake_hal as the HAL every factory call returns.
    std::shared_ptr<hal::AudioHal> hal_override;
    wire::Connection frames_app, control_app, status_app, send_child, control_child, status_child;
    std::thread worker;
    // Atomic because the worker thread writes it while the test thread reads it.
    std::atomic<int> exit_status{-1};
};

// True for an empty or one-element list. For example, {4,5,6} passes and {4,6} fails.
bool consecutive(const std::vector<int>& numbers) {
    for (std::size_t i = 1; i < numbers.size(); ++i)
        if (numbers[i] != numbers[i - 1] + 1) return false;
    return true;
}

}  // namespace

TEST_F(ChildWorker, CyclesLoseNoFrameAndNeverMix) {
    run("test:steady");
    EXPECT_EQ(next_status()["kind"], "open_ready");
    EXPECT_EQ(next_status()["event"], "devices_changed");

    control_app.send_control(wire::CONTROL_RECORD_START);
    control_app.send_control(wire::CONTROL_RECORD_START);  // repeated: one drain, counters restart
    // Reading 20 frames while the gate is open shows that blocks flow before any stop.
    auto first = frames(20);
    control_app.send_control(wire::CONTROL_RECORD_STOP);
    // The frames after the stop, up to the marker, must continue the same run, so nothing is
    // dropped at the stop.
    for (int n : cycle()) first.push_back(n);
    EXPECT_TRUE(consecutive(first));

    control_app.send_control(wire::CONTROL_RECORD_START);
    auto second = frames(10);
    control_app.send_control(wire::CONTROL_RECORD_STOP);
    for (int n : cycle()) second.push_back(n);
    EXPECT_TRUE(consecutive(second));
    if (!first.empty() && !second.empty()) {
        // A later cycle only carries higher numbers, so no block from the first cycle leaks into
        // the second.
        EXPECT_GT(second.front(), first.back());
    }

    control_app.send_control(wire::CONTROL_DIAG_SNAPSHOT);
    const auto snap = next_status();
    EXPECT_EQ(snap["event"], "snapshot");
    // A block may land after the gate closed and before the stream stopped.
    EXPECT_GE(snap["frame_count"].get<std::size_t>(), second.size());
    EXPECT_LE(snap["frame_count"].get<std::size_t>(), second.size() + 1);
    // The snapshot came after the cycle end, and no stray frame remains in the pipe.
    EXPECT_FALSE(frame_waiting());

    // Shutdown in the middle of a cycle still flushes it, then ends both pipes.
    control_app.send_control(wire::CONTROL_RECORD_START);
    control_app.send_control(wire::CONTROL_SHUTDOWN);
    EXPECT_TRUE(consecutive(cycle()));
    // Both app ends then see end-of-file, which recv_bytes reports as nullopt.
    EXPECT_EQ(frames_app.recv_bytes(), std::nullopt);
    EXPECT_EQ(status_app.recv_bytes(), std::nullopt);
    worker.join();
    EXPECT_EQ(exit_status, 0);
}

TEST_F(ChildWorker, StopFailingRightAfterTheOpenIsAnOpenError) {
    run("test:stop_fails");
    const auto report = next_status();
    EXPECT_EQ(report["kind"], "open_error");
    // The exception is reported as its type followed by the quoted message, and the worker still
    // exits 0 with both pipes closed.
    EXPECT_EQ(report["exc"], "runtime_error('stop refused')");
    EXPECT_EQ(status_app.recv_bytes(), std::nullopt);
    EXPECT_EQ(frames_app.recv_bytes(), std::nullopt);
    worker.join();
    EXPECT_EQ(exit_status, 0);
}

TEST_F(ChildWorker, UnregisteredSubstituteIsAnOpenError) {
    run("test:no_such_factory");
    const auto report = next_status();
    EXPECT_EQ(report["kind"], "open_error");
    // A name not registered under the source yields a StreamFactoryError that names both the
    // source and the name.
    EXPECT_EQ(report["exc"], "StreamFactoryError('stream source test has no no_such_factory')");
}

TEST_F(ChildWorker, WithoutDiagnosticsRecordingStillWorks) {
    hal_override = std::make_shared<HalWhoseReadsFail>();
    run("test:steady");
    EXPECT_EQ(next_status()["kind"], "open_ready");
    const auto failed = next_status();
    // The listener failure takes the place of the devices_changed event that normally follows
    // open_ready.
    EXPECT_EQ(failed["event"], "listener_install_failed");
    EXPECT_EQ(failed["exc"], "runtime_error('property interface unavailable')");

    control_app.send_control(wire::CONTROL_DIAG_SNAPSHOT);  // answered with nothing
    control_app.send_control(wire::CONTROL_RECORD_START);
    control_app.send_control(wire::CONTROL_RECORD_STOP);
    EXPECT_TRUE(consecutive(cycle()));
    // Closing control ends the worker, and the status pipe then closes without any snapshot.
    control_app.close();
    EXPECT_EQ(status_app.recv_bytes(), std::nullopt);  // no snapshot ever came
    worker.join();
    EXPECT_EQ(exit_status, 0);
}

TEST_F(ChildWorker, FailedStartEndsTheChildWithStatusZero) {
    run("test:start_fails");
    EXPECT_EQ(next_status()["kind"], "open_ready");
    control_app.send_control(wire::CONTROL_RECORD_START);
    // A start that throws ends the worker on its own, without a shutdown command or a closed
    // control socket.
    worker.join();
    EXPECT_EQ(exit_status, 0);
}

TEST_F(ChildWorker, DeviceStateFailureIsNullNotEmpty) {
    fake_hal->set_default_read_fails(true);
    // Replaces SetUp's factory, so building any HAL throws.
    hal::set_hal_factory([]() -> std::shared_ptr<hal::AudioHal> { throw std::runtime_error("no audio system"); });
    run("test:steady");
    const auto ready = next_status();
    EXPECT_EQ(ready["kind"], "open_ready");
    // When device state cannot be read, these fields are null instead of an empty list or string.
    EXPECT_TRUE(ready["available_uids"].is_null());
    EXPECT_TRUE(ready["device_uid"].is_null());
    EXPECT_EQ(next_status()["event"], "listener_install_failed");
}
