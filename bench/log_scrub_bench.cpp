// Redaction runs on every log record and every report: figures per call.
#include <benchmark/benchmark.h>

#include "daemon/log_scrub.hpp"
#include "daemon/telemetry.hpp"

using namespace murvex::daemon;

static void BM_ScrubCleanLine(benchmark::State& state) {
    const std::string line = "transcribe: response 1834 ms, 212 chars, model=default, retry=0, seq=41";
    for (auto _ : state) benchmark::DoNotOptimize(log_scrub::scrub(line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScrubCleanLine);

static void BM_ScrubLineWithSecrets(benchmark::State& state) {
    const std::string line =
        "refresh failed: POST https://sts.example/v1/token?key=AIzaSyD-abc123 refresh_token=rt-1 "
        "Authorization: Bearer eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl";
    for (auto _ : state) benchmark::DoNotOptimize(log_scrub::scrub(line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScrubLineWithSecrets);

static void BM_BeforeSendTypicalEvent(benchmark::State& state) {
    telemetry::Json event = {{"message", "capture wedge: stop_budget"},
                             {"extra", {{"sys.argv", {"/opt/Murvex.app/Contents/MacOS/murvex"}}}},
                             {"tags", {{"os.version", "12"}, {"wedge.reason", "stop_budget"}}},
                             {"breadcrumbs", {{"values", telemetry::Json::array()}}}};
    for (int i = 0; i < 100; ++i)
        event["breadcrumbs"]["values"].push_back(
            {{"category", "murvex.hotkey"}, {"message", "press"}, {"data", {{"state", "idle"}, {"mode", "hold"}}}});
    for (auto _ : state) {
        telemetry::Json copy = event;
        benchmark::DoNotOptimize(telemetry::before_send(copy));
    }
}
BENCHMARK(BM_BeforeSendTypicalEvent);
