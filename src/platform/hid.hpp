// The HID modifier-key source: every press and release of the eight keyboard
// modifiers and Fn, reported as (usage page, usage, value) on the thread that
// runs the source. Linux reads keyboards through libevdev on the readable
// `/dev/input` event devices; tests inject values through InjectedModifierSource.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace murvex::platform::hid {

struct Usage {
    std::uint32_t page = 0;
    std::uint32_t usage = 0;
    bool operator==(const Usage&) const = default;
};

// One reported value. `has_element` is false for a value that names no element.
struct HidValue {
    bool has_element = true;
    std::uint32_t page = 0;
    std::uint32_t usage = 0;
    std::int64_t value = 0;
};

// Open results, as the HID layer reports them: 0 is success.
inline constexpr std::int32_t OPEN_OK = 0;
inline constexpr std::int32_t OPEN_NOT_PERMITTED = static_cast<std::int32_t>(0xE00002E2u);
inline constexpr std::int32_t OPEN_NO_DEVICE = static_cast<std::int32_t>(0xE00002C0u);

// The HID usage of a Linux input key code, for the nine modifier keys only.
std::optional<Usage> usage_for_evdev_code(unsigned code);

class ModifierSource {
public:
    virtual ~ModifierSource() = default;
    // Only values of these elements are delivered.
    virtual void set_matching(std::vector<Usage> elements) = 0;
    // 0 on success, otherwise an OPEN_* code.
    virtual std::int32_t open() = 0;
    // Delivers values and wake-ups on the calling thread until stop(). A stop
    // that came before run() makes it return at once.
    virtual void run(const std::function<void(const HidValue&)>& on_value, const std::function<void()>& on_wake) = 0;
    // From any thread: run() calls on_wake soon.
    virtual void wake() = 0;
    // From any thread, at any time, any number of times.
    virtual void stop() = 0;
    virtual void close() = 0;
};

using SourceFactory = std::function<std::shared_ptr<ModifierSource>()>;

// libevdev over the keyboards in `dir`.
std::shared_ptr<ModifierSource> make_evdev_source(std::filesystem::path dir = "/dev/input");

// What a new hotkey listener uses; the evdev source unless a test replaced it.
std::shared_ptr<ModifierSource> make_source();
void set_source_factory(SourceFactory factory);  // none: back to evdev

// A source driven by the test: values and the open result are scripted.
class InjectedModifierSource : public ModifierSource {
public:
    explicit InjectedModifierSource(std::int32_t open_result = OPEN_OK) : open_result_(open_result) {}

    void set_matching(std::vector<Usage> elements) override;
    std::int32_t open() override;
    void run(const std::function<void(const HidValue&)>& on_value, const std::function<void()>& on_wake) override;
    void wake() override;
    void stop() override;
    void close() override;

    void send(HidValue value);  // delivered when it matches, like a real HID layer
    void press(std::uint32_t page, std::uint32_t usage) { send({true, page, usage, 1}); }
    void release(std::uint32_t page, std::uint32_t usage) { send({true, page, usage, 0}); }

    bool running() const;
    bool finished() const;   // run() has returned
    bool closed() const;
    std::vector<Usage> matching() const;
    // Blocks until every value sent so far has been handed over (or the source ended).
    bool drain(std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::int32_t open_result_;
    std::vector<Usage> matching_;
    std::deque<HidValue> values_;
    bool wake_ = false;
    bool stopped_ = false;
    bool running_ = false;
    bool finished_ = false;
    bool closed_ = false;
    bool busy_ = false;
};

}  // namespace murvex::platform::hid
