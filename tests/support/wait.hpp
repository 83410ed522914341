// Deadline waits: tests wait on a condition, never on a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/runloop.hpp"

namespace murvex::testkit {

// Re-checks `done` until it holds or the deadline passes; true when it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the main loop's posted work while waiting.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return platform::runloop::main_loop().pump_until(done, timeout);
}

// Runs the real main loop (timers, posted work and descriptor watches, as the
// application runs it) until `done` holds or the deadline passes. `done` is
// checked on the loop's own thread, so a stop can never slip in before the
// loop starts.
inline bool run_loop_until(const std::function<bool()>& done,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto& loop = platform::runloop::main_loop();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ok = false;
    auto check = loop.add_timer(std::chrono::milliseconds(2), [&](platform::runloop::Timer& timer) {
        ok = done();
        if (!ok && std::chrono::steady_clock::now() < deadline) return;
        timer.stop();
        loop.stop();
    });
    loop.run();
    check->stop();
    return ok;
}

}  // namespace murvex::testkit
