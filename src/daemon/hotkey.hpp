// The dictation hotkey: one modifier key heard at the HID layer on the
// listener thread "murvex-hotkey-hid", turned into begin, end and promote
// requests by a hold/toggle state machine.
//
// Every change of the machine's state runs on one sequence: the listener
// thread while it listens, otherwise whichever caller finds the sequence
// idle. rebind, force_idle and the watchdog's stuck-hold release are posted
// there, so no interleaving with a key event can leave a live hold recording
// behind an idle machine. No lock is held while a request runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/hid.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::hotkey {

enum class HkState : int { Idle, Hold, Toggle };
inline constexpr HkState HK_IDLE = HkState::Idle;
inline constexpr HkState HK_HOLD = HkState::Hold;
inline constexpr HkState HK_TOGGLE = HkState::Toggle;
std::string_view state_name(HkState state);

inline constexpr int QUICK_PRESS_MS = 200;
inline constexpr int DOUBLE_TAP_WINDOW_MS = 350;

inline constexpr std::uint32_t HID_PAGE_GENERIC_DESKTOP = 1;
inline constexpr std::uint32_t HID_USAGE_GD_KEYBOARD = 6;
inline constexpr std::uint32_t HID_PAGE_KEYBOARD = 7;
inline constexpr std::uint32_t HID_PAGE_APPLE_VENDOR_TOP_CASE = 0xFF;
inline constexpr std::uint32_t HID_USAGE_AV_FN = 3;

// The eight keyboard modifiers on page 7, in table order, and Fn.
const std::vector<std::pair<std::string, std::uint32_t>>& HID_KEYBOARD_MODIFIERS();
const std::vector<std::pair<std::string, platform::hid::Usage>>& HID_VENDOR_MODIFIERS();
// The (page, usage) of a hotkey name; none for a name in neither table.
std::optional<platform::hid::Usage> usage_for_hotkey(std::string_view name);
// The nine elements every listener matches, whatever key is configured.
std::vector<platform::hid::Usage> build_input_value_matching();

// The hotkey settings as the settings store normalises them.
struct HotkeyConfig {
    std::string hotkey = "right_shift";
    std::string mode = "both";
    std::uint64_t hotkey_mask = 4;  // the key's bit in the HID modifier flags
};
using ConfigReader = std::function<HotkeyConfig()>;
// The settings file's `hotkey` and `hotkey_mode`, read afresh.
HotkeyConfig settings_hotkey_config();

// The recording side, as the application object offers it.
class RecordingDriver {
public:
    virtual ~RecordingDriver() = default;
    virtual bool recording_begin(const std::string& initial_mode, bool silent_start) = 0;
    virtual void recording_end(bool transcribe, bool silent) = 0;
    virtual bool recording_escalate_to_toggle() = 0;
};

class HotkeyController {
public:
    using OnBegin = std::function<bool(const std::string& mode, bool silent_start)>;
    using OnEnd = std::function<void(bool transcribe, bool silent)>;
    using OnEscalate = std::function<bool()>;

    // Without a reader the configuration comes from the settings file.
    HotkeyController(OnBegin on_begin, OnEnd on_end, OnEscalate on_escalate, ConfigReader read_config = nullptr,
                     std::shared_ptr<platform::runloop::Clock> clock = nullptr,
                     platform::hid::SourceFactory source_factory = nullptr);
    HotkeyController(RecordingDriver& driver, ConfigReader read_config,
                     std::shared_ptr<platform::runloop::Clock> clock = nullptr,
                     platform::hid::SourceFactory source_factory = nullptr);
    // Stops the listener and waits for its thread (the runtime controller is never destroyed).
    ~HotkeyController();
    HotkeyController(const HotkeyController&) = delete;
    HotkeyController& operator=(const HotkeyController&) = delete;

    // The listener. start runs at most once; stop may come at any time after it.
    void start();
    void stop();
    bool listener_alive() const { return listener_alive_; }

    // Re-reads the settings; a recording in flight is discarded silently.
    // Waits for the sequence; an error of the end request reaches the caller.
    void rebind();
    // Back to idle without any request. Waits (bounded) for the sequence.
    void force_idle();
    // The watchdog found the key up while the machine holds: end the hold
    // begun at `press_time`, unless a key event already did. Does not wait.
    void release_stuck_hold(double press_time);
    bool hotkey_down() const { return key_down_; }

    // The machine's two inputs, runnable without a HID device. Each runs on
    // the sequence and returns once it has.
    void on_press();
    void on_release();
    // One value from the HID layer (filtered to the configured key).
    void hid_callback(const platform::hid::HidValue& value);
    // Waits until everything posted so far has run.
    bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Read by the watchdog, from any thread.
    HkState state() const { return state_; }
    // Seconds on the controller's monotonic clock; 0.0 means none.
    double press_time() const { return to_seconds(press_time_); }
    double last_quick_release() const { return to_seconds(last_quick_release_); }
    std::string hotkey() const { return config()->hotkey; }
    std::string mode() const { return config()->mode; }
    std::uint64_t hotkey_mask() const { return config()->hotkey_mask; }

private:
    std::shared_ptr<const HotkeyConfig> config() const;
    // Times are kept as whole clock ticks so that the 200 ms and 350 ms
    // boundaries compare exactly.
    std::int64_t now() const;
    static double to_seconds(std::int64_t ticks);
    void reload_config();
    void do_press();
    void do_release();
    void do_hid_value(const platform::hid::HidValue& value);
    bool is_configured_key(const platform::hid::HidValue& value) const;
    void run_listener();
    void breadcrumb(const char* message);

    // The sequence.
    void post(std::function<void()> task);
    // Runs `task` on the sequence and waits for it; false when the wait ran out
    // (the task still runs later). Rethrows what the task threw.
    bool run_on_sequence(std::function<void()> task, std::optional<std::chrono::milliseconds> bound);
    void drain();
    void drain_if_idle();

    OnBegin on_begin_;
    OnEnd on_end_;
    OnEscalate on_escalate_;
    ConfigReader read_config_;
    std::shared_ptr<platform::runloop::Clock> clock_;
    platform::hid::SourceFactory source_factory_;

    std::atomic<HkState> state_{HK_IDLE};
    std::atomic<std::int64_t> press_time_{0};
    std::atomic<std::int64_t> last_quick_release_{0};
    std::atomic<bool> key_down_{false};
    mutable std::mutex config_mu_;
    std::shared_ptr<const HotkeyConfig> config_;

    std::mutex seq_mu_;
    std::deque<std::function<void()>> tasks_;
    bool draining_ = false;
    bool listening_ = false;  // the listener thread runs the sequence
    std::shared_ptr<platform::hid::ModifierSource> source_;
    bool started_ = false;
    std::thread thread_;
    std::atomic<bool> listener_alive_{false};
};

}  // namespace murvex::daemon::hotkey
