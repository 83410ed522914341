// The retained view tree. A view has a frame in its superview's coordinates
// and bounds in its own; it draws in `drawRect_`, lays out its children in
// `resizeSubviewsWithOldSize_`, and answers events routed to it by its window.
// Views are shared-owned: a superview holds its subviews, a window its
// content view. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/color.hpp"
#include "platform/graphics/geometry.hpp"
#include "platform/views/event.hpp"
#include "platform/views/tracking_area.hpp"

namespace murvex::platform::views {

using graphics::Appearance;
using graphics::Color;
using graphics::EdgeInsets;
using graphics::Point;
using graphics::Rect;
using graphics::Size;

class Menu;
class Window;
class ScrollView;
class ClipView;

enum class Ordering { above, below };

class View : public std::enable_shared_from_this<View> {
public:
    explicit View(Rect frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // ---- Geometry
    Rect frame() const { return frame_; }
    Rect bounds() const { return {bounds_origin_, frame_.size}; }
    // A size change calls `resizeSubviewsWithOldSize_` before returning.
    virtual void setFrame_(const Rect& frame);
    void setFrameSize_(Size size) { setFrame_({frame_.origin, size}); }
    void setFrameOrigin_(Point origin) { setFrame_({origin, frame_.size}); }
    void setBoundsOrigin_(Point origin);
    virtual bool isFlipped() const { return false; }
    virtual Size intrinsicContentSize() const { return {-1, -1}; }
    virtual Size fittingSize() const;

    // ---- Tree
    View* superview() const { return superview_; }
    Window* window() const { return window_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    void addSubview_(std::shared_ptr<View> view);
    void addSubview_positioned_relativeTo_(std::shared_ptr<View> view, Ordering place, const View* other);
    void removeFromSuperview();
    void removeAllSubviews();
    bool isDescendantOf_(const View* other) const;
    ScrollView* enclosingScrollView() const;

    // ---- Visibility and appearance
    bool isHidden() const { return hidden_; }
    void setHidden_(bool hidden);
    bool isHiddenOrHasHiddenAncestor() const;
    double alphaValue() const { return alpha_; }
    void setAlphaValue_(double alpha);
    const std::optional<Appearance>& appearance() const { return appearance_; }
    void setAppearance_(std::optional<Appearance> appearance);
    Appearance effectiveAppearance() const;
    const std::string& toolTip() const { return tool_tip_; }
    void setToolTip_(std::string text) { tool_tip_ = std::move(text); }
    int tag() const { return tag_; }
    void setTag_(int tag) { tag_ = tag; }

    // ---- Drawing. The window repaints every view fully when it renders.
    virtual void drawRect_(const Rect& dirty);
    void setNeedsDisplay_(bool needs = true);
    bool needsDisplay() const { return needs_display_; }
    void clear_needs_display() { needs_display_ = false; }
    // The part of the bounds not clipped away by ancestors (scrolling).
    Rect visibleRect() const;
    // Renders only this view and its subviews into a picture of its bounds.
    // (Implemented by the window module, which owns the drawing walk.)

    // ---- Layout and life-cycle hooks
    virtual void resizeSubviewsWithOldSize_(Size old_size);
    virtual void viewWillMoveToWindow_(Window* window);
    virtual void viewDidMoveToWindow();
    virtual void viewDidMoveToSuperview();
    virtual void viewDidChangeEffectiveAppearance();

    // ---- Coordinates. A null view means the window's coordinates.
    Point convertPoint_fromView_(Point p, const View* from) const;
    Point convertPoint_toView_(Point p, const View* to) const;
    Rect convertRect_fromView_(const Rect& r, const View* from) const;
    Rect convertRect_toView_(const Rect& r, const View* to) const;
    Point point_to_superview(Point p) const;
    Point point_from_superview(Point p) const;

    // The deepest visible view under `p`, given in the superview's coordinates.
    virtual View* hitTest_(Point p);

    // ---- Events. The defaults pass the event up to the superview (and then
    // the window), like the platform's responder chain.
    virtual void mouseDown_(const Event& e);
    virtual void mouseUp_(const Event& e);
    virtual void mouseDragged_(const Event& e);
    virtual void rightMouseDown_(const Event& e);
    virtual void rightMouseUp_(const Event& e);
    virtual void mouseMoved_(const Event& e);
    virtual void mouseEntered_(const Event& e);
    virtual void mouseExited_(const Event& e);
    virtual void scrollWheel_(const Event& e);
    virtual void keyDown_(const Event& e);
    virtual void keyUp_(const Event& e);
    virtual bool performKeyEquivalent_(const Event& e);
    // The menu for a right click; the view's own menu by default.
    virtual std::shared_ptr<Menu> menuForEvent_(const Event& e);
    void setMenu_(std::shared_ptr<Menu> menu);
    std::shared_ptr<Menu> menu() const { return menu_; }
    // Whether a click that activates the window also reaches this view.
    virtual bool acceptsFirstMouse_(const Event* e);

    // ---- Keyboard focus
    virtual bool acceptsFirstResponder() const { return false; }
    virtual bool becomeFirstResponder() { return true; }
    virtual bool resignFirstResponder() { return true; }
    virtual bool canBecomeKeyView() const;
    View* nextKeyView() const { return next_key_view_.lock().get(); }
    void setNextKeyView_(const std::shared_ptr<View>& next) { next_key_view_ = next; }

    // ---- Tracking areas
    void addTrackingArea_(std::shared_ptr<TrackingArea> area);
    void removeTrackingArea_(const std::shared_ptr<TrackingArea>& area);
    const std::vector<std::shared_ptr<TrackingArea>>& trackingAreas() const { return tracking_areas_; }
    // Called by the window before it next routes pointer events after this
    // view's geometry or visibility changed.
    virtual void updateTrackingAreas();

    // ---- Scrolling
    void scrollRectToVisible_(const Rect& r);

    // ---- Notices
    void setPostsFrameChangedNotifications_(bool on) { posts_frame_changes_ = on; }
    void setPostsBoundsChangedNotifications_(bool on) { posts_bounds_changes_ = on; }
    bool postsBoundsChangedNotifications() const { return posts_bounds_changes_; }

    // Window bookkeeping (called by Window and by superviews).
    void set_window(Window* window);

protected:
    // Next responder after this view: the superview, then the window.
    void pass_up_key_down(const Event& e);
    void invalidate_tracking();

private:
    Rect frame_;
    Point bounds_origin_;
    View* superview_ = nullptr;
    Window* window_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    std::vector<std::shared_ptr<TrackingArea>> tracking_areas_;
    std::weak_ptr<View> next_key_view_;
    std::shared_ptr<Menu> menu_;
    std::optional<Appearance> appearance_;
    std::string tool_tip_;
    double alpha_ = 1.0;
    int tag_ = 0;
    bool hidden_ = false;
    bool needs_display_ = true;
    bool posts_frame_changes_ = true;
    bool posts_bounds_changes_ = true;
};

// Creates a view (or subclass) owned by a shared pointer, as the tree needs.
template <typename T, typename... Args>
std::shared_ptr<T> make_view(Args&&... args) {
    return std::make_shared<T>(std::forward<Args>(args)...);
}

}  // namespace murvex::platform::views
