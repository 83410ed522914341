// How fast the m4a encoder runs: the one-pass encode of a 10-minute recording
// as a multiple of real time, and the key-up cost of a streamed recording,
// from the last captured chunk to a proven file at its final name.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "data/audio_encoder.hpp"
#include "support/temp_library.hpp"

using namespace murvex::data::audio_encoder;
using namespace std::chrono;

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrame = 1024;  // one capture frame, 64 ms

// Speech-like test signal: a few drifting partials under a slow envelope, so
// the encoder has real work at every frame.
std::vector<Sample> signal(std::size_t count) {
    std::vector<Sample> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = double(i) / kRate;
        const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
        const double v = std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t) + 0.5 * std::sin(2 * M_PI * 720 * t) +
                         0.25 * std::sin(2 * M_PI * 2400 * t);
        out[i] = static_cast<Sample>(9000 * env * v);
    }
    return out;
}

void append_frames(ChunkList& chunks, std::span<const Sample> audio) {
    for (std::size_t pos = 0; pos < audio.size(); pos += kFrame)
        chunks.append(audio.subspan(pos, std::min(kFrame, audio.size() - pos)));
}

void BM_OnePassTenMinutes(benchmark::State& state) {
    const std::size_t samples = 600 * kRate;
    const auto audio = signal(samples);
    murvex::testkit::TempDir dir("murvex-bench");
    warm();
    double seconds_spent = 0;
    int runs = 0;
    for (auto _ : state) {
        const auto path = (dir.path() / ("take" + std::to_string(runs) + ".m4a")).string();
        const auto t0 = steady_clock::now();
        if (!encode_m4a(audio, path, kRate)) state.SkipWithError("encode failed");
        seconds_spent += duration<double>(steady_clock::now() - t0).count();
        ++runs;
        std::filesystem::remove(path);
    }
    const double realtime = 600.0 * runs / seconds_spent;
    state.counters["x_realtime"] = realtime;
    std::printf("one-pass encode of 10 min: %.0fx real time (%.2f s per recording)\n", realtime,
                seconds_spent / runs);
}
BENCHMARK(BM_OnePassTenMinutes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The tail thread has encoded all but the last second when the key goes up;
// measured: stop, joining the chunk list and finalize up to the rename.
void BM_LastChunkToProvenFile(benchmark::State& state) {
    const std::size_t spoken = static_cast<std::size_t>(state.range(0)) * kRate;
    const auto audio = signal(spoken + kRate);
    const std::span<const Sample> all(audio);
    murvex::testkit::TempDir dir("murvex-bench");
    warm();
    double total_ms = 0, worst_ms = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto chunks = std::make_shared<ChunkList>();
        const auto path = (dir.path() / ("take" + std::to_string(runs) + ".m4a")).string();
        auto encoder = StreamingEncoder::start(chunks, path, kRate);
        append_frames(*chunks, all.subspan(0, spoken));
        while (encoder->written() < static_cast<std::int64_t>(spoken)) std::this_thread::sleep_for(milliseconds(5));
        append_frames(*chunks, all.subspan(spoken));  // the last second, not yet encoded
        state.ResumeTiming();

        const auto t0 = steady_clock::now();
        encoder->stop();
        const auto joined = chunks->concat();
        const bool ok = encoder->finalize(joined);
        const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();

        state.PauseTiming();
        if (!ok) state.SkipWithError("finalize failed");
        encoder->abandon();
        std::filesystem::remove(path);
        total_ms += ms;
        worst_ms = std::max(worst_ms, ms);
        ++runs;
        state.ResumeTiming();
    }
    state.counters["mean_ms"] = total_ms / runs;
    state.counters["worst_ms"] = worst_ms;
    std::printf("last chunk to proven file after %lld s of speech: mean %.1f ms, worst %.1f ms\n",
                static_cast<long long>(state.range(0)), total_ms / runs, worst_ms);
}
BENCHMARK(BM_LastChunkToProvenFile)->Arg(10)->Arg(600)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
