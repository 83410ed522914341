// Capture child latencies on the virtual microphone: a cold spawn up to its
// "open_ready", and "record_start" up to the first frame with a warm child.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "daemon/capture/wire.hpp"
#include "support/capture_child.hpp"
#include "support/virtual_mic.hpp"

using namespace murvex;
namespace wire = daemon::capture::wire;
using Clock = std::chrono::steady_clock;

namespace {

testkit::VirtualMic& mic() {
    static testkit::VirtualMic instance;
    return instance;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ColdSpawnToOpenReady(benchmark::State& state) {
    const auto env = mic().env();
    for (auto _ : state) {
        const auto start = Clock::now();
        testkit::CaptureChild child(env);
        const auto report = child.next_status(std::chrono::seconds(20));
        const double ms = ms_since(start);
        if (!report || (*report)["kind"] != wire::STATUS_OPEN_READY) {
            state.SkipWithError("no open_ready");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        std::printf("cold spawn to open_ready: %.1f ms (child's own open: %.1f ms)\n", ms,
                    (*report)["latency_ms"].get<double>());
    }
}
BENCHMARK(BM_ColdSpawnToOpenReady)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RecordStartToFirstFrame(benchmark::State& state) {
    testkit::CaptureChild child(mic().env());
    if (!child.next_status(std::chrono::seconds(20))) {
        state.SkipWithError("no open report");
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        child.send(wire::CONTROL_RECORD_START);
        const auto frame = child.next_frame();
        const double ms = ms_since(start);
        if (!frame) {
            state.SkipWithError("no frame");
            break;
        }
        state.SetIterationTime(ms / 1000.0);
        std::printf("record_start to first frame: %.1f ms\n", ms);
        child.send(wire::CONTROL_RECORD_STOP);
        child.frames_until_cycle_end();
    }
}
BENCHMARK(BM_RecordStartToFirstFrame)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
