// The notification centre: named notices posted by views, windows and the
// application, delivered synchronously on the main thread to observers that
// asked for that name (and, optionally, that sender).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace murvex::platform::views {

namespace notice {
inline constexpr const char* VIEW_FRAME_DID_CHANGE = "view.frame_did_change";
inline constexpr const char* VIEW_BOUNDS_DID_CHANGE = "view.bounds_did_change";
inline constexpr const char* SCROLL_WILL_START_LIVE_SCROLL = "scroll.will_start_live_scroll";
inline constexpr const char* SCROLL_DID_LIVE_SCROLL = "scroll.did_live_scroll";
inline constexpr const char* SCROLL_DID_END_LIVE_SCROLL = "scroll.did_end_live_scroll";
inline constexpr const char* TEXT_DID_BEGIN_EDITING = "text.did_begin_editing";
inline constexpr const char* TEXT_DID_CHANGE = "text.did_change";
inline constexpr const char* TEXT_DID_END_EDITING = "text.did_end_editing";
inline constexpr const char* CONTROL_TEXT_DID_BEGIN_EDITING = "control.text_did_begin_editing";
inline constexpr const char* CONTROL_TEXT_DID_CHANGE = "control.text_did_change";
inline constexpr const char* CONTROL_TEXT_DID_END_EDITING = "control.text_did_end_editing";
inline constexpr const char* WINDOW_DID_BECOME_KEY = "window.did_become_key";
inline constexpr const char* WINDOW_DID_RESIGN_KEY = "window.did_resign_key";
inline constexpr const char* WINDOW_DID_BECOME_MAIN = "window.did_become_main";
inline constexpr const char* WINDOW_DID_RESIGN_MAIN = "window.did_resign_main";
inline constexpr const char* WINDOW_WILL_CLOSE = "window.will_close";
inline constexpr const char* WINDOW_DID_RESIZE = "window.did_resize";
inline constexpr const char* APP_DID_BECOME_ACTIVE = "app.did_become_active";
inline constexpr const char* APP_DID_RESIGN_ACTIVE = "app.did_resign_active";
}  // namespace notice

struct Notification {
    std::string name;
    const void* object = nullptr;  // the sender
    std::map<std::string, std::string> user_info;
};

class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;
    using Detach = std::function<void()>;

    static NotificationCenter& default_center();

    // `object` null observes every sender. Returns the function that removes
    // the observer; calling it twice is harmless.
    Detach add_observer(const std::string& name, const void* object, Observer fn);
    // Observers run in the order they were added; one that throws is logged
    // and the rest still run.
    void post(const std::string& name, const void* object, std::map<std::string, std::string> user_info = {});
    std::size_t observer_count(const std::string& name) const;

private:
    struct Entry {
        std::uint64_t id;
        std::string name;
        const void* object;
        Observer fn;
    };
    std::vector<Entry> entries_;
    std::uint64_t next_id_ = 1;
};

}  // namespace murvex::platform::views
