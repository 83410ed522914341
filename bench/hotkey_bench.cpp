// The two paths that run most often: a HID value reaching the hotkey machine,
// and the 50 ms watchdog tick when nothing changed.
#include <benchmark/benchmark.h>

#include "daemon/fake_daemon.hpp"
#include "daemon/hotkey.hpp"
#include "daemon/watchdog.hpp"
#include "platform/desktop_headless.hpp"

using namespace murvex;

static daemon::hotkey::HotkeyController make_controller() {
    return daemon::hotkey::HotkeyController([](const std::string&, bool) { return true; }, [](bool, bool) {},
                                            [] { return true; },
                                            [] { return daemon::hotkey::HotkeyConfig{"right_shift", "hold", 4}; });
}

static void BM_HidValueOfAnotherKey(benchmark::State& state) {
    auto ctrl = make_controller();
    for (auto _ : state) ctrl.hid_callback({true, 7, 0xE1, 1});
}
BENCHMARK(BM_HidValueOfAnotherKey);

static void BM_HidPressAndRelease(benchmark::State& state) {
    auto ctrl = make_controller();
    for (auto _ : state) {
        ctrl.hid_callback({true, 7, 0xE5, 1});
        ctrl.hid_callback({true, 7, 0xE5, 0});
    }
}
BENCHMARK(BM_HidPressAndRelease);

static void BM_WatchdogTickSteady(benchmark::State& state) {
    auto clock = std::make_shared<platform::runloop::ManualClock>();
    platform::desktop::set_current(std::make_shared<platform::desktop::HeadlessDesktop>());
    testkit::FakeDaemon host(clock);
    testkit::FakeRecordingState rs;
    daemon::watchdog::WatchdogState ws;
    auto ctrl = make_controller();
    host.ctrl = &ctrl;
    daemon::watchdog::tick(host, ws, rs);  // first paint and verification
    for (auto _ : state) {
        clock->advance(std::chrono::milliseconds(1));
        daemon::watchdog::tick(host, ws, rs);
    }
    state.counters["paints"] = static_cast<double>(host.paints.size());
}
BENCHMARK(BM_WatchdogTickSteady);
