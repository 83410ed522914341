// The recording worker's costs: key release to the upload starting (the
// stop, the streamed file's finalise and the hand-off), and the memory the
// worker holds for a dictation that runs to the one-hour cap.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>

#include "daemon/recording_fakes.hpp"

using namespace murvex;
using namespace std::chrono;
namespace rec = daemon::recording;

namespace {

// Peak resident set of this process, in MiB.
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

void BM_ReleaseToUpload(benchmark::State& state) {
    for (auto _ : state) {
        testkit::TempDir dir;
        auto host = std::make_shared<testkit::FakeHost>(dir.path() / "archive");
        daemon::recording_control::RecordingController ctl(host);
        ctl.recording_begin("hold");
        testkit::wait_until([&] { return host->cap.live_seen.load(); });
        host->cap.push(16000 * static_cast<std::size_t>(state.range(0)));
        testkit::wait_until([&] { return host->st.record_encoder.load() != nullptr; });
        const auto t0 = steady_clock::now();
        ctl.recording_end(true, false);
        testkit::wait_until([&] { return !host->transcribed_copy().empty(); }, seconds(60));
        state.SetIterationTime(duration<double>(steady_clock::now() - t0).count());
        testkit::wait_until([&] { return host->worker_done(); });
    }
}
BENCHMARK(BM_ReleaseToUpload)->Arg(5)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MemoryAtHourCap(benchmark::State& state) {
    for (auto _ : state) {
        testkit::TempDir dir;
        auto host = std::make_shared<testkit::FakeHost>(dir.path() / "archive");
        host->settings.save_audio = false;
        host->settings.overlay_enabled = false;
        daemon::recording_control::RecordingController ctl(host);
        const double before = peak_rss_mib();
        ctl.recording_begin("hold");
        testkit::wait_until([&] { return host->cap.live_seen.load(); });
        host->cap.push(16000 * static_cast<std::size_t>(rec::HOLD_MAX_RECORDING_SEC));
        testkit::wait_until([&] { return host->worker_done(); }, seconds(120));
        state.counters["peak_MiB_added"] = peak_rss_mib() - before;
        state.counters["audio_MiB"] = 16000.0 * rec::HOLD_MAX_RECORDING_SEC * 2 / (1024 * 1024);
    }
}
BENCHMARK(BM_MemoryAtHourCap)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
