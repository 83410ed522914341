#pragma once
// A shared pointer that several threads load and replace.
//
// Used instead of std::atomic<std::shared_ptr<T>>: libstdc++ 12 releases that
// type's internal lock with relaxed order after a load, so a later store is
// not ordered after the load's read of the pointer (a data race on weakly
// ordered hardware, and one the thread sanitizer reports). A mutex held just
// for the pointer copy gives the same three operations with a sound order.
#include <memory>
#include <mutex>

namespace murvex::platform {

template <typename T>
class SharedSlot {
public:
    SharedSlot() = default;
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    std::shared_ptr<T> load() const {
        std::lock_guard lock(mu_);
        return value_;
    }

    void store(std::shared_ptr<T> value) { exchange(std::move(value)); }

    // The old value is handed back, so its last owner destroys it outside the lock.
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
        {
            std::lock_guard lock(mu_);
            value_.swap(value);
        }
        return value;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
};

}  // namespace murvex::platform
