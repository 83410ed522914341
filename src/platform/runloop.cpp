/*
 * Implements an event loop run by one thread. Other threads post callbacks, timers and descriptor
 * watches under one mutex and wake the loop through an eventfd. run_until_idle runs each posted
 * callback before any timer and returns once neither has work due; run then blocks in poll on the
 * eventfd, the watched descriptors and the nearest timer deadline. Timers sit in a heap and are
 * dropped lazily once their active flag is cleared. advance steps a ManualClock through due timers
 * for tests, and main_loop is a process-wide instance that is never destroyed.
 */
#include "platform/runloop.hpp"

#include <algorithm>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/thread.hpp"

namespace murvex::platform::runloop {

// A null clock means the steady clock; the constructing thread owns the loop until run or
// run_until_idle rebinds it. If eventfd fails, wake_fd_ stays negative and wake does nothing.
RunLoop::RunLoop(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()), owner_(std::this_thread::get_id()) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RunLoop::~RunLoop() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RunLoop::wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // Adds 1 to the eventfd counter; because the descriptor is nonblocking, a write that would
    // overflow the counter fails instead of blocking, and the descriptor is still readable.
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
}

void RunLoop::call_after(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        posted_.push_back(std::move(fn));
    }
    wake();
}

std::shared_ptr<Timer> RunLoop::schedule(Duration first_delay, Duration interval, bool repeats,
                                         std::function<void(Timer&)> fn) {
    // The due time and a fresh sequence number are both set under the lock before the timer joins
    // the heap.
    auto timer = std::make_shared<Timer>();
    timer->repeats_ = repeats;
    timer->interval_ = interval;
    timer->fn_ = std::move(fn);
    {
        std::lock_guard lock(mu_);
        timer->due_ = clock_->now() + first_delay;
        timer->seq_ = next_seq_++;
        timers_.push_back(timer);
        // Swapping TimerOrder's arguments turns the standard max-heap into a min-heap, so the
        // front is the timer TimerOrder ranks first.
        std::push_heap(timers_.begin(), timers_.end(), [](auto& a, auto& b) { return TimerOrder{}(b, a); });
    }
    wake();
    return timer;
}

std::shared_ptr<Timer> RunLoop::call_later(Duration delay, std::function<void()> fn) {
    return schedule(delay, Duration{}, false, [fn = std::move(fn)](Timer&) { fn(); });
}

std::shared_ptr<Timer> RunLoop::add_timer(Duration interval, std::function<void(Timer&)> fn) {
    // The first firing is due at once, then one every interval.
    return schedule(Duration{}, interval, true, std::move(fn));
}

int RunLoop::add_fd_watch(int fd, std::function<void()> on_readable) {
    int id;
    {
        std::lock_guard lock(mu_);
        id = next_watch_id_++;
        watches_[id] = {fd, std::move(on_readable)};
    }
    // The wake makes a blocked run rebuild its poll set with the new descriptor.
    wake();
    return id;
}

// A removal made during a poll pass still lets that pass call the old callback, since run works
// from a copy.
void RunLoop::remove_fd_watch(int id) {
    std::lock_guard lock(mu_);
    watches_.erase(id);
}

// Exceptions are reported and swallowed so one failing callback cannot end the loop.
void RunLoop::invoke(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        report_unhandled(std::current_exception(), "run loop callback");
    }
}

// Takes one callback under the lock and runs it unlocked, so it can post more work or schedule
// timers.
bool RunLoop::run_one_posted() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mu_);
        if (posted_.empty()) return false;
        fn = std::move(posted_.front());
        posted_.pop_front();
    }
    invoke(fn);
    return true;
}

bool RunLoop::fire_one_due_timer(TimePoint now) {
    auto later = [](auto& a, auto& b) { return TimerOrder{}(b, a); };
    std::shared_ptr<Timer> timer;
    {
        std::lock_guard lock(mu_);
        // Stopped timers are dropped as they surface.
        while (!timers_.empty() && !timers_.front()->active_) {
            std::pop_heap(timers_.begin(), timers_.end(), later);
            timers_.pop_back();
        }
        if (timers_.empty() || timers_.front()->due_ > now) return false;
        std::pop_heap(timers_.begin(), timers_.end(), later);
        timer = timers_.back();
        timers_.pop_back();
    }
    // Runs without the lock; the callback receives its own Timer, and a repeating timer that is
    // inactive afterwards is not queued again.
    invoke([&] { timer->fn_(*timer); });
    if (!timer->repeats_) {
        timer->active_ = false;
        return true;
    }
    if (!timer->active_) return true;
    std::lock_guard lock(mu_);
    // Missed firings are skipped rather than replayed in a burst.
    TimePoint next = timer->due_ + timer->interval_;
    const TimePoint current = clock_->now();
    if (next <= current) next = current + std::max(timer->interval_, Duration(1));
    timer->due_ = next;
    timer->seq_ = next_seq_++;
    timers_.push_back(timer);
    std::push_heap(timers_.begin(), timers_.end(), later);
    return true;
}

// Linear scan that ignores inactive timers, which may still sit in the heap.
std::optional<TimePoint> RunLoop::next_due() {
    std::lock_guard lock(mu_);
    std::optional<TimePoint> best;
    for (auto& t : timers_)
        if (t->active_ && (!best || t->due_ < *best)) best = t->due_;
    return best;
}

std::size_t RunLoop::run_until_idle() {
    // Returns how many callbacks and timers ran.
    bind_to_current_thread();
    std::size_t count = 0;
    for (;;) {
        if (run_one_posted()) { ++count; continue; }
        if (fire_one_due_timer(clock_->now())) { ++count; continue; }
        return count;
    }
}

void RunLoop::advance(Duration d) {
    auto manual = std::dynamic_pointer_cast<ManualClock>(clock_);
    if (!manual) throw std::logic_error("RunLoop::advance needs a ManualClock");
    // Each due timer runs with the clock set to its own due time, so during advance(100 ms) a
    // timer due at +30 ms sees now at +30; repeats that fall inside the window fire again before
    // the target is reached.
    const TimePoint target = manual->now() + d;
    run_until_idle();
    for (;;) {
        auto due = next_due();
        if (!due || *due > target) break;
        // The clock never moves backwards for a timer that is already overdue.
        if (*due > manual->now()) manual->set(*due);
        run_until_idle();
    }
    manual->set(target);
    run_until_idle();
}

bool RunLoop::pump_until(const std::function<bool()>& done, Duration timeout) {
    // The deadline is real steady time, whatever clock the loop uses.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        run_until_idle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd pfd{wake_fd_, POLLIN, 0};
        ::poll(&pfd, 1, 2);  // woken at once by a post; the short cap rechecks `done`
        std::uint64_t drained;
        // Draining the counter makes the next poll block again until a new wake.
        ssize_t ignored = ::read(wake_fd_, &drained, sizeof drained);
        (void)ignored;
    }
}

int RunLoop::run() {
    bind_to_current_thread();
    running_ = true;
    stop_requested_ = false;
    while (!stop_requested_) {
        run_until_idle();
        if (stop_requested_) break;
        // Slot 0 is the eventfd, paired with a null callback so the indices of the two vectors
        // line up.
        std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
        std::vector<std::function<void()>> callbacks{nullptr};
        {
            // Watches are copied under the lock and polled without it.
            std::lock_guard lock(mu_);
            for (auto& [id, watch] : watches_) {
                fds.push_back({watch.first, POLLIN, 0});
                callbacks.push_back(watch.second);
            }
        }
        int timeout_ms = -1;
        if (auto due = next_due()) {
            // Rounded up so poll does not return just before the timer is due; overdue timers give
            // 0 and waits are capped at 60 s.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - clock_->now()).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        // A timeout or poll error goes straight back to run_until_idle.
        if (ready <= 0) continue;
        if (fds[0].revents & POLLIN) {
            std::uint64_t drained;
            ssize_t ignored = ::read(wake_fd_, &drained, sizeof drained);
            (void)ignored;
        }
        // Hangups and errors also call the watch, so its callback can read EOF or remove itself.
        for (std::size_t i = 1; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) invoke(callbacks[i]);
    }
    running_ = false;
    return exit_code_;
}

void RunLoop::stop(int code) {
    exit_code_ = code;
    stop_requested_ = true;
    // The wake makes a blocked poll return so run sees the request.
    wake();
}

bool RunLoop::is_loop_thread() const { return owner_.load() == std::this_thread::get_id(); }
void RunLoop::bind_to_current_thread() { owner_ = std::this_thread::get_id(); }

void RunLoop::add_exit_handler(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    exit_handlers_.push_back(std::move(fn));
}

void RunLoop::run_exit_handlers() {
    // Only the first call runs the handlers.
    if (exit_handlers_ran_.exchange(true)) return;
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard lock(mu_);
        // Swapping out under the lock lets a handler register more without deadlock; those are not
        // run.
        handlers.swap(exit_handlers_);
    }
    // Last registered runs first, as with atexit.
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) invoke(*it);
}

void RunLoop::terminate(int code) {
    run_exit_handlers();
    std::exit(code);
}

void RunLoop::reset_for_testing(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(mu_);
    clock_ = clock ? std::move(clock) : std::make_shared<SteadyClock>();
    posted_.clear();
    timers_.clear();
    watches_.clear();
    exit_handlers_.clear();
    exit_handlers_ran_ = false;
    stop_requested_ = false;
    owner_ = std::this_thread::get_id();
}

RunLoop& main_loop() {
    // Never destroyed, so callbacks and exit handlers run during shutdown still find the loop.
    static RunLoop* loop = new RunLoop;
    return *loop;
}

void call_after(std::function<void()> fn) { main_loop().call_after(std::move(fn)); }

std::shared_ptr<Timer> call_later(double secs, std::function<void()> fn) {
    return main_loop().call_later(seconds(secs), std::move(fn));
}

bool is_main_thread() { return main_loop().is_loop_thread(); }

}  // namespace murvex::platform::runloop
