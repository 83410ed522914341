// The voice-band level of one 1,024-sample capture block (64 ms of audio):
// two 512-point slices for the level meter, one 1,024-point slice for the
// microphone check, and the meter's whole per-block work with the speech
// gate. Each run prints its share of the 64 ms real-time budget.
#include <benchmark/benchmark.h>

#include <cmath>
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

// The mean time per block as a share of the block's own duration.
void report_budget(benchmark::State& state) {
    state.counters["realtime_ratio"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["blocks_per_64ms"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate);
}

void BM_BandSubRms(benchmark::State& state) {
    const auto block = speechlike_block();
    const int bins = static_cast<int>(state.range(0));
    (void)band_rms::band_sub_rms(block, bins);  // plans are built once, outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(band_rms::band_sub_rms(block, bins));
    report_budget(state);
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
    for (auto _ : state) {
        for (std::size_t j = 0; j < frame.size(); ++j) block[j] = static_cast<float>(frame[j]);
        const auto levels = band_rms::band_sub_rms(block, 2);
        const double level = std::sqrt((levels[0] * levels[0] + levels[1] * levels[1]) / 2.0);
        benchmark::DoNotOptimize(gate.observe(level));
    }
    report_budget(state);
}
BENCHMARK(BM_MeterBlock);

}  // namespace
