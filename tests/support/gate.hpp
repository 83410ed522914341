// Holds a scripted server answer until the test releases it. Outlive the
// server that uses it: its destructor releases whatever still waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace murvex::testkit {

struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    void hold() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
    void release() {
        {
            std::lock_guard lock(mu);
            open = true;
        }
        cv.notify_all();
    }
    ~Gate() { release(); }
};

}  // namespace murvex::testkit
