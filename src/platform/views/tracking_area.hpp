// A region of a view that reports the pointer entering, leaving and moving.
#pragma once

#include <any>

#include "platform/graphics/geometry.hpp"

namespace murvex::platform::views {

class View;

namespace tracking {
inline constexpr unsigned MOUSE_ENTERED_AND_EXITED = 0x01;
inline constexpr unsigned MOUSE_MOVED = 0x02;
inline constexpr unsigned CURSOR_UPDATE = 0x04;
inline constexpr unsigned ACTIVE_WHEN_FIRST_RESPONDER = 0x10;
inline constexpr unsigned ACTIVE_IN_KEY_WINDOW = 0x20;
inline constexpr unsigned ACTIVE_IN_ACTIVE_APP = 0x40;
inline constexpr unsigned ACTIVE_ALWAYS = 0x80;
inline constexpr unsigned ASSUME_INSIDE = 0x100;
inline constexpr unsigned IN_VISIBLE_RECT = 0x200;
inline constexpr unsigned ENABLED_DURING_MOUSE_DRAG = 0x400;
}  // namespace tracking

class TrackingArea {
public:
    // `owner` receives the events; it is not owned (the owning view outlives
    // its own areas).
    TrackingArea(graphics::Rect rect, unsigned options, View* owner, std::any user_info = {})
        : rect_(rect), options_(options), owner_(owner), user_info_(std::move(user_info)),
          inside_((options & tracking::ASSUME_INSIDE) != 0) {}

    graphics::Rect rect() const { return rect_; }
    unsigned options() const { return options_; }
    View* owner() const { return owner_; }
    const std::any& user_info() const { return user_info_; }

    // Whether the pointer was inside at the last check (window bookkeeping).
    bool pointer_inside() const { return inside_; }
    void set_pointer_inside(bool in) { inside_ = in; }

private:
    graphics::Rect rect_;
    unsigned options_;
    View* owner_;
    std::any user_info_;
    bool inside_;
};

}  // namespace murvex::platform::views
