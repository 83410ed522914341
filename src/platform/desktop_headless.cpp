/*
 * Implements the desktop entirely in memory for tests and headless runs. All state sits behind the
 * one mutex mu_, and test hooks such as launch_app, focus, set_accessibility and
 * fail_next_hot_key_register shape what the Desktop calls answer. A call named in set_unavailable
 * throws Unavailable before it touches any state. Permission and notification completions run on
 * spawned threads, and hot-key handlers are queued on the run loop, so callers never get an answer
 * on their own stack. current_ptr creates this desktop lazily, and open_url also launches xdg-open
 * when a graphical session exists.
 */
#include "platform/desktop_headless.hpp"

#include <chrono>
#include <cstdlib>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/runloop.hpp"
#include "platform/thread.hpp"

namespace murvex::platform::desktop {
namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get_logger("murvex.desktop");
    return l;
}

// Code points of a UTF-8 text (continuation bytes are not counted).
long count_code_points(const std::string& text) {
    long n = 0;
    // A byte counts unless its top two bits are 10. For example, "é" is 0xC3 0xA9: 0xA9 & 0xC0 is
    // 0x80, so the text counts as 1.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::vector<std::string> Pasteboard::types() const {
    std::vector<std::string> out;
    // Types come out in the order the items are stored, which is the order they were first
    // written.
    for (auto& [type, _] : items()) out.push_back(type);
    return out;
}

// Fn is usage 3 on page 0xFF, and both its bits are the same flag. The eight keyboard modifiers
// are page 7, usages 0xE0–0xE7. For example, (7, 0xE4) gives right control (0x2000) plus the
// aggregate control bit (0x40000).
std::optional<std::pair<std::uint64_t, std::uint64_t>> modifier_bits_for_usage(std::uint32_t page, std::uint32_t usage) {
    if (page == 0xFF && usage == 3) return std::pair{FLAG_SECONDARY_FN, FLAG_SECONDARY_FN};
    if (page != 7) return std::nullopt;
    switch (usage) {
        case 0xE0: return std::pair{FLAG_DEVICE_LEFT_CTRL, FLAG_CONTROL};
        case 0xE1: return std::pair{FLAG_DEVICE_LEFT_SHIFT, FLAG_SHIFT};
        case 0xE2: return std::pair{FLAG_DEVICE_LEFT_OPT, FLAG_OPTION};
        case 0xE3: return std::pair{FLAG_DEVICE_LEFT_CMD, FLAG_COMMAND};
        case 0xE4: return std::pair{FLAG_DEVICE_RIGHT_CTRL, FLAG_CONTROL};
        case 0xE5: return std::pair{FLAG_DEVICE_RIGHT_SHIFT, FLAG_SHIFT};
        case 0xE6: return std::pair{FLAG_DEVICE_RIGHT_OPT, FLAG_OPTION};
        case 0xE7: return std::pair{FLAG_DEVICE_RIGHT_CMD, FLAG_COMMAND};
        default: return std::nullopt;
    }
}

double steady_seconds() {
    // The steady clock's epoch is arbitrary, so only differences between two of these values mean
    // anything.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool graphical_session_present() {
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        // An empty variable counts as unset, the same as a missing one.
        return v && *v;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// ---- the process's desktop ---------------------------------------------------

namespace {
std::mutex& current_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
std::shared_ptr<Desktop>& current_slot() {
    // Leaked on purpose like the mutex, so the slot outlives static destruction.
    static auto* slot = new std::shared_ptr<Desktop>;
    return *slot;
}
}  // namespace

std::shared_ptr<Desktop> current_ptr() {
    std::lock_guard lock(current_mutex());
    auto& slot = current_slot();
    // Created on first use. Whether it runs a real URL opener is fixed by the environment at that
    // moment.
    if (!slot) slot = std::make_shared<HeadlessDesktop>(graphical_session_present());
    return slot;
}

Desktop& current() {
    // The slot keeps the object alive; a test that swaps desktops does so
    // before any thread holds this reference.
    return *current_ptr();
}

void set_current(std::shared_ptr<Desktop> desktop) {
    std::lock_guard lock(current_mutex());
    // Setting null makes the next current_ptr create a fresh headless desktop.
    current_slot() = std::move(desktop);
}

// ---- pasteboard -------------------------------------------------------------

long HeadlessPasteboard::change_count() const {
    std::lock_guard lock(mu_);
    return change_count_;
}

PasteboardItems HeadlessPasteboard::items() const {
    std::lock_guard lock(mu_);
    return items_;
}

std::optional<std::string> HeadlessPasteboard::data_for_type(std::string_view type) const {
    std::lock_guard lock(mu_);
    for (auto& [t, bytes] : items_)
        if (t == type) return bytes;
    return std::nullopt;
}

long HeadlessPasteboard::clear_contents() {
    std::lock_guard lock(mu_);
    items_.clear();
    // The count rises even when the pasteboard was already empty, so every clear is visible to
    // readers.
    return ++change_count_;
}

bool HeadlessPasteboard::set_data(std::string_view type, std::string bytes) {
    std::lock_guard lock(mu_);
    for (auto& [t, b] : items_) {
        // Replacing a type keeps its original position in the order. Setting data always succeeds.
        if (t == type) {
            b = std::move(bytes);
            return true;
        }
    }
    items_.emplace_back(std::string(type), std::move(bytes));
    return true;
}

// ---- elements -----------------------------------------------------------------

ElementRef make_element(std::string role, ElementValue value, bool settable) {
    auto e = std::make_shared<Element>();
    e->role = std::move(role);
    e->value = std::move(value);
    e->value_settable = settable;
    return e;
}

// Text fields take a settable text value; buttons carry their title as a non-settable value.
ElementRef make_text_field(std::string text) { return make_element("AXTextField", std::move(text), true); }

ElementRef make_button(std::string title) { return make_element("AXButton", std::move(title), false); }

HeadlessDesktop::HeadlessDesktop(bool real_opener) : real_opener_(real_opener) {}

void HeadlessDesktop::check_available(const char* call) {
    std::lock_guard lock(mu_);
    // The throw carries the call name, and the lock is released before any other method locks mu_
    // again.
    if (unavailable_.count(call)) throw Unavailable(call);
}

std::optional<AppInfo> HeadlessDesktop::frontmost_application() {
    // check_available locks mu_ itself and std::mutex is not recursive, so every availability
    // check must come before this method's own lock.
    check_available("frontmostApplication");
    std::lock_guard lock(mu_);
    if (!frontmost_) return std::nullopt;
    const App& app = apps_[static_cast<std::size_t>(*frontmost_)];
    AppInfo info;
    // Empty strings become absent fields rather than empty ones.
    if (!app.bundle_id.empty()) info.bundle_id = app.bundle_id;
    if (!app.name.empty()) info.name = app.name;
    return info;
}

void HeadlessDesktop::set_messaging_timeout(double seconds) {
    check_available("AXUIElementCreateSystemWide");
    std::lock_guard lock(mu_);
    messaging_timeout_ = seconds;
}

AXAnswer<ElementRef> HeadlessDesktop::focused_element() {
    check_available("AXUIElementCopyAttributeValue");
    std::lock_guard lock(mu_);
    // A forced answer wins over any real focus, so tests can simulate disabled or unresponsive
    // accessibility.
    switch (ax_answer_) {
        case AccessibilityAnswer::NoAnswer: return {AX_CANNOT_COMPLETE, std::nullopt};
        case AccessibilityAnswer::Disabled: return {AX_API_DISABLED, std::nullopt};
        case AccessibilityAnswer::NoElement: return {AX_NO_VALUE, std::nullopt};
        case AccessibilityAnswer::Normal: break;
    }
    if (!frontmost_) return {AX_NO_VALUE, std::nullopt};
    const ElementRef& focused = apps_[static_cast<std::size_t>(*frontmost_)].focused;
    if (!focused) return {AX_NO_VALUE, std::nullopt};
    return {AX_SUCCESS, focused};
}

AXAnswer<std::string> HeadlessDesktop::copy_string_attribute(const ElementRef& element, std::string_view name) {
    check_available("AXUIElementCopyAttributeValue");
    std::lock_guard lock(mu_);
    // A null element always gives AX_FAILURE with no value.
    if (!element) return {AX_FAILURE, std::nullopt};
    if (name == AX_ROLE) return {AX_SUCCESS, element->role};
    if (name == AX_SUBROLE) {
        if (!element->subrole) return {AX_NO_VALUE, std::nullopt};
        return {AX_SUCCESS, element->subrole};
    }
    return {AX_ATTRIBUTE_UNSUPPORTED, std::nullopt};
}

AXAnswer<long> HeadlessDesktop::copy_integer_attribute(const ElementRef& element, std::string_view name) {
    check_available("AXUIElementCopyAttributeValue");
    std::lock_guard lock(mu_);
    if (!element) return {AX_FAILURE, std::nullopt};
    if (name == AX_NUMBER_OF_CHARACTERS) {
        // Only text values have a character count; numbers and arrays fall through to unsupported.
        if (auto* text = std::get_if<std::string>(&element->value)) return {AX_SUCCESS, count_code_points(*text)};
    }
    return {AX_ATTRIBUTE_UNSUPPORTED, std::nullopt};
}

AXAnswer<ElementRef> HeadlessDesktop::copy_element_attribute(const ElementRef& element, std::string_view name) {
    check_available("AXUIElementCopyAttributeValue");
    std::lock_guard lock(mu_);
    if (!element) return {AX_FAILURE, std::nullopt};
    if (name == AX_PARENT) {
        if (!element->parent) return {AX_NO_VALUE, std::nullopt};
        return {AX_SUCCESS, element->parent};
    }
    return {AX_ATTRIBUTE_UNSUPPORTED, std::nullopt};
}

AXAnswer<bool> HeadlessDesktop::is_attribute_settable(const ElementRef& element, std::string_view name) {
    check_available("AXUIElementIsAttributeSettable");
    std::lock_guard lock(mu_);
    if (!element) return {AX_FAILURE, false};
    if (name != AX_VALUE) return {AX_ATTRIBUTE_UNSUPPORTED, false};
    // An element with no value that also cannot be set has no value attribute at all. One with no
    // value that can be set reports success and true.
    if (std::holds_alternative<std::monostate>(element->value) && !element->value_settable)
        return {AX_ATTRIBUTE_UNSUPPORTED, false};
    return {AX_SUCCESS, element->value_settable};
}

ValueShape HeadlessDesktop::value_shape(const ElementRef& element, std::string_view name) {
    check_available("AXUIElementCopyAttributeValue");
    std::lock_guard lock(mu_);
    ValueShape shape;
    // A null element returns the default shape, AX_FAILURE with no value.
    if (!element) return shape;
    if (name != AX_VALUE) {
        shape.err = AX_ATTRIBUTE_UNSUPPORTED;
        return shape;
    }
    shape.err = AX_SUCCESS;
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                shape.err = AX_NO_VALUE;
            } else if constexpr (std::is_same_v<T, std::string>) {
                shape.has_value = true;
                shape.type_name = "text";
                // Numbers get a type name but no length; arrays report their entry count.
                shape.length = count_code_points(v);
            } else if constexpr (std::is_same_v<T, double>) {
                shape.has_value = true;
                shape.type_name = "number";
            } else {
                shape.has_value = true;
                shape.type_name = "array";
                shape.length = static_cast<long>(v.size());
            }
        },
        element->value);
    return shape;
}

// ---- keys ---------------------------------------------------------------------------

void HeadlessDesktop::post_key_event(const KeyEvent& event) {
    check_available("CGEventPost");
    std::lock_guard lock(mu_);
    // Without the Accessibility grant the system drops synthetic keys silently.
    const bool delivered = accessibility_;
    // Every posted event is recorded with its delivery flag, so tests can see keys the system
    // would have dropped.
    posted_.push_back({event, delivered});
    if (delivered) deliver_to_frontmost_locked(event);
}

void HeadlessDesktop::deliver_to_frontmost_locked(const KeyEvent& event) {
    // Only the key-down of V can paste; key-ups and every other key are recorded and otherwise
    // ignored.
    if (!event.down || event.keycode != VK_V) return;
    // A plain Command+V: other modifiers turn it into another command.
    const std::uint64_t mods = event.flags & (FLAG_SHIFT | FLAG_CONTROL | FLAG_OPTION | FLAG_COMMAND);
    if (mods != FLAG_COMMAND || !frontmost_) return;
    const ElementRef& target = apps_[static_cast<std::size_t>(*frontmost_)].focused;
    if (!target || !target->value_settable) return;
    // The pasteboard has its own mutex, so reading it while holding mu_ does not lock mu_ twice.
    auto text = pasteboard_.string_for_type(TYPE_STRING);
    if (!text) return;
    // Pasting appends to existing text, and a value that is not text is replaced by the pasted
    // string.
    if (auto* value = std::get_if<std::string>(&target->value)) *value += *text;
    else target->value = *text;
}

std::uint64_t HeadlessDesktop::modifier_flags() {
    check_available("CGEventSourceFlagsState");
    std::lock_guard lock(mu_);
    return modifier_flags_;
}

bool HeadlessDesktop::key_state(std::uint16_t keycode) {
    check_available("CGEventSourceKeyState");
    std::lock_guard lock(mu_);
    return keys_down_.count(keycode) > 0;
}

void HeadlessDesktop::hid_modifier_changed(std::uint32_t page, std::uint32_t usage, bool down) {
    // Unknown usages return before locking, leaving the state unchanged. There is no availability
    // check here.
    auto bits = modifier_bits_for_usage(page, usage);
    if (!bits) return;
    std::lock_guard lock(mu_);
    if (down) {
        modifier_flags_ |= bits->first | bits->second;
        return;
    }
    modifier_flags_ &= ~bits->first;
    // The aggregate bit stays while the other key of the pair is still down.
    std::uint64_t still = 0;
    for (std::uint32_t u = 0xE0; u <= 0xE7; ++u) {
        auto other = modifier_bits_for_usage(7, u);
        // For example, with both shifts down (0x2 | 0x4 | 0x20000), releasing left shift clears
        // 0x2. The loop still finds right shift's 0x4, so 0x20000 stays. Fn matches no page-7
        // usage, so releasing it clears its bit.
        if (other && other->second == bits->second && (modifier_flags_ & other->first)) still = bits->second;
    }
    if (!still) modifier_flags_ &= ~bits->second;
}

std::vector<PostedKey> HeadlessDesktop::posted_keys() {
    std::lock_guard lock(mu_);
    return posted_;
}

void HeadlessDesktop::clear_posted_keys() {
    std::lock_guard lock(mu_);
    posted_.clear();
}

void HeadlessDesktop::set_modifier_flags(std::uint64_t flags) {
    std::lock_guard lock(mu_);
    modifier_flags_ = flags;
}

void HeadlessDesktop::set_key_down(std::uint16_t keycode, bool down) {
    std::lock_guard lock(mu_);
    if (down) keys_down_.insert(keycode);
    else keys_down_.erase(keycode);
}

// ---- applications ------------------------------------------------------------

int HeadlessDesktop::launch_app(std::string name, std::string bundle_id) {
    std::lock_guard lock(mu_);
    // Apps are never removed, so the returned index stays valid for activate_app and focus.
    apps_.push_back({std::move(name), std::move(bundle_id), nullptr});
    return static_cast<int>(apps_.size()) - 1;
}

void HeadlessDesktop::activate_app(int app) {
    std::lock_guard lock(mu_);
    frontmost_ = app;
}

void HeadlessDesktop::focus(int app, ElementRef element) {
    std::lock_guard lock(mu_);
    // at() throws std::out_of_range for an index that was never launched.
    apps_.at(static_cast<std::size_t>(app)).focused = std::move(element);
}

std::optional<int> HeadlessDesktop::frontmost_app_index() {
    std::lock_guard lock(mu_);
    return frontmost_;
}

void HeadlessDesktop::set_accessibility_answer(AccessibilityAnswer answer) {
    std::lock_guard lock(mu_);
    ax_answer_ = answer;
}

double HeadlessDesktop::messaging_timeout() {
    std::lock_guard lock(mu_);
    return messaging_timeout_;
}

std::string HeadlessDesktop::text_of(const ElementRef& element) {
    std::lock_guard lock(mu_);
    // A value that is not text reads as an empty string.
    if (auto* text = std::get_if<std::string>(&element->value)) return *text;
    return {};
}

// ---- hot keys --------------------------------------------------------------------

int HeadlessDesktop::install_hot_key_handler(HotKeyHandler handler, std::uint64_t& handler_ref) {
    check_available("InstallEventHandler");
    std::lock_guard lock(mu_);
    // An injected failure applies to one call only: its status is returned once and then cleared.
    if (fail_install_) return std::exchange(fail_install_, 0);
    // Handler refs and hot-key refs come from one counter, so no two refs of either kind are
    // equal.
    handler_ref = next_ref_++;
    hot_key_handlers_[handler_ref] = std::move(handler);
    return 0;
}

int HeadlessDesktop::remove_hot_key_handler(std::uint64_t handler_ref) {
    std::lock_guard lock(mu_);
    // An unknown ref returns -9876; removing the same ref twice gives 0 and then -9876.
    return hot_key_handlers_.erase(handler_ref) ? 0 : -9876;
}

int HeadlessDesktop::register_hot_key(std::uint32_t keycode, std::uint32_t modifiers, std::uint32_t, std::uint32_t,
                                      std::uint64_t& hot_key_ref) {
    check_available("RegisterEventHotKey");
    std::lock_guard lock(mu_);
    if (fail_register_) return std::exchange(fail_register_, 0);
    // The signature and id arguments are ignored. Only keycode plus modifiers must be unique, and
    // a duplicate pair returns -9878.
    for (auto& [_, key] : hot_keys_)
        if (key.keycode == keycode && key.modifiers == modifiers) return -9878;  // already taken
    hot_key_ref = next_ref_++;
    hot_keys_[hot_key_ref] = {keycode, modifiers};
    return 0;
}

int HeadlessDesktop::unregister_hot_key(std::uint64_t hot_key_ref) {
    std::lock_guard lock(mu_);
    return hot_keys_.erase(hot_key_ref) ? 0 : -9876;
}

std::uint32_t HeadlessDesktop::event_kind(const HotKeyEvent& event) {
    check_available("GetEventKind");
    return event.kind;
}

double HeadlessDesktop::event_time(const HotKeyEvent& event) {
    check_available("GetEventTime");
    return event.time;
}

bool HeadlessDesktop::fire_hot_key(std::uint32_t keycode, std::uint32_t modifiers, std::uint32_t kind, double lag) {
    // Handlers are copied under the lock and run after it is released, so a handler may call back
    // into this desktop.
    std::vector<HotKeyHandler> handlers;
    {
        std::lock_guard lock(mu_);
        bool registered = false;
        for (auto& [_, key] : hot_keys_) registered |= key.keycode == keycode && key.modifiers == modifiers;
        if (!registered) return false;
        for (auto& [_, h] : hot_key_handlers_) handlers.push_back(h);
    }
    // The lag backdates the stamp: a lag of 0.25 makes the event 0.25 s older than now. This lets
    // tests age a press.
    const HotKeyEvent event{kind, steady_seconds() - lag};
    // Hot-key handlers run on the application's main run loop.
    for (auto& handler : handlers) runloop::call_after([handler, event] { handler(event); });
    return true;
}

bool HeadlessDesktop::press_hot_key(std::uint32_t keycode, std::uint32_t modifiers, double lag_seconds) {
    return fire_hot_key(keycode, modifiers, HOT_KEY_PRESSED, lag_seconds);
}

bool HeadlessDesktop::release_hot_key(std::uint32_t keycode, std::uint32_t modifiers) {
    return fire_hot_key(keycode, modifiers, HOT_KEY_RELEASED, 0.0);
}

std::size_t HeadlessDesktop::registered_hot_keys() {
    std::lock_guard lock(mu_);
    return hot_keys_.size();
}

std::size_t HeadlessDesktop::installed_hot_key_handlers() {
    std::lock_guard lock(mu_);
    return hot_key_handlers_.size();
}

void HeadlessDesktop::fail_next_hot_key_install(int status) {
    std::lock_guard lock(mu_);
    fail_install_ = status;
}

void HeadlessDesktop::fail_next_hot_key_register(int status) {
    std::lock_guard lock(mu_);
    fail_register_ = status;
}

// ---- permissions --------------------------------------------------------------

void HeadlessDesktop::run_foreign(std::function<void()> fn) {
    // Completions come on a thread of the desktop's own, as the system's do.
    spawn("desktop-answer", std::move(fn));
}

int HeadlessDesktop::microphone_status() {
    check_available("authorizationStatusForMediaType");
    std::lock_guard lock(mu_);
    return mic_status_;
}

void HeadlessDesktop::request_microphone(std::function<void(bool)> completion) {
    check_available("requestAccessForMediaType");
    bool granted;
    {
        std::lock_guard lock(mu_);
        ++mic_requests_;
        // The answer is decided on the first request only. Later requests return the settled
        // status, but every request is still counted.
        if (mic_status_ == MIC_NOT_DETERMINED) mic_status_ = mic_answer_ ? MIC_GRANTED : MIC_DENIED;
        granted = mic_status_ == MIC_GRANTED;
    }
    // The completion starts after the lock is released, on a spawned thread.
    run_foreign([completion = std::move(completion), granted] { completion(granted); });
}

bool HeadlessDesktop::accessibility_trusted() {
    check_available("AXIsProcessTrusted");
    std::lock_guard lock(mu_);
    return accessibility_;
}

bool HeadlessDesktop::accessibility_trusted_with_prompt() {
    check_available("AXIsProcessTrustedWithOptions");
    std::lock_guard lock(mu_);
    // A prompt is counted only while the process is not trusted.
    if (!accessibility_) ++ax_prompts_;
    return accessibility_;
}

bool HeadlessDesktop::listen_event_preflight() {
    check_available("CGPreflightListenEventAccess");
    std::lock_guard lock(mu_);
    return listen_preflight_;
}

int HeadlessDesktop::hid_check_access(int request_type) {
    check_available("IOHIDCheckAccess");
    std::lock_guard lock(mu_);
    // Request types other than listen-event always report HID_ACCESS_UNKNOWN.
    return request_type == HID_REQUEST_LISTEN_EVENT ? im_access_ : HID_ACCESS_UNKNOWN;
}

bool HeadlessDesktop::hid_request_access(int request_type) {
    check_available("IOHIDRequestAccess");
    std::lock_guard lock(mu_);
    if (request_type != HID_REQUEST_LISTEN_EVENT) return false;
    // As with the microphone, only an unknown access is resolved; a settled grant or denial is
    // returned unchanged.
    if (im_access_ == HID_ACCESS_UNKNOWN) im_access_ = im_answer_ ? HID_ACCESS_GRANTED : HID_ACCESS_DENIED;
    return im_access_ == HID_ACCESS_GRANTED;
}

std::optional<int> HeadlessDesktop::os_major_version() {
    check_available("operatingSystemVersion");
    std::lock_guard lock(mu_);
    return os_major_;
}

void HeadlessDesktop::set_microphone_status(int status) { std::lock_guard lock(mu_); mic_status_ = status; }
void HeadlessDesktop::set_microphone_answer(bool grant) { std::lock_guard lock(mu_); mic_answer_ = grant; }
void HeadlessDesktop::set_accessibility(bool trusted) { std::lock_guard lock(mu_); accessibility_ = trusted; }
void HeadlessDesktop::set_input_monitoring_access(int access) { std::lock_guard lock(mu_); im_access_ = access; }
void HeadlessDesktop::set_input_monitoring_answer(bool grant) { std::lock_guard lock(mu_); im_answer_ = grant; }
void HeadlessDesktop::set_listen_event_preflight(bool allowed) { std::lock_guard lock(mu_); listen_preflight_ = allowed; }
void HeadlessDesktop::set_os_major_version(std::optional<int> version) { std::lock_guard lock(mu_); os_major_ = version; }
int HeadlessDesktop::accessibility_prompts() { std::lock_guard lock(mu_); return ax_prompts_; }
int HeadlessDesktop::microphone_requests() { std::lock_guard lock(mu_); return mic_requests_; }

// ---- notifications ------------------------------------------------------------

void HeadlessDesktop::notification_settings(std::function<void(int status)> completion) {
    check_available("UNUserNotificationCenter");
    std::lock_guard lock(mu_);
    // The status is captured at call time. A held answer reports that status even if it changes
    // before release.
    const int status = notify_status_;
    auto answer = [completion = std::move(completion), status] { completion(status); };
    if (hold_answers_) held_.push_back(std::move(answer));
    else run_foreign(std::move(answer));
}

void HeadlessDesktop::request_notification_authorization(
    unsigned, std::function<void(bool granted, std::optional<std::string> error)> completion) {
    check_available("UNUserNotificationCenter");
    bool granted;
    std::optional<std::string> error;
    {
        std::lock_guard lock(mu_);
        // A configured error leaves the status untouched. Provisional counts as granted, like
        // authorized.
        if (notify_status_ == NOTIFY_NOT_DETERMINED && !notify_error_)
            notify_status_ = notify_answer_ ? NOTIFY_AUTHORIZED : NOTIFY_DENIED;
        granted = notify_status_ == NOTIFY_AUTHORIZED || notify_status_ == NOTIFY_PROVISIONAL;
        error = notify_error_;
    }
    run_foreign([completion = std::move(completion), granted, error] { completion(granted, error); });
}

void HeadlessDesktop::add_notification(const std::string& id, const std::string& title, const std::string& body) {
    check_available("UNUserNotificationCenter");
    std::lock_guard lock(mu_);
    // Turned-off notifications are dropped without a word, as the system does.
    const bool shown = notify_status_ == NOTIFY_AUTHORIZED || notify_status_ == NOTIFY_PROVISIONAL;
    // Dropped notifications are still recorded, with shown false.
    notifications_.push_back({id, title, body, shown});
}

void HeadlessDesktop::set_notification_status(int status) { std::lock_guard lock(mu_); notify_status_ = status; }

void HeadlessDesktop::set_notification_answer(bool grant, std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    notify_answer_ = grant;
    notify_error_ = std::move(error);
}

void HeadlessDesktop::hold_notification_answers(bool hold) { std::lock_guard lock(mu_); hold_answers_ = hold; }

void HeadlessDesktop::release_held_answers() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(mu_);
        // Swapping empties held_ in one step, so answers held after this point wait for the next
        // release.
        held.swap(held_);
    }
    for (auto& answer : held) run_foreign(std::move(answer));
}

std::vector<DeliveredNotification> HeadlessDesktop::notifications() {
    std::lock_guard lock(mu_);
    return notifications_;
}

// ---- URLs -----------------------------------------------------------------------------

bool HeadlessDesktop::open_url(const std::string& url) {
    check_available("openURL");
    {
        std::lock_guard lock(mu_);
        // The URL is recorded before any opener runs, so it is recorded even if the spawn fails.
        opened_.push_back(url);
    }
    // With no real opener or no display, recording alone counts as success.
    if (!real_opener_ || !graphical_session_present()) return true;
    // The URL is one argument of the opener; no shell reads it.
    process::SpawnOptions options;
    options.argv = {"xdg-open", url};
    options.stdout_mode = process::Stream::Null;
    options.stderr_mode = process::Stream::Null;
    auto child = process::spawn(options);
    if (!child) return false;
    // The wait lasts up to 10 seconds. A still-running opener is released and logged, and the call
    // still returns true; only a failed spawn returns false.
    child->wait_for(std::chrono::seconds(10));
    if (!child->exited()) {
        logger().warning("desktop: xdg-open still running; leaving it");
        child->release();
    }
    return true;
}

std::vector<std::string> HeadlessDesktop::opened_urls() {
    std::lock_guard lock(mu_);
    return opened_;
}

void HeadlessDesktop::set_unavailable(const std::string& call, bool unavailable) {
    std::lock_guard lock(mu_);
    // Names must match the strings given to check_available, such as "CGEventPost" or "openURL".
    if (unavailable) unavailable_.insert(call);
    else unavailable_.erase(call);
}

}  // namespace murvex::platform::desktop
