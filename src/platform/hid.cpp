/*
 * Maps Linux modifier key codes to HID usages, keeps a replaceable process-wide factory for
 * modifier sources, and implements InjectedModifierSource. In the injected source, a test thread
 * queues values and wake-ups that run() delivers on its own thread. All of that source's state
 * sits under one mutex and condition variable. run() releases the lock around each callback, so
 * callbacks can call send, wake or stop without deadlocking. busy_ marks a callback in progress so
 * drain() also waits for it.
 */
#include "platform/hid.hpp"

#include <algorithm>
#include <linux/input-event-codes.h>

namespace murvex::platform::hid {

// The eight modifiers map to consecutive usages 0xE0–0xE7 on page 7, in the order ctrl, shift,
// alt, meta, left side first. Fn gets its own page. Any other code yields nullopt.
std::optional<Usage> usage_for_evdev_code(unsigned code) {
    switch (code) {
        case KEY_LEFTCTRL: return Usage{7, 0xE0};
        case KEY_LEFTSHIFT: return Usage{7, 0xE1};
        case KEY_LEFTALT: return Usage{7, 0xE2};
        case KEY_LEFTMETA: return Usage{7, 0xE3};
        case KEY_RIGHTCTRL: return Usage{7, 0xE4};
        case KEY_RIGHTSHIFT: return Usage{7, 0xE5};
        case KEY_RIGHTALT: return Usage{7, 0xE6};
        case KEY_RIGHTMETA: return Usage{7, 0xE7};
        case KEY_FN: return Usage{0xFF, 3};
        default: return std::nullopt;
    }
}

namespace {
// Both objects are heap-allocated and never destroyed, so they stay valid for calls made while
// other statics are being torn down.
std::mutex& factory_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
SourceFactory& factory_slot() {
    static auto* f = new SourceFactory;
    return *f;
}
}  // namespace

std::shared_ptr<ModifierSource> make_source() {
    SourceFactory factory;
    {
        std::lock_guard lock(factory_mutex());
        // The factory is copied under the lock and called outside it. A factory may therefore call
        // set_source_factory itself, and a concurrent replacement does not affect this call.
        factory = factory_slot();
    }
    // An empty factory falls back to evdev on the default directory.
    return factory ? factory() : make_evdev_source();
}

void set_source_factory(SourceFactory factory) {
    std::lock_guard lock(factory_mutex());
    factory_slot() = std::move(factory);
}

// ---- the injected source ---------------------------------------------------------

void InjectedModifierSource::set_matching(std::vector<Usage> elements) {
    std::lock_guard lock(mu_);
    matching_ = std::move(elements);
}

std::int32_t InjectedModifierSource::open() { return open_result_; }

void InjectedModifierSource::run(const std::function<void(const HidValue&)>& on_value,
                                 const std::function<void()>& on_wake) {
    std::unique_lock lock(mu_);
    // Broadcasting running_ lets waiters see that run() has started. If stop() came first,
    // stopped_ is already true and the loop is skipped.
    running_ = true;
    cv_.notify_all();
    while (!stopped_) {
        // Each pass handles at most one wake-up and then at most one value.
        cv_.wait(lock, [&] { return stopped_ || wake_ || !values_.empty(); });
        if (stopped_) break;
        busy_ = true;
        if (wake_) {
            wake_ = false;
            lock.unlock();
            on_wake();
            lock.lock();
        }
        if (!values_.empty()) {
            HidValue value = values_.front();
            values_.pop_front();
            // Values without an element are always delivered. Others are delivered only if their
            // usage is in matching_ when they leave the queue. Unmatched values are dropped.
            const bool matches = !value.has_element ||
                                 std::find(matching_.begin(), matching_.end(), Usage{value.page, value.usage}) !=
                                     matching_.end();
            lock.unlock();
            if (matches) on_value(value);
            lock.lock();
        }
        busy_ = false;
        cv_.notify_all();
    }
    running_ = false;
    // finished_ lets drain() return even when values are still queued.
    finished_ = true;
    cv_.notify_all();
}

void InjectedModifierSource::wake() {
    std::lock_guard lock(mu_);
    wake_ = true;
    cv_.notify_all();
}

void InjectedModifierSource::stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
}

void InjectedModifierSource::close() {
    std::lock_guard lock(mu_);
    // Only records the call, for tests to check through closed().
    closed_ = true;
}

void InjectedModifierSource::send(HidValue value) {
    std::lock_guard lock(mu_);
    values_.push_back(value);
    cv_.notify_all();
}

bool InjectedModifierSource::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

bool InjectedModifierSource::finished() const {
    std::lock_guard lock(mu_);
    return finished_;
}

bool InjectedModifierSource::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

std::vector<Usage> InjectedModifierSource::matching() const {
    std::lock_guard lock(mu_);
    return matching_;
}

bool InjectedModifierSource::drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // Returns true once the queue is empty with no pending wake-up and no callback running, or
    // once run() has finished. It returns false on timeout, for example when values are queued but
    // run() was never started.
    return cv_.wait_for(lock, timeout, [&] { return finished_ || (values_.empty() && !wake_ && !busy_); });
}

}  // namespace murvex::platform::hid
