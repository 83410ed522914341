// The main thread's run loop: posted calls in FIFO order, delayed calls,
// repeating timers and fd watches, over an injectable clock. Tests drive it in
// step mode (run_until_idle, advance) instead of run().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace murvex::platform::runloop {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

inline Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

class SteadyClock : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to; safe to read from any thread.
class ManualClock : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
    TimePoint now() const override { return TimePoint(Duration(now_.load())); }
    void advance(Duration d) { now_ += d.count(); }
    void set(TimePoint t) { now_ = t.time_since_epoch().count(); }

private:
    std::atomic<Duration::rep> now_;
};

class RunLoop;

class Timer {
public:
    void stop() { active_ = false; }
    bool active() const { return active_; }
    Duration interval() const { return interval_; }

private:
    friend class RunLoop;
    std::atomic<bool> active_{true};
    bool repeats_ = false;
    Duration interval_{};
    TimePoint due_{};
    std::uint64_t seq_ = 0;
    std::function<void(Timer&)> fn_;
};

class RunLoop {
public:
    explicit RunLoop(std::shared_ptr<Clock> clock = nullptr);
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // From any thread; calls queued before the loop runs are kept and run once it does.
    void call_after(std::function<void()> fn);
    std::shared_ptr<Timer> call_later(Duration delay, std::function<void()> fn);
    // Fires once at start, then every `interval`; the callback may stop it.
    std::shared_ptr<Timer> add_timer(Duration interval, std::function<void(Timer&)> fn);

    // Calls `on_readable` on the loop whenever `fd` can be read. Real mode only.
    int add_fd_watch(int fd, std::function<void()> on_readable);
    void remove_fd_watch(int id);

    // Runs until stop(); returns the code given to stop.
    int run();
    void stop(int code = 0);
    bool running() const { return running_; }

    // Step mode. Runs posted calls and due timers until none is left.
    std::size_t run_until_idle();
    // Moves the (manual) clock forward, firing each timer at its own due time.
    void advance(Duration d);
    // Blocks the calling thread running the loop until `done` or the deadline; true when done.
    bool pump_until(const std::function<bool()>& done, Duration timeout);

    bool is_loop_thread() const;
    void bind_to_current_thread();
    TimePoint now() const { return clock_->now(); }
    std::shared_ptr<Clock> clock() const { return clock_; }

    void add_exit_handler(std::function<void()> fn);
    void run_exit_handlers();  // once; later calls do nothing
    [[noreturn]] void terminate(int code);

    // Drops every queued call, timer and exit handler and installs a new clock.
    void reset_for_testing(std::shared_ptr<Clock> clock);

private:
    struct TimerOrder {
        bool operator()(const std::shared_ptr<Timer>& a, const std::shared_ptr<Timer>& b) const {
            return a->due_ != b->due_ ? a->due_ < b->due_ : a->seq_ < b->seq_;
        }
    };
    std::shared_ptr<Timer> schedule(Duration first_delay, Duration interval, bool repeats,
                                    std::function<void(Timer&)> fn);
    bool run_one_posted();
    bool fire_one_due_timer(TimePoint now);
    std::optional<TimePoint> next_due();
    void wake();
    void invoke(const std::function<void()>& fn);

    mutable std::mutex mu_;
    std::shared_ptr<Clock> clock_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::shared_ptr<Timer>> timers_;  // kept as a heap by TimerOrder
    std::map<int, std::pair<int, std::function<void()>>> watches_;
    int next_watch_id_ = 1;
    std::uint64_t next_seq_ = 0;
    std::vector<std::function<void()>> exit_handlers_;
    std::atomic<bool> exit_handlers_ran_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<int> exit_code_{0};
    std::atomic<std::thread::id> owner_;
    int wake_fd_ = -1;
};

// The application's main loop (leaked: it outlives every detached thread).
RunLoop& main_loop();

// Shorthands on the main loop.
void call_after(std::function<void()> fn);
std::shared_ptr<Timer> call_later(double seconds, std::function<void()> fn);
bool is_main_thread();

}  // namespace murvex::platform::runloop
