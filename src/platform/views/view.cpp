/*
 * Implements the base view: a tree of shared-owned subviews with raw back-pointers to the
 * superview and window, frame and bounds geometry, and default event routing. Changing the tree,
 * frame, bounds or visibility invalidates the window's tracking areas and marks the view for
 * redraw. Coordinates convert through each view's frame and bounds origin up to the root and back
 * down, with y mirrored where a view and its parent differ in flippedness. Many unhandled mouse,
 * key and scroll events are forwarded to the superview.
 */
#include "platform/views/view.hpp"

#include <algorithm>

#include "platform/views/application.hpp"
#include "platform/views/menu.hpp"
#include "platform/views/notification_center.hpp"
#include "platform/views/scroll_view.hpp"
#include "platform/views/window.hpp"

namespace murvex::platform::views {

View::View(Rect frame) : frame_(frame) {}

// Clears each child's back-pointer so that children still held elsewhere do not point at a
// destroyed parent.
View::~View() {
    for (auto& v : subviews_) v->superview_ = nullptr;
}

Size View::fittingSize() const {
    const Size s = intrinsicContentSize();
    // A negative intrinsic dimension means none, so that axis falls back to the frame size.
    return {s.width < 0 ? frame_.size.width : s.width, s.height < 0 ? frame_.size.height : s.height};
}

void View::setFrame_(const Rect& frame) {
    if (frame == frame_) return;
    const Size old = frame_.size;
    frame_ = frame;
    // Subviews are resized only when the size changes, not when the view merely moves.
    if (old != frame.size) resizeSubviewsWithOldSize_(old);
    if (posts_frame_changes_) NotificationCenter::default_center().post(notice::VIEW_FRAME_DID_CHANGE, this);
    invalidate_tracking();
    setNeedsDisplay_(true);
}

void View::setBoundsOrigin_(Point origin) {
    if (origin == bounds_origin_) return;
    bounds_origin_ = origin;
    if (posts_bounds_changes_) NotificationCenter::default_center().post(notice::VIEW_BOUNDS_DID_CHANGE, this);
    invalidate_tracking();
    setNeedsDisplay_(true);
}

void View::addSubview_(std::shared_ptr<View> view) {
    addSubview_positioned_relativeTo_(std::move(view), Ordering::above, nullptr);
}

void View::addSubview_positioned_relativeTo_(std::shared_ptr<View> view, Ordering place, const View* other) {
    // A null view and the view itself are ignored.
    if (!view || view.get() == this) return;
    // An existing child is taken out of the list and reinserted below, which changes only its
    // z-order.
    if (view->superview_ == this) {
        // Re-adding moves it in z-order.
        subviews_.erase(std::find(subviews_.begin(), subviews_.end(), view));
    } else {
        view->removeFromSuperview();
    }
    // When other is null or not a child, above means the end of the list (frontmost) and below
    // means the start. Otherwise above inserts just after other. Later entries are hit-tested
    // first.
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& v) { return v.get() == other; });
    if (it == subviews_.end()) {
        it = place == Ordering::above ? subviews_.end() : subviews_.begin();
    } else if (place == Ordering::above) {
        ++it;
    }
    subviews_.insert(it, view);
    view->superview_ = this;
    view->viewDidMoveToSuperview();
    // The whole new subtree is moved to this view's window.
    if (view->window_ != window_) view->set_window(window_);
    invalidate_tracking();
    setNeedsDisplay_(true);
}

void View::removeFromSuperview() {
    View* parent = superview_;
    if (!parent) {
        // A root view that is its window's content view is detached from the window instead.
        if (window_ && window_->contentView().get() == this) window_->setContentView_(nullptr);
        return;
    }
    auto keep = shared_from_this();  // the parent's reference may be the last
    parent->subviews_.erase(std::find(parent->subviews_.begin(), parent->subviews_.end(), keep));
    superview_ = nullptr;
    parent->invalidate_tracking();
    parent->setNeedsDisplay_(true);
    if (window_) set_window(nullptr);
    viewDidMoveToSuperview();
}

void View::removeAllSubviews() {
    // Iterates over a copy because each removeFromSuperview erases from subviews_.
    auto copy = subviews_;
    for (auto& v : copy) v->removeFromSuperview();
}

// A view counts as its own descendant.
bool View::isDescendantOf_(const View* other) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == other) return true;
    return false;
}

ScrollView* View::enclosingScrollView() const {
    for (View* v = superview_; v; v = v->superview_)
        if (auto* sv = dynamic_cast<ScrollView*>(v)) return sv;
    return nullptr;
}

void View::setHidden_(bool hidden) {
    if (hidden == hidden_) return;
    hidden_ = hidden;
    if (hidden && window_) window_->view_became_hidden(this);
    invalidate_tracking();
    if (superview_) superview_->setNeedsDisplay_(true);
}

bool View::isHiddenOrHasHiddenAncestor() const {
    for (const View* v = this; v; v = v->superview_)
        if (v->hidden_) return true;
    return false;
}

void View::setAlphaValue_(double alpha) {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    setNeedsDisplay_(true);
}

namespace {
// Recurses only into subviews without their own appearance, since only those inherit the change.
void notify_appearance(View& v) {
    v.viewDidChangeEffectiveAppearance();
    v.setNeedsDisplay_(true);
    for (auto& s : v.subviews())
        if (!s->appearance()) notify_appearance(*s);
}
}  // namespace

void View::setAppearance_(std::optional<Appearance> appearance) {
    const Appearance before = effectiveAppearance();
    appearance_ = std::move(appearance);
    // Subviews are notified only if the effective appearance actually changed.
    if (!(effectiveAppearance() == before)) notify_appearance(*this);
}

// Uses the nearest explicit appearance up the chain. Failing that it uses the root's window, and
// then the application's appearance.
Appearance View::effectiveAppearance() const {
    for (const View* v = this; v; v = v->superview_) {
        if (v->appearance_) return *v->appearance_;
        if (!v->superview_ && v->window_) return v->window_->effectiveAppearance();
    }
    return application::appearance();
}

void View::drawRect_(const Rect&) {}

void View::setNeedsDisplay_(bool needs) {
    needs_display_ = needs;
    if (needs && window_) window_->mark_needs_display();
}

Rect View::visibleRect() const {
    // Converts the bounds into each ancestor, clips them to that ancestor's bounds and converts
    // back. The result is empty if the view is hidden or fully clipped.
    if (isHiddenOrHasHiddenAncestor()) return {};
    Rect visible = bounds();
    const View* child = this;
    for (const View* v = superview_; v; child = v, v = v->superview_) {
        const Rect in_parent = v->convertRect_fromView_(visible, child);
        const Rect clipped = in_parent.intersection(v->bounds());
        if (clipped.is_empty()) return {};
        visible = convertRect_fromView_(clipped, v);
    }
    return visible;
}

void View::resizeSubviewsWithOldSize_(Size) {}
void View::viewWillMoveToWindow_(Window*) {}
void View::viewDidMoveToWindow() {}
void View::viewDidMoveToSuperview() {}
void View::viewDidChangeEffectiveAppearance() {}

// x shifts by the frame origin less the bounds origin. When flippedness differs, y is measured
// from max_y: with frame y 10 and height 100, local y 0 maps to 110 and y 100 maps to 10. A root
// view is compared against an unflipped parent.
Point View::point_to_superview(Point p) const {
    const bool parent_flipped = superview_ ? superview_->isFlipped() : false;
    const double x = frame_.x() + (p.x - bounds_origin_.x);
    const double dy = p.y - bounds_origin_.y;
    const double y = isFlipped() == parent_flipped ? frame_.y() + dy : frame_.max_y() - dy;
    return {x, y};
}

Point View::point_from_superview(Point q) const {
    const bool parent_flipped = superview_ ? superview_->isFlipped() : false;
    const double x = q.x - frame_.x() + bounds_origin_.x;
    const double y = isFlipped() == parent_flipped ? q.y - frame_.y() + bounds_origin_.y
                                                   : frame_.max_y() - q.y + bounds_origin_.y;
    return {x, y};
}

namespace {
// Walks up to root coordinates. from_root walks the same chain back down from the root.
Point to_root(const View* v, Point p) {
    for (; v; v = v->superview()) p = v->point_to_superview(p);
    return p;
}
Point from_root(const View* v, Point p) {
    std::vector<const View*> chain;
    for (; v; v = v->superview()) chain.push_back(v);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = (*it)->point_from_superview(p);
    return p;
}
}  // namespace

// A null view means root (window) coordinates, since to_root leaves the point unchanged in that
// case.
Point View::convertPoint_fromView_(Point p, const View* from) const { return from_root(this, to_root(from, p)); }
Point View::convertPoint_toView_(Point p, const View* to) const { return from_root(to, to_root(this, p)); }

Rect View::convertRect_fromView_(const Rect& r, const View* from) const {
    const Point a = convertPoint_fromView_(r.origin, from);
    const Point b = convertPoint_fromView_({r.max_x(), r.max_y()}, from);
    // Converts two opposite corners and normalises them, because flipping can swap top and bottom.
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

Rect View::convertRect_toView_(const Rect& r, const View* to) const {
    const Point a = convertPoint_toView_(r.origin, to);
    const Point b = convertPoint_toView_({r.max_x(), r.max_y()}, to);
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

View* View::hitTest_(Point p) {
    // p is in superview coordinates. Subviews are tried frontmost first, and the deepest hit wins,
    // otherwise this view.
    if (hidden_ || !frame_.contains(p)) return nullptr;
    const Point local = point_from_superview(p);
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (View* hit = (*it)->hitTest_(local)) return hit;
    return this;
}

void View::mouseDown_(const Event& e) {
    if (superview_) superview_->mouseDown_(e);
}
void View::mouseUp_(const Event& e) {
    if (superview_) superview_->mouseUp_(e);
}
void View::mouseDragged_(const Event& e) {
    if (superview_) superview_->mouseDragged_(e);
}
void View::rightMouseDown_(const Event& e) {
    // Pops up a context menu if menuForEvent_ supplies one. Otherwise the event is forwarded up.
    if (auto menu = menuForEvent_(e)) {
        Menu::popUpContextMenu_withEvent_forView_(menu, e, this);
        return;
    }
    if (superview_) superview_->rightMouseDown_(e);
}
void View::rightMouseUp_(const Event& e) {
    if (superview_) superview_->rightMouseUp_(e);
}
void View::mouseMoved_(const Event&) {}
void View::mouseEntered_(const Event&) {}
void View::mouseExited_(const Event&) {}
void View::scrollWheel_(const Event& e) {
    if (superview_) superview_->scrollWheel_(e);
}
void View::keyDown_(const Event& e) { pass_up_key_down(e); }
void View::keyUp_(const Event& e) {
    if (superview_) superview_->keyUp_(e);
}

// At the root, key-down goes to the window.
void View::pass_up_key_down(const Event& e) {
    if (superview_) superview_->keyDown_(e);
    else if (window_) window_->keyDown_(e);
}

bool View::performKeyEquivalent_(const Event& e) {
    // A hidden view withholds the event from its subtree. Subviews are asked frontmost first,
    // stopping at the first one that handles it.
    if (hidden_) return false;
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if ((*it)->performKeyEquivalent_(e)) return true;
    return false;
}

std::shared_ptr<Menu> View::menuForEvent_(const Event&) { return menu_; }
void View::setMenu_(std::shared_ptr<Menu> menu) { menu_ = std::move(menu); }
bool View::acceptsFirstMouse_(const Event*) { return false; }

bool View::canBecomeKeyView() const { return acceptsFirstResponder() && !isHiddenOrHasHiddenAncestor() && window_; }

void View::addTrackingArea_(std::shared_ptr<TrackingArea> area) {
    if (area) tracking_areas_.push_back(std::move(area));
}

void View::removeTrackingArea_(const std::shared_ptr<TrackingArea>& area) {
    tracking_areas_.erase(std::remove(tracking_areas_.begin(), tracking_areas_.end(), area), tracking_areas_.end());
}

void View::updateTrackingAreas() {}

// Scrolls the nearest ClipView ancestor, converting the rect into its document view's coordinates.
// It does nothing without such an ancestor.
void View::scrollRectToVisible_(const Rect& r) {
    for (View* v = superview_; v; v = v->superview()) {
        if (auto* clip = dynamic_cast<ClipView*>(v)) {
            clip->scroll_rect_to_visible(convertRect_toView_(r, clip->document_view()));
            return;
        }
    }
}

void View::set_window(Window* window) {
    // With the window unchanged, only the subviews are synced, with no callbacks.
    if (window_ == window) {
        for (auto& s : subviews_) s->set_window(window);
        return;
    }
    // Order: the will-move callback, then the old window is told, then the pointer changes, then
    // the subviews follow, then the did-move callback.
    viewWillMoveToWindow_(window);
    Window* old = window_;
    if (old) old->view_leaving(this);
    window_ = window;
    for (auto& s : subviews_) s->set_window(window);
    invalidate_tracking();
    if (window) setNeedsDisplay_(true);
    viewDidMoveToWindow();
}

void View::invalidate_tracking() {
    if (window_) window_->invalidate_tracking_areas();
}

}  // namespace murvex::platform::views
