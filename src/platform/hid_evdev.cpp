// Keyboards read through libevdev. Only devices that report at least one
// modifier key are kept; values of other keys never leave this file.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <libevdev/libevdev.h>

#include "platform/hid.hpp"
#include "platform/log.hpp"

namespace murvex::platform::hid {
namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get_logger("murvex.hid");
    return l;
}

// A device is kept only if it reports at least one of these key codes.
constexpr unsigned MODIFIER_CODES[] = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT, KEY_LEFTMETA, KEY_RIGHTCTRL,
                                       KEY_RIGHTSHIFT, KEY_RIGHTALT, KEY_RIGHTMETA, KEY_FN};

class EvdevModifierSource : public ModifierSource {
public:
    explicit EvdevModifierSource(std::filesystem::path dir) : dir_(std::move(dir)) {
        // A non-blocking eventfd that wake() and stop() write to, so a poll() blocked in run()
        // returns.
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~EvdevModifierSource() override {
        // Devices are released before the wake fd is closed.
        close();
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    void set_matching(std::vector<Usage> elements) override { matching_ = std::move(elements); }

    std::int32_t open() override {
        int denied = 0;
        std::error_code ec;
        // Directory errors land in ec, so a missing directory yields no entries and
        // OPEN_NO_DEVICE.
        for (auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
            const std::string name = entry.path().filename().string();
            if (!name.starts_with("event")) continue;
            int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) {
                // The boolean adds 0 or 1, counting open failures caused by permissions only.
                denied += errno == EACCES || errno == EPERM;
                continue;
            }
            libevdev* dev = nullptr;
            // When libevdev_new_from_fd fails, the fd is closed here before moving on.
            if (libevdev_new_from_fd(fd, &dev) != 0) {
                ::close(fd);
                continue;
            }
            const bool keyboard = libevdev_has_event_type(dev, EV_KEY) &&
                                  std::any_of(std::begin(MODIFIER_CODES), std::end(MODIFIER_CODES),
                                              [&](unsigned c) { return libevdev_has_event_code(dev, EV_KEY, c); });
            if (!keyboard) {
                libevdev_free(dev);
                ::close(fd);
                continue;
            }
            devices_.push_back({fd, dev});
        }
        if (!devices_.empty()) return OPEN_OK;
        // OPEN_NOT_PERMITTED is returned only when nothing was kept and at least one open failed
        // for permission reasons.
        return denied > 0 ? OPEN_NOT_PERMITTED : OPEN_NO_DEVICE;
    }

    void run(const std::function<void(const HidValue&)>& on_value, const std::function<void()>& on_wake) override {
        while (!stopped_) {
            // The poll set is rebuilt each pass because devices may have been dropped. Index 0 is
            // the wake fd, and device k sits at index k + 1. The timeout is infinite.
            std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
            for (auto& d : devices_) fds.push_back({d.fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                // Any poll failure other than an interrupt propagates out of run() as an
                // exception.
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t n;
                // Reading resets the eventfd counter, so several wake() or stop() calls collapse
                // into one pass. Checking stopped_ afterwards means a stop never triggers on_wake.
                ssize_t ignored = ::read(wake_fd_, &n, sizeof n);
                (void)ignored;
                if (stopped_) break;
                on_wake();
            }
            // Iterating backwards means that erasing devices_[i-1] does not shift entries not yet
            // visited. The loop stops at 1 to skip the wake fd.
            for (std::size_t i = fds.size() - 1; i >= 1; --i) {
                if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    drop_device(i - 1);  // unplugged
                    continue;
                }
                if (fds[i].revents & POLLIN) read_device(devices_[i - 1], on_value);
            }
        }
    }

    void wake() override { signal(); }

    void stop() override {
        stopped_ = true;
        signal();
    }

    void close() override {
        for (auto& d : devices_) {
            libevdev_free(d.dev);
            ::close(d.fd);
        }
        devices_.clear();
    }

private:
    struct Device {
        int fd;
        libevdev* dev;
    };

    void signal() {
        const std::uint64_t one = 1;
        // A non-blocking write adds 1 to the counter. If the counter would overflow, the write
        // fails instead of blocking, and the result is ignored.
        ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
        (void)ignored;
    }

    void drop_device(std::size_t index) {
        logger().info("hid: input device went away");
        libevdev_free(devices_[index].dev);
        ::close(devices_[index].fd);
        devices_.erase(devices_.begin() + static_cast<long>(index));
    }

    void read_device(Device& d, const std::function<void(const HidValue&)>& on_value) {
        input_event ev{};
        unsigned flag = LIBEVDEV_READ_FLAG_NORMAL;
        for (;;) {
            int rc = libevdev_next_event(d.dev, flag, &ev);
            // After dropped events, libevdev reports SYNC. Switching to the sync flag receives the
            // events that restore the device state, and once those run out with EAGAIN, normal
            // reading resumes. EAGAIN in normal mode, or any error, ends the read.
            if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                flag = LIBEVDEV_READ_FLAG_SYNC;  // replay what was missed after a buffer overrun
            } else if (rc == -EAGAIN && flag == LIBEVDEV_READ_FLAG_SYNC) {
                flag = LIBEVDEV_READ_FLAG_NORMAL;
                continue;
            } else if (rc != LIBEVDEV_READ_STATUS_SUCCESS) {
                return;
            }
            // Only key events pass. The event's value is forwarded unchanged, so an evdev repeat
            // value of 2 reaches on_value as well as 0 and 1.
            if (ev.type != EV_KEY) continue;
            auto usage = usage_for_evdev_code(ev.code);
            if (!usage || std::find(matching_.begin(), matching_.end(), *usage) == matching_.end()) continue;
            on_value({true, usage->page, usage->usage, ev.value});
        }
    }

    std::filesystem::path dir_;
    std::vector<Usage> matching_;
    std::vector<Device> devices_;
    std::atomic<bool> stopped_{false};
    int wake_fd_ = -1;
};

}  // namespace

std::shared_ptr<ModifierSource> make_evdev_source(std::filesystem::path dir) {
    // The source starts unopened. open() must run before run() has any devices to poll.
    return std::make_shared<EvdevModifierSource>(std::move(dir));
}

}  // namespace murvex::platform::hid
