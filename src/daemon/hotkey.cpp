/*
 * Turns presses and releases of one configured modifier key into begin, end and escalate calls on
 * a recording driver, through the states idle, hold and toggle. Every state change runs on a
 * "sequence": a task queue drained by one thread at a time. While the HID listener is listening,
 * that thread drains the queue after being woken through the source; otherwise the first thread
 * that posts drains it. run_on_sequence runs a task inline when already on the sequence, and
 * otherwise posts it and waits, optionally with a time bound. start spawns the listener, stop
 * signals the source, and the destructor joins the listener thread.
 */
#include "daemon/hotkey.hpp"

#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/permissions.hpp"
#include "data/config.hpp"
#include "data/telemetry.hpp"
#include "platform/desktop.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::hotkey {
namespace {

namespace hid = platform::hid;

const platform::log::Logger& logger() {
    static const platform::log::Logger l = platform::log::get_logger("murvex.hotkey");
    return l;
}

// The controller whose sequence the current thread is running, if any.
thread_local const HotkeyController* t_running_sequence = nullptr;

constexpr auto FORCE_IDLE_WAIT = std::chrono::seconds(2);

// Rethrows only to recover the message; an exception not derived from std::exception yields
// "unknown error".
std::string what(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::string_view state_name(HkState state) {
    switch (state) {
        case HkState::Idle: return "idle";
        case HkState::Hold: return "hold";
        case HkState::Toggle: return "toggle";
    }
    return "idle";
}

const std::vector<std::pair<std::string, std::uint32_t>>& HID_KEYBOARD_MODIFIERS() {
    static const std::vector<std::pair<std::string, std::uint32_t>> table{
        {"left_ctrl", 0xE0},  {"left_shift", 0xE1},  {"left_opt", 0xE2},  {"left_cmd", 0xE3},
        {"right_ctrl", 0xE4}, {"right_shift", 0xE5}, {"right_opt", 0xE6}, {"right_cmd", 0xE7}};
    return table;
}

const std::vector<std::pair<std::string, hid::Usage>>& HID_VENDOR_MODIFIERS() {
    static const std::vector<std::pair<std::string, hid::Usage>> table{
        {"fn", {HID_PAGE_APPLE_VENDOR_TOP_CASE, HID_USAGE_AV_FN}}};
    return table;
}

// The vendor table is searched first. An unknown name gives nullopt, which start treats as
// unsupported and is_configured_key as matching nothing.
std::optional<hid::Usage> usage_for_hotkey(std::string_view name) {
    for (auto& [n, usage] : HID_VENDOR_MODIFIERS())
        if (n == name) return usage;
    for (auto& [n, usage] : HID_KEYBOARD_MODIFIERS())
        if (n == name) return hid::Usage{HID_PAGE_KEYBOARD, usage};
    return std::nullopt;
}

HotkeyConfig settings_hotkey_config() {
    const auto settings = data::config::load_settings();
    HotkeyConfig cfg;
    cfg.hotkey = settings.hotkey;
    cfg.mode = settings.hotkey_mode;
    // A hotkey name with no mask gives 0 instead of failing.
    cfg.hotkey_mask = data::config::hotkey_mask(cfg.hotkey).value_or(0);
    return cfg;
}

// Every modifier is matched, not only the configured one, so the listener also sees the changes it
// forwards to the desktop's live modifier state.
std::vector<hid::Usage> build_input_value_matching() {
    std::vector<hid::Usage> pairs;
    for (auto& [_, usage] : HID_KEYBOARD_MODIFIERS()) pairs.push_back({HID_PAGE_KEYBOARD, usage});
    for (auto& [_, usage] : HID_VENDOR_MODIFIERS()) pairs.push_back(usage);
    return pairs;
}

HotkeyController::HotkeyController(OnBegin on_begin, OnEnd on_end, OnEscalate on_escalate, ConfigReader read_config,
                                   std::shared_ptr<platform::runloop::Clock> clock,
                                   hid::SourceFactory source_factory)
    : on_begin_(std::move(on_begin)),
      on_end_(std::move(on_end)),
      on_escalate_(std::move(on_escalate)),
      read_config_(std::move(read_config)),
      clock_(clock ? std::move(clock) : std::make_shared<platform::runloop::SteadyClock>()),
      source_factory_(std::move(source_factory)) {
    reload_config();
}

HotkeyController::HotkeyController(RecordingDriver& driver, ConfigReader read_config,
                                   std::shared_ptr<platform::runloop::Clock> clock,
                                   hid::SourceFactory source_factory)
    : HotkeyController([&driver](const std::string& mode, bool silent) { return driver.recording_begin(mode, silent); },
                       [&driver](bool transcribe, bool silent) { driver.recording_end(transcribe, silent); },
                       [&driver] { return driver.recording_escalate_to_toggle(); }, std::move(read_config),
                       std::move(clock), std::move(source_factory)) {}

HotkeyController::~HotkeyController() {
    stop();
    // stop only signals the source, so the join waits for run_listener to finish its cleanup.
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const HotkeyConfig> HotkeyController::config() const {
    std::lock_guard lock(config_mu_);
    return config_;
}

std::int64_t HotkeyController::now() const {
    // Times are kept as integer nanoseconds; ms_ticks converts the millisecond windows to the same
    // unit before any comparison.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count();
}

double HotkeyController::to_seconds(std::int64_t ticks) { return static_cast<double>(ticks) / 1e9; }

namespace {
constexpr std::int64_t ms_ticks(int ms) { return static_cast<std::int64_t>(ms) * 1'000'000; }
}  // namespace

void HotkeyController::reload_config() {
    // A supplied reader wins over saved settings. The config is swapped as a whole pointer, so a
    // holder of the old shared_ptr keeps a consistent copy.
    auto cfg = std::make_shared<const HotkeyConfig>(read_config_ ? read_config_() : settings_hotkey_config());
    {
        std::lock_guard lock(config_mu_);
        config_ = std::move(cfg);
    }
    // The state is reset without calling on_end_, so rebind ends any active recording before it
    // gets here.
    state_ = HK_IDLE;
    last_quick_release_ = 0;
    key_down_ = false;
}

void HotkeyController::breadcrumb(const char* message) {
    auto cfg = config();
    data::telemetry::breadcrumb(
        "hotkey", message, "info",
        nlohmann::json{{"state", std::string(state_name(state_))}, {"mode", cfg->mode}, {"hotkey", cfg->hotkey}});
}

// ---- the machine (runs on the sequence only) ----------------------------------------

void HotkeyController::do_press() {
    breadcrumb("press");
    const std::int64_t t = now();
    const HkState st = state_;
    // A press while toggling ends the recording and transcribes. A press while holding is ignored,
    // since key_down_ already filters repeated downs.
    if (st == HK_TOGGLE) {
        state_ = HK_IDLE;
        on_end_(true, false);
        return;
    }
    if (st != HK_IDLE) return;
    press_time_ = t;
    const std::string mode = config()->mode;
    if (mode == "toggle") {
        // The state advances only if the driver accepted the begin; a refused begin leaves the
        // machine idle.
        if (on_begin_("toggle", false)) {
            state_ = HK_TOGGLE;
            last_quick_release_ = 0;
        }
        return;
    }
    // In "both" mode, a press that comes soon after a quick tap begins the hold silently, since it
    // may be the second half of a double tap.
    const bool within_double_tap = mode == "both" && t - last_quick_release_ < ms_ticks(DOUBLE_TAP_WINDOW_MS);
    if (on_begin_("hold", within_double_tap)) state_ = HK_HOLD;
}

void HotkeyController::do_release() {
    breadcrumb("release");
    const std::int64_t t = now();
    if (state_ != HK_HOLD) return;
    // A hold at least QUICK_PRESS_MS long is an ordinary push-to-talk: it ends and transcribes.
    if (t - press_time_ >= ms_ticks(QUICK_PRESS_MS)) {
        state_ = HK_IDLE;
        on_end_(true, false);
        return;
    }
    if (config()->mode == "both") {
        // Traced in "both" mode: tap 1 releases quickly at t1, so last_quick_release_ is set to t1
        // and the recording ends untranscribed. Tap 2 releases quickly within DOUBLE_TAP_WINDOW_MS
        // of t1 and escalates to toggle. The next press then ends the recording and transcribes
        // it.
        if (t - last_quick_release_ < ms_ticks(DOUBLE_TAP_WINDOW_MS)) {
            last_quick_release_ = 0;
            if (on_escalate_()) {
                state_ = HK_TOGGLE;
                return;
            }
        } else {
            last_quick_release_ = t;
        }
    }
    state_ = HK_IDLE;
    // A quick tap that did not escalate discards its recording silently.
    on_end_(false, true);
}

void HotkeyController::do_hid_value(const hid::HidValue& value) {
    try {
        if (!is_configured_key(value)) return;  // the key may have changed since it was queued
        // key_down_ collapses repeated nonzero or zero values, so one physical press gives exactly
        // one press and one release.
        if (value.value != 0 && !key_down_) {
            key_down_ = true;
            do_press();
        } else if (value.value == 0 && key_down_) {
            key_down_ = false;
            do_release();
        }
    } catch (...) {
        logger().exception("hotkey HID callback error: {}", what(std::current_exception()));
    }
}

// ---- the sequence ------------------------------------------------------------------------

void HotkeyController::drain() {
    // The outer marker is saved and restored because a drain of another controller may be nested
    // on this thread.
    const HotkeyController* outer = t_running_sequence;
    t_running_sequence = this;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(seq_mu_);
            if (tasks_.empty()) {
                // draining_ is cleared under the same lock that saw the queue empty, so a racing
                // post either lands before and is run, or finds draining_ false and drains itself.
                draining_ = false;
                break;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A throwing task is reported, and the remaining tasks still run.
            platform::report_unhandled(std::current_exception(), "hotkey task");
        }
    }
    t_running_sequence = outer;
}

void HotkeyController::drain_if_idle() {
    {
        std::lock_guard lock(seq_mu_);
        if (draining_ || tasks_.empty()) return;
        draining_ = true;
    }
    drain();
}

void HotkeyController::post(std::function<void()> task) {
    std::shared_ptr<hid::ModifierSource> wake;
    {
        std::lock_guard lock(seq_mu_);
        tasks_.push_back(std::move(task));
        // While listening, the task is left for the listener thread, which drains the queue when
        // its wake callback fires.
        if (listening_) wake = source_;
        else if (draining_) return;  // the running drain picks it up
        else draining_ = true;
    }
    if (wake) {
        wake->wake();
        return;
    }
    // Otherwise the posting thread becomes the drainer and runs this task plus anything queued
    // behind it.
    drain();
}

bool HotkeyController::run_on_sequence(std::function<void()> task, std::optional<std::chrono::milliseconds> bound) {
    if (t_running_sequence == this) {
        task();  // already on the sequence (a request that calls back in)
        return true;
    }
    // The promise is shared with the task, so a wait that times out leaves the task to run later
    // and fulfil a promise nobody reads.
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    post([task = std::move(task), done] {
        try {
            task();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    });
    // Without a bound the wait is unlimited, and get rethrows any exception the task raised to the
    // caller.
    if (bound && result.wait_for(*bound) != std::future_status::ready) return false;
    result.get();
    return true;
}

bool HotkeyController::flush(std::chrono::milliseconds timeout) {
    // The empty task completes only after everything posted before it, so true means the queue has
    // caught up.
    return run_on_sequence([] {}, timeout);
}

void HotkeyController::on_press() {
    run_on_sequence([this] { do_press(); }, std::nullopt);
}

void HotkeyController::on_release() {
    run_on_sequence([this] { do_release(); }, std::nullopt);
}

bool HotkeyController::is_configured_key(const hid::HidValue& value) const {
    if (!value.has_element) return false;
    const auto expected = usage_for_hotkey(config()->hotkey);
    return expected && expected->page == value.page && expected->usage == value.usage;
}

void HotkeyController::hid_callback(const hid::HidValue& value) {
    try {
        // Values of other keys stop here, before anything is queued.
        if (!is_configured_key(value)) return;
        // The filter runs before posting, so other keys never queue work; this call then blocks
        // until the value has been handled.
        run_on_sequence([this, value] { do_hid_value(value); }, std::nullopt);
    } catch (...) {
        logger().exception("hotkey HID callback error: {}", what(std::current_exception()));
    }
}

void HotkeyController::rebind() {
    run_on_sequence(
        [this] {
            // Ends any active recording untranscribed and silently, since reload_config only
            // resets state.
            if (state_ != HK_IDLE) on_end_(false, true);
            reload_config();
            auto cfg = config();
            logger().info("hotkey rebound: {} mode={}", cfg->hotkey, cfg->mode);
        },
        std::nullopt);
}

void HotkeyController::force_idle() {
    // Bounded: a recording worker calling here must never wedge on a request
    // that waits for that worker; the reset still happens when the sequence gets to it.
    const bool done = run_on_sequence(
        [this] {
            // key_down_ is left as is, so a key still physically down produces no second press
            // until it is released.
            state_ = HK_IDLE;
            last_quick_release_ = 0;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(FORCE_IDLE_WAIT));
    if (!done) logger().warning("hotkey force_idle queued behind a busy sequence");
}

void HotkeyController::release_stuck_hold(double expected_press_time) {
    // Posted without waiting, so a caller never blocks on the sequence here.
    post([this, expected_press_time] {
        if (state_ != HK_HOLD || press_time() != expected_press_time) return;  // a key event got there first
        state_ = HK_IDLE;
        on_end_(true, false);
    });
}

// ---- the listener ---------------------------------------------------------------------------

void HotkeyController::start() {
    const auto cfg = config();
    // The listener is skipped, but on_press and on_release still drive the machine.
    if (!usage_for_hotkey(cfg->hotkey)) {
        logger().error(
            "hotkey '{}' unsupported on HID path. Listener will not start. Pick a supported modifier in Settings.",
            cfg->hotkey);
        return;
    }
    try {
        auto source = source_factory_ ? source_factory_() : hid::make_source();
        if (!source) {
            logger().error("IOHIDManagerCreate returned NULL");
            return;
        }
        source->set_matching(build_input_value_matching());
        {
            std::lock_guard lock(seq_mu_);
            // source_ is published under seq_mu_ so that stop, post and run_listener all read the
            // same pointer.
            source_ = source;
            started_ = true;
        }
        listener_alive_ = true;
        thread_ = platform::spawn("murvex-hotkey-hid", [this] { run_listener(); }, true);
    } catch (...) {
        listener_alive_ = false;
        logger().exception("hotkey listener start failed: {}", what(std::current_exception()));
    }
}

void HotkeyController::stop() {
    std::shared_ptr<hid::ModifierSource> source;
    {
        std::lock_guard lock(seq_mu_);
        source = source_;
    }
    // The source's stop is sticky: one that comes before the listener is up
    // still ends it as soon as it would start.
    if (source) source->stop();
}

void HotkeyController::run_listener() {
    std::shared_ptr<hid::ModifierSource> source;
    {
        std::lock_guard lock(seq_mu_);
        source = source_;
    }
    // listening_ is cleared before draining, so later posts drain on their own threads instead of
    // waiting for a wake that will never come.
    auto leave_sequence = [this] {
        {
            std::lock_guard lock(seq_mu_);
            listening_ = false;
        }
        drain_if_idle();  // whatever was posted for the listener still runs
    };
    try {
        const std::int32_t rc = source->open();
        if (rc != 0) {
            const char* grant = permissions::im_required() ? "Input Monitoring" : "Accessibility";
            logger().error("IOHIDManagerOpen failed: 0x{} - check {} permission in System Settings.",
                           fmt::format("{:08x}", static_cast<std::uint32_t>(rc)), grant);
            // listening_ was never set, so posted work keeps draining on the posting threads.
            listener_alive_ = false;
            return;
        }
        const auto cfg = config();
        logger().info("hotkey listener started: {} mode={}", cfg->hotkey, cfg->mode);
        {
            std::lock_guard lock(seq_mu_);
            listening_ = true;
        }
        // Runs tasks queued while the queue was still in the hands of other threads.
        drain_if_idle();
        // run blocks until the source is stopped. The first callback fires for each value, and the
        // second fires on each wake.
        source->run(
            [this](const hid::HidValue& value) {
                // The live modifier state follows every modifier, not only ours.
                if (value.has_element) {
                    try {
                        // A failure of the desktop update is swallowed so it never stops hotkey
                        // handling.
                        platform::desktop::current().hid_modifier_changed(value.page, value.usage, value.value != 0);
                    } catch (...) {
                    }
                }
                if (!is_configured_key(value)) return;
                // Since listening_ is set, post only wakes the source; drain_if_idle then runs the
                // queue right here on the listener thread.
                post([this, value] { do_hid_value(value); });
                drain_if_idle();
            },
            [this] { drain_if_idle(); });
        // The sequence is handed back before close, so tasks left in the queue still run.
        leave_sequence();
        source->close();
        logger().info("hotkey listener stopped");
    } catch (...) {
        leave_sequence();
        logger().exception("hotkey runloop crashed: {}", what(std::current_exception()));
    }
    listener_alive_ = false;
}

}  // namespace murvex::daemon::hotkey
