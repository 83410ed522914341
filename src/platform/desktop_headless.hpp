// An in-process model of a desktop: its own pasteboard, applications with a
// focused element, a permission store, a posted-key log, registered hot keys,
// notifications and opened URLs. The frontmost application pastes the
// pasteboard's text into its focused field when Command+V arrives, as a real
// one would. Tests reach every part of it; the application uses it wherever
// no real desktop sits behind the interface.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "platform/desktop.hpp"

namespace murvex::platform::desktop {

class HeadlessPasteboard : public Pasteboard {
public:
    long change_count() const override;
    PasteboardItems items() const override;
    std::optional<std::string> data_for_type(std::string_view type) const override;
    long clear_contents() override;
    bool set_data(std::string_view type, std::string bytes) override;

private:
    mutable std::mutex mu_;
    long change_count_ = 0;
    PasteboardItems items_;
};

// A list value of an element (the entries' texts).
using ListValue = std::vector<std::string>;
using ElementValue = std::variant<std::monostate, std::string, double, ListValue>;

// One interface element. Fields are read and written under the desktop's lock.
struct Element {
    std::string role;
    std::optional<std::string> subrole;
    ElementValue value;
    bool value_settable = false;
    ElementRef parent;
};

// Built-in element shapes that tests and the model use.
ElementRef make_text_field(std::string text = "");
ElementRef make_button(std::string title = "OK");
ElementRef make_element(std::string role, ElementValue value = {}, bool settable = false);

// How the accessibility side answers the focused-element query.
enum class AccessibilityAnswer {
    Normal,     // the focused element of the frontmost application (or no value)
    NoElement,  // the application hides its focused element (no value)
    NoAnswer,   // the application does not answer within the messaging time-out
    Disabled,   // accessibility is switched off system-wide
};

struct PostedKey {
    KeyEvent event;
    bool delivered = false;  // false when the system dropped it (no Accessibility grant)
};

struct DeliveredNotification {
    std::string id;
    std::string title;
    std::string body;
    bool shown = false;  // false when notifications are off for us
};

class HeadlessDesktop : public Desktop, public std::enable_shared_from_this<HeadlessDesktop> {
public:
    // `real_opener`: also hand opened URLs to xdg-open when a desktop session exists.
    explicit HeadlessDesktop(bool real_opener = false);

    // ---- Desktop ----
    Pasteboard& general_pasteboard() override { return pasteboard_; }
    std::optional<AppInfo> frontmost_application() override;
    void set_messaging_timeout(double seconds) override;
    AXAnswer<ElementRef> focused_element() override;
    AXAnswer<std::string> copy_string_attribute(const ElementRef& element, std::string_view name) override;
    AXAnswer<long> copy_integer_attribute(const ElementRef& element, std::string_view name) override;
    AXAnswer<ElementRef> copy_element_attribute(const ElementRef& element, std::string_view name) override;
    AXAnswer<bool> is_attribute_settable(const ElementRef& element, std::string_view name) override;
    ValueShape value_shape(const ElementRef& element, std::string_view name) override;
    void post_key_event(const KeyEvent& event) override;
    std::uint64_t modifier_flags() override;
    bool key_state(std::uint16_t keycode) override;
    void hid_modifier_changed(std::uint32_t page, std::uint32_t usage, bool down) override;
    int install_hot_key_handler(HotKeyHandler handler, std::uint64_t& handler_ref) override;
    int remove_hot_key_handler(std::uint64_t handler_ref) override;
    int register_hot_key(std::uint32_t keycode, std::uint32_t modifiers, std::uint32_t signature, std::uint32_t id,
                         std::uint64_t& hot_key_ref) override;
    int unregister_hot_key(std::uint64_t hot_key_ref) override;
    std::uint32_t event_kind(const HotKeyEvent& event) override;
    double event_time(const HotKeyEvent& event) override;
    int microphone_status() override;
    void request_microphone(std::function<void(bool)> completion) override;
    bool accessibility_trusted() override;
    bool accessibility_trusted_with_prompt() override;
    bool listen_event_preflight() override;
    int hid_check_access(int request_type) override;
    bool hid_request_access(int request_type) override;
    std::optional<int> os_major_version() override;
    void notification_settings(std::function<void(int status)> completion) override;
    void request_notification_authorization(
        unsigned options, std::function<void(bool granted, std::optional<std::string> error)> completion) override;
    void add_notification(const std::string& id, const std::string& title, const std::string& body) override;
    bool open_url(const std::string& url) override;

    // ---- the model: applications and focus ----
    // Starts an application (not frontmost); returns its index.
    int launch_app(std::string name, std::string bundle_id);
    void activate_app(int app);
    void focus(int app, ElementRef element);  // none: the application shows no focused element
    std::optional<int> frontmost_app_index();
    void set_accessibility_answer(AccessibilityAnswer answer);
    double messaging_timeout();
    // Text an element holds now (its string value), read under the lock.
    std::string text_of(const ElementRef& element);

    // ---- keys ----
    std::vector<PostedKey> posted_keys();
    void clear_posted_keys();
    void set_modifier_flags(std::uint64_t flags);
    void set_key_down(std::uint16_t keycode, bool down);

    // ---- hot keys: the system sees the chord; returns whether a registered hot key took it ----
    bool press_hot_key(std::uint32_t keycode, std::uint32_t modifiers, double lag_seconds = 0.0);
    bool release_hot_key(std::uint32_t keycode, std::uint32_t modifiers);
    std::size_t registered_hot_keys();
    std::size_t installed_hot_key_handlers();
    void fail_next_hot_key_install(int status);
    void fail_next_hot_key_register(int status);

    // ---- permissions ----
    void set_microphone_status(int status);
    void set_microphone_answer(bool grant);  // what the user answers a first request
    void set_accessibility(bool trusted);
    void set_input_monitoring_access(int access);
    void set_input_monitoring_answer(bool grant);
    void set_listen_event_preflight(bool allowed);
    void set_os_major_version(std::optional<int> version);
    int accessibility_prompts();
    int microphone_requests();

    void set_notification_status(int status);
    void set_notification_answer(bool grant, std::optional<std::string> error = std::nullopt);
    // While held, settings answers wait until release_held_answers().
    void hold_notification_answers(bool hold);
    void release_held_answers();
    std::vector<DeliveredNotification> notifications();

    // A named call throws Unavailable until switched back.
    void set_unavailable(const std::string& call, bool unavailable = true);

    std::vector<std::string> opened_urls();

private:
    struct App {
        std::string name;
        std::string bundle_id;
        ElementRef focused;
    };
    struct HotKey {
        std::uint32_t keycode;
        std::uint32_t modifiers;
    };

    void check_available(const char* call);
    void deliver_to_frontmost_locked(const KeyEvent& event);
    bool fire_hot_key(std::uint32_t keycode, std::uint32_t modifiers, std::uint32_t kind, double lag);
    void run_foreign(std::function<void()> fn);

    HeadlessPasteboard pasteboard_;
    bool real_opener_;

    std::mutex mu_;
    std::vector<App> apps_;
    std::optional<int> frontmost_;
    AccessibilityAnswer ax_answer_ = AccessibilityAnswer::Normal;
    double messaging_timeout_ = 0.0;
    std::vector<PostedKey> posted_;
    std::uint64_t modifier_flags_ = 0;
    std::set<std::uint16_t> keys_down_;

    std::map<std::uint64_t, HotKeyHandler> hot_key_handlers_;
    std::map<std::uint64_t, HotKey> hot_keys_;
    std::uint64_t next_ref_ = 1;
    int fail_install_ = 0;
    int fail_register_ = 0;

    int mic_status_ = MIC_GRANTED;
    bool mic_answer_ = true;
    bool accessibility_ = true;
    int im_access_ = HID_ACCESS_GRANTED;
    bool im_answer_ = true;
    bool listen_preflight_ = true;
    std::optional<int> os_major_ = 26;
    int ax_prompts_ = 0;
    int mic_requests_ = 0;

    int notify_status_ = NOTIFY_AUTHORIZED;
    bool notify_answer_ = true;
    std::optional<std::string> notify_error_;
    bool hold_answers_ = false;
    std::vector<std::function<void()>> held_;
    std::vector<DeliveredNotification> notifications_;

    std::set<std::string> unavailable_;
    std::vector<std::string> opened_;
};

// True when a graphical session (X11 or Wayland) is there to open URLs in.
bool graphical_session_present();

}  // namespace murvex::platform::desktop
