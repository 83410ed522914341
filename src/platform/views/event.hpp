// Input events as views receive them. Tests and the headless desktop inject
// them through a window, which hit-tests and routes them like the real thing.
#pragma once

#include <string>

#include "platform/graphics/geometry.hpp"

namespace murvex::platform::views {

using graphics::Point;

class Window;
class TrackingArea;

enum class EventType {
    left_mouse_down, left_mouse_up, left_mouse_dragged,
    right_mouse_down, right_mouse_up,
    mouse_moved, mouse_entered, mouse_exited,
    scroll_wheel, key_down, key_up, flags_changed,
};

namespace modifier {
inline constexpr unsigned CAPS_LOCK = 1u << 16;
inline constexpr unsigned SHIFT = 1u << 17;
inline constexpr unsigned CONTROL = 1u << 18;
inline constexpr unsigned OPTION = 1u << 19;
inline constexpr unsigned COMMAND = 1u << 20;
inline constexpr unsigned FUNCTION = 1u << 23;
inline constexpr unsigned DEVICE_INDEPENDENT_MASK = 0xffff0000u;
}  // namespace modifier

// Virtual key codes of the keys the toolkit itself acts on.
namespace key_code {
inline constexpr int RETURN = 36;
inline constexpr int TAB = 48;
inline constexpr int SPACE = 49;
inline constexpr int DELETE_BACKWARD = 51;
inline constexpr int ESCAPE = 53;
inline constexpr int LEFT = 123;
inline constexpr int RIGHT = 124;
inline constexpr int DOWN = 125;
inline constexpr int UP = 126;
}  // namespace key_code

enum class ScrollPhase { none, began, changed, ended, cancelled };

struct Event {
    EventType type = EventType::mouse_moved;
    Point location_in_window;  // window coordinates: y up from the content's lower-left
    unsigned modifier_flags = 0;
    int click_count = 1;
    std::string characters;  // key events: the text the key types
    int key_code = 0;
    double scrolling_delta_x = 0;
    double scrolling_delta_y = 0;  // positive moves content down (toward the top of the document)
    bool has_precise_scrolling_deltas = true;
    ScrollPhase phase = ScrollPhase::none;
    ScrollPhase momentum_phase = ScrollPhase::none;
    Window* window = nullptr;
    TrackingArea* tracking_area = nullptr;  // entered, exited and moved from an area

    static Event mouse(EventType type, Point in_window, unsigned flags = 0, int clicks = 1) {
        Event e;
        e.type = type;
        e.location_in_window = in_window;
        e.modifier_flags = flags;
        e.click_count = clicks;
        return e;
    }
    static Event key(std::string chars, int code = 0, unsigned flags = 0) {
        Event e;
        e.type = EventType::key_down;
        e.characters = std::move(chars);
        e.key_code = code;
        e.modifier_flags = flags;
        return e;
    }
    static Event scroll(Point in_window, double dy, double dx = 0, ScrollPhase phase = ScrollPhase::none) {
        Event e;
        e.type = EventType::scroll_wheel;
        e.location_in_window = in_window;
        e.scrolling_delta_x = dx;
        e.scrolling_delta_y = dy;
        e.phase = phase;
        return e;
    }
};

}  // namespace murvex::platform::views
