// The desktop the application talks to: the general pasteboard, the frontmost
// application and its focused element, system-level key posting and the live
// modifier state, system hot keys, privacy permissions, local notifications
// and opening URLs. `current()` is the process's desktop; the headless one
// (desktop_headless.hpp) is the default and what tests drive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace murvex::platform::desktop {

// A platform call that does not exist here (or was switched off by a test).
class Unavailable : public std::runtime_error {
public:
    explicit Unavailable(const std::string& call) : std::runtime_error(call + " is not available") {}
};

// ---- pasteboard ------------------------------------------------------------

inline constexpr std::string_view TYPE_STRING = "public.utf8-plain-text";
inline constexpr std::string_view TYPE_RTF = "public.rtf";
inline constexpr std::string_view TYPE_PNG = "public.png";
inline constexpr std::string_view TYPE_FILE_URL = "public.file-url";

// Every representation on the pasteboard, in the order it was written.
using PasteboardItems = std::vector<std::pair<std::string, std::string>>;

// The general pasteboard. Safe from any thread. The change count moves on
// every clear, so a reader can tell whether anyone wrote since it looked.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual long change_count() const = 0;
    virtual PasteboardItems items() const = 0;
    virtual std::optional<std::string> data_for_type(std::string_view type) const = 0;
    // Empties the pasteboard; returns the new change count.
    virtual long clear_contents() = 0;
    // Adds or replaces one representation (call clear_contents first to own it).
    virtual bool set_data(std::string_view type, std::string bytes) = 0;

    std::vector<std::string> types() const;
    std::optional<std::string> string_for_type(std::string_view type = TYPE_STRING) const { return data_for_type(type); }
    bool set_string(std::string text, std::string_view type = TYPE_STRING) { return set_data(type, std::move(text)); }
};

// ---- applications and the focused element ----------------------------------

struct AppInfo {
    std::optional<std::string> bundle_id;
    std::optional<std::string> name;
};

// Accessibility error codes as peers report them.
inline constexpr int AX_SUCCESS = 0;
inline constexpr int AX_FAILURE = -25200;
inline constexpr int AX_CANNOT_COMPLETE = -25204;
inline constexpr int AX_ATTRIBUTE_UNSUPPORTED = -25205;
inline constexpr int AX_API_DISABLED = -25211;
inline constexpr int AX_NO_VALUE = -25212;

inline constexpr std::string_view AX_ROLE = "AXRole";
inline constexpr std::string_view AX_SUBROLE = "AXSubrole";
inline constexpr std::string_view AX_VALUE = "AXValue";
inline constexpr std::string_view AX_PARENT = "AXParent";
inline constexpr std::string_view AX_NUMBER_OF_CHARACTERS = "AXNumberOfCharacters";

// An element of another application's interface, opaque to the caller.
struct Element;
using ElementRef = std::shared_ptr<Element>;

template <typename T>
struct AXAnswer {
    int err = AX_FAILURE;
    std::optional<T> value;
};

// What a value is, measured where it lives: its type name and length
// (characters of a text, entries of a list). The value itself never travels.
struct ValueShape {
    int err = AX_FAILURE;
    bool has_value = false;
    std::string type_name;
    std::optional<long> length;
};

// ---- keys ------------------------------------------------------------------

// Modifier-flag bits of the HID system state and of posted events.
inline constexpr std::uint64_t FLAG_DEVICE_LEFT_CTRL = 0x1;
inline constexpr std::uint64_t FLAG_DEVICE_LEFT_SHIFT = 0x2;
inline constexpr std::uint64_t FLAG_DEVICE_RIGHT_SHIFT = 0x4;
inline constexpr std::uint64_t FLAG_DEVICE_LEFT_CMD = 0x8;
inline constexpr std::uint64_t FLAG_DEVICE_RIGHT_CMD = 0x10;
inline constexpr std::uint64_t FLAG_DEVICE_LEFT_OPT = 0x20;
inline constexpr std::uint64_t FLAG_DEVICE_RIGHT_OPT = 0x40;
inline constexpr std::uint64_t FLAG_DEVICE_RIGHT_CTRL = 0x2000;
inline constexpr std::uint64_t FLAG_SHIFT = 0x20000;
inline constexpr std::uint64_t FLAG_CONTROL = 0x40000;
inline constexpr std::uint64_t FLAG_OPTION = 0x80000;
inline constexpr std::uint64_t FLAG_COMMAND = 0x100000;
inline constexpr std::uint64_t FLAG_SECONDARY_FN = 0x800000;

// Virtual key codes the application posts or watches.
inline constexpr std::uint16_t VK_V = 9;
inline constexpr std::uint16_t VK_LEFT_CMD = 55;
inline constexpr std::uint16_t VK_RIGHT_CMD = 54;
inline constexpr std::uint16_t VK_LEFT_CTRL = 59;
inline constexpr std::uint16_t VK_RIGHT_CTRL = 62;

struct KeyEvent {
    std::uint16_t keycode = 0;
    bool down = false;
    std::uint64_t flags = 0;
};

// The device bit and the aggregate bit of a modifier reported at the HID
// layer as (usage page, usage); none for anything else.
std::optional<std::pair<std::uint64_t, std::uint64_t>> modifier_bits_for_usage(std::uint32_t page, std::uint32_t usage);

// ---- system hot keys -------------------------------------------------------

inline constexpr std::uint32_t HOT_KEY_PRESSED = 5;
inline constexpr std::uint32_t HOT_KEY_RELEASED = 6;

// Hot-key modifier mask bits.
inline constexpr std::uint32_t HOT_KEY_CMD = 0x0100;
inline constexpr std::uint32_t HOT_KEY_CONTROL = 0x1000;

struct HotKeyEvent {
    std::uint32_t kind = HOT_KEY_PRESSED;
    double time = 0.0;  // seconds on the steady clock when the system saw the edge
};
using HotKeyHandler = std::function<int(const HotKeyEvent&)>;

// ---- permissions and notifications ------------------------------------------

inline constexpr int MIC_NOT_DETERMINED = 0;
inline constexpr int MIC_RESTRICTED = 1;
inline constexpr int MIC_DENIED = 2;
inline constexpr int MIC_GRANTED = 3;

inline constexpr int HID_REQUEST_LISTEN_EVENT = 1;
inline constexpr int HID_ACCESS_GRANTED = 0;
inline constexpr int HID_ACCESS_DENIED = 1;
inline constexpr int HID_ACCESS_UNKNOWN = 2;

inline constexpr int NOTIFY_NOT_DETERMINED = 0;
inline constexpr int NOTIFY_DENIED = 1;
inline constexpr int NOTIFY_AUTHORIZED = 2;
inline constexpr int NOTIFY_PROVISIONAL = 3;

inline constexpr unsigned NOTIFY_OPTION_SOUND = 0x2;
inline constexpr unsigned NOTIFY_OPTION_ALERT = 0x4;

// ---- the desktop -----------------------------------------------------------

class Desktop {
public:
    virtual ~Desktop() = default;

    virtual Pasteboard& general_pasteboard() = 0;
    virtual std::optional<AppInfo> frontmost_application() = 0;

    // Accessibility, as seen through the system-wide element. Every call may
    // throw Unavailable; error codes come back as data.
    virtual void set_messaging_timeout(double seconds) = 0;
    virtual AXAnswer<ElementRef> focused_element() = 0;
    virtual AXAnswer<std::string> copy_string_attribute(const ElementRef& element, std::string_view name) = 0;
    virtual AXAnswer<long> copy_integer_attribute(const ElementRef& element, std::string_view name) = 0;
    virtual AXAnswer<ElementRef> copy_element_attribute(const ElementRef& element, std::string_view name) = 0;
    virtual AXAnswer<bool> is_attribute_settable(const ElementRef& element, std::string_view name) = 0;
    virtual ValueShape value_shape(const ElementRef& element, std::string_view name) = 0;

    // Posted at the HID level: the focused application sees it as typed.
    virtual void post_key_event(const KeyEvent& event) = 0;
    // The live HID system state, independent of any event stream.
    virtual std::uint64_t modifier_flags() = 0;
    virtual bool key_state(std::uint16_t keycode) = 0;
    // The HID layer reports a modifier edge (keeps the live state current).
    virtual void hid_modifier_changed(std::uint32_t page, std::uint32_t usage, bool down) = 0;

    // System hot keys: the handler runs on the main run loop. Status 0 is success.
    virtual int install_hot_key_handler(HotKeyHandler handler, std::uint64_t& handler_ref) = 0;
    virtual int remove_hot_key_handler(std::uint64_t handler_ref) = 0;
    virtual int register_hot_key(std::uint32_t keycode, std::uint32_t modifiers, std::uint32_t signature,
                                 std::uint32_t id, std::uint64_t& hot_key_ref) = 0;
    virtual int unregister_hot_key(std::uint64_t hot_key_ref) = 0;
    virtual std::uint32_t event_kind(const HotKeyEvent& event) = 0;
    virtual double event_time(const HotKeyEvent& event) = 0;

    // Permissions. Reads never prompt. Completions run on a thread of the
    // desktop's own, never the caller's.
    virtual int microphone_status() = 0;
    virtual void request_microphone(std::function<void(bool)> completion) = 0;
    virtual bool accessibility_trusted() = 0;
    virtual bool accessibility_trusted_with_prompt() = 0;
    virtual bool listen_event_preflight() = 0;
    virtual int hid_check_access(int request_type) = 0;
    virtual bool hid_request_access(int request_type) = 0;
    virtual std::optional<int> os_major_version() = 0;

    virtual void notification_settings(std::function<void(int status)> completion) = 0;
    virtual void request_notification_authorization(
        unsigned options, std::function<void(bool granted, std::optional<std::string> error)> completion) = 0;
    virtual void add_notification(const std::string& id, const std::string& title, const std::string& body) = 0;

    // True once the opener started (or, headless, once the URL was recorded).
    virtual bool open_url(const std::string& url) = 0;
};

// The process's desktop (headless unless a test installs another).
Desktop& current();
std::shared_ptr<Desktop> current_ptr();
void set_current(std::shared_ptr<Desktop> desktop);

// Seconds on the steady clock, the time base of hot-key event stamps.
double steady_seconds();

}  // namespace murvex::platform::desktop
