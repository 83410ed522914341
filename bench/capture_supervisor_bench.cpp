// The capture supervisor with real capture children on the virtual
// microphone: record_start to the first frame handed to the caller on a warm
// child (p50 and p99), a respawn after kill -9, and a device switch. The
// physical floor of the first frame is one block (64 ms) plus pipe latency.
#include <benchmark/benchmark.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "daemon/capture/supervisor.hpp"
#include "data/config.hpp"
#include "platform/bundle.hpp"
#include "platform/log.hpp"
#include "support/temp_library.hpp"
#include "support/virtual_mic.hpp"
#include "support/wait.hpp"

namespace {

using namespace murvex;
using namespace daemon::capture;
using Seconds = std::chrono::duration<double>;

// A clock whose throttle time can be moved on, so back-to-back switches are
// not refused by the 2 s retarget throttle.
class SkippingClock : public recovery::SupervisorClock {
public:
    double now() const override { return SupervisorClock::now() + skipped_.load(); }
    void skip(double seconds) { skipped_ = skipped_.load() + seconds; }

private:
    std::atomic<double> skipped_{0.0};
};

struct Rig {
    testkit::TempLibrary library;
    testkit::VirtualMic mic{{"murvex_vmic_a", "murvex_vmic_b"}};
    std::shared_ptr<SkippingClock> clock = std::make_shared<SkippingClock>();
    std::unique_ptr<supervisor::SupervisedCaptureProvider> sup;

    Rig() {
        platform::log::set_root_level(platform::log::Level::ERROR);
        mic.apply();
        mic.play("murvex_vmic_a", std::vector<std::int16_t>(1024, 100));
        mic.play("murvex_vmic_b", std::vector<std::int16_t>(1024, 200));
        auto bundle = platform::bundle::load(MURVEX_BUILD_DIR "/Murvex.app");
        if (!bundle) throw std::runtime_error("Murvex.app is not built");
        platform::bundle::set_main_bundle_for_testing(*bundle);
        sup = std::make_unique<supervisor::SupervisedCaptureProvider>(nullptr, clock);
        sup->warm();
        if (!testkit::wait_until([&] { return sup->is_ready(); }, std::chrono::seconds(30)))
            throw std::runtime_error("capture child never became ready");
    }
    ~Rig() {
        sup->shutdown();
        sup.reset();
        platform::bundle::set_main_bundle_for_testing(std::nullopt);
    }
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void report(benchmark::State& state, const std::vector<double>& ms) {
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["max_ms"] = percentile(ms, 1.0);
}

void BM_RecordStartToFirstFrame(benchmark::State& state) {
    Rig rig;
    std::vector<double> ms;
    for (auto _ : state) {
        std::atomic<bool> got{false};
        std::chrono::steady_clock::time_point first;
        const auto pressed = std::chrono::steady_clock::now();
        auto epoch = rig.sup->record_start([&](const wire::CaptureFrame&) {
            if (!got.exchange(true)) first = std::chrono::steady_clock::now();
        });
        if (!epoch || !got) {
            state.SkipWithError("the start did not go live");
            break;
        }
        const double took = Seconds(first - pressed).count();
        state.SetIterationTime(took);
        ms.push_back(took * 1000.0);
        rig.sup->record_stop(*epoch);
    }
    report(state, ms);
}
BENCHMARK(BM_RecordStartToFirstFrame)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_RespawnAfterKill(benchmark::State& state) {
    Rig rig;
    std::vector<double> ms;
    for (auto _ : state) {
        auto child = std::dynamic_pointer_cast<provider::ChildCaptureProvider>(rig.sup->current_child());
        const auto killed = std::chrono::steady_clock::now();
        ::kill(child->pid(), SIGKILL);
        testkit::wait_until([&] { return !child->is_alive(); });
        rig.sup->rewarm();  // the wake probe respawns at once; the watch would within 0.3 s
        if (!testkit::wait_until([&] { return rig.sup->current_child() != child && rig.sup->is_ready(); },
                                 std::chrono::seconds(30))) {
            state.SkipWithError("no ready child after the respawn");
            break;
        }
        const double took = Seconds(std::chrono::steady_clock::now() - killed).count();
        state.SetIterationTime(took);
        ms.push_back(took * 1000.0);
    }
    report(state, ms);
}
BENCHMARK(BM_RespawnAfterKill)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_Retarget(benchmark::State& state) {
    Rig rig;
    std::vector<double> ms;
    const auto path = data::config::CONFIG_PATH();
    std::filesystem::create_directories(path.parent_path());
    bool to_b = true;
    for (auto _ : state) {
        std::ofstream(path) << (to_b ? R"({"input_device_uid": "murvex_vmic_b"})" : R"({"input_device_uid": "murvex_vmic_a"})");
        rig.clock->skip(recovery::RETARGET_MIN_INTERVAL_SEC);
        const auto began = std::chrono::steady_clock::now();
        if (!rig.sup->retarget("picker")) {
            state.SkipWithError("the switch did not land");
            break;
        }
        const double took = Seconds(std::chrono::steady_clock::now() - began).count();
        state.SetIterationTime(took);
        ms.push_back(took * 1000.0);
        to_b = !to_b;
    }
    report(state, ms);
}
BENCHMARK(BM_Retarget)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
