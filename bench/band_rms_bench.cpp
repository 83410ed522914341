// The voice-band level of one 1,024-sample capture block (64 ms of audio):
// two 512-point slices for the level meter, one 1,024-point slice for the
// microphone check, and the meter's whole per-block work with the speech
// gate. Each run prints its share of the 64 ms real-time budget.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "audio/band_rms.hpp"
#include "audio/noise_floor.hpp"

using namespace murvex::audio;

namespace {

constexpr double kBlockSeconds = 1024.0 / band_rms::SAMPLE_RATE;

std::vector<float> speechlike_block() {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 40.0f);
    std::vector<float> block(1024);
    for (std::size_t j = 0; j < block.size(); ++j) {
        const double t = static_cast<double>(j) / band_rms::SAMPLE_RATE;
        block[j] = static_cast<float>(900.0 * std::sin(2 * std::numbers::pi * 220.0 * t) +
                                      300.0 * std::sin(2 * std::numbers::pi * 1800.0 * t)) + noise(rng);
    }
    return block;
}

// The loop's wall time per block against the block's own 64 ms:
// `budget_share` is the fraction of real time spent, `x_realtime` how many
// times faster than real time the measurement runs.
struct BudgetTimer {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void report(benchmark::State& state) const {
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double audio = static_cast<double>(state.iterations()) * kBlockSeconds;
        state.counters["budget_share"] = spent / audio;
        state.counters["x_realtime"] = audio / spent;
    }
};

void BM_BandSubRms(benchmark::State& state) {
    const auto block = speechlike_block();
    const int bins = static_cast<int>(state.range(0));
    (void)band_rms::band_sub_rms(block, bins);  // plans are built once, outside the timing
    BudgetTimer timer;
    for (auto _ : state) benchmark::DoNotOptimize(band_rms::band_sub_rms(block, bins));
    timer.report(state);
}
BENCHMARK(BM_BandSubRms)->Arg(2)->Arg(1);

// What the level meter does per capture block: convert, measure, recombine,
// gate.
void BM_MeterBlock(benchmark::State& state) {
    std::vector<std::int16_t> frame(1024);
    const auto source = speechlike_block();
    for (std::size_t j = 0; j < frame.size(); ++j) frame[j] = static_cast<std::int16_t>(source[j]);
    noise_floor::NoiseFloor gate;
    std::vector<float> block(frame.size());
    BudgetTimer timer;
    for (auto _ : state) {
        for (std::size_t j = 0; j < frame.size(); ++j) block[j] = static_cast<float>(frame[j]);
        const auto levels = band_rms::band_sub_rms(block, 2);
        const double level = std::sqrt((levels[0] * levels[0] + levels[1] * levels[1]) / 2.0);
        benchmark::DoNotOptimize(gate.observe(level));
    }
    timer.report(state);
}
BENCHMARK(BM_MeterBlock);

}  // namespace
