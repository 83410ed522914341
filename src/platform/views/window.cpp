/*
 * Implements the top-level window that hosts a content view tree, along with a process-wide
 * registry that records every window, their front-to-back order, and which window is key and which
 * is main. Geometry is stored as a content rectangle in screen coordinates. The frame adds title
 * bar or toolbar chrome above that rectangle, and any size change re-lays the content view,
 * invalidates tracking areas and marks the window dirty. sendEvent_ hit-tests the content view for
 * pointer events, keeps the view that took a left mouse-down so drags and the mouse-up reach it,
 * and recomputes tracking-area enter, exit and move notices from the last pointer location. Key
 * events are offered as key equivalents before reaching the first responder, and rendering walks
 * the view tree into a bitmap through draw_tree.
 */
#include "platform/views/window.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/log.hpp"
#include "platform/views/application.hpp"
#include "platform/views/menu.hpp"
#include "platform/views/notification_center.hpp"

namespace murvex::platform::views {

using graphics::Bitmap;
using graphics::Context;
using graphics::ContextScope;
using graphics::GraphicsStateScope;

namespace {

// Shared by every Window. windows is in creation order. front_order maps a window to the stamp
// from its latest orderFront_, so a higher stamp means it was ordered front more recently.
// next_order starts at 1, so a window that was never stamped reads 0 in ordered(). key and main
// are raw pointers that the destructor clears.
struct Registry {
    std::vector<Window*> windows;
    std::map<const Window*, std::uint64_t> front_order;
    std::uint64_t next_order = 1;
    Window* key = nullptr;
    Window* main = nullptr;
};

// A function-local static, so the registry is built on first use.
Registry& registry() {
    static Registry r;
    return r;
}

void post(const char* name, const Window* w) { NotificationCenter::default_center().post(name, w); }

// Draws `view` whose superview's user space is current (flipped or not).
void draw_tree(Context& ctx, const View& view, bool parent_flipped) {
    // Hidden or fully transparent views skip their whole subtree. The early return also leaves
    // their needs-display flag set.
    if (view.isHidden() || view.alphaValue() <= 0) return;
    // Saves the graphics state, so the translate, flip and clip below affect only this view and
    // its subtree; the scope restores it on return.
    GraphicsStateScope state(ctx);
    const Rect f = view.frame();
    const Rect b = view.bounds();
    ctx.translate(f.x(), f.y());
    // When this view's orientation differs from its parent's, y is mirrored within the frame. With
    // a frame height of 100, a point at y 10 in the view lands at 90 from the frame's bottom edge.
    if (view.isFlipped() != parent_flipped) {
        ctx.translate(0, f.height());
        ctx.scale_by(1, -1);
    }
    // Shifting by the bounds origin lets a scrolled bounds origin move the drawn content, and the
    // clip then keeps drawing inside the view.
    ctx.translate(-b.x(), -b.y());
    ctx.clip_to_rect(b);
    ctx.set_flipped(view.isFlipped());
    // Below full alpha, the view and its subtree are drawn into a cairo group and painted once at
    // that alpha. Overlapping children therefore fade as one image instead of compounding their
    // transparency.
    const bool grouped = view.alphaValue() < 1.0;
    if (grouped) cairo_push_group(ctx.cairo());
    // Drawing runs under the view's effective appearance. An exception from drawRect_ is logged
    // and swallowed, so the subviews, the siblings and the rest of the frame still draw.
    graphics::perform_as_current_drawing_appearance(view.effectiveAppearance(), [&] {
        try {
            const_cast<View&>(view).drawRect_(b);
        } catch (...) {
            log::get_logger("murvex.views").exception("view drawing failed");
        }
    });
    // Children draw after their parent and in subviews order, so later subviews cover earlier
    // ones. Each child receives this view's orientation to decide whether it must mirror.
    for (const auto& sub : view.subviews()) draw_tree(ctx, *sub, view.isFlipped());
    if (grouped) {
        cairo_pop_group_to_source(ctx.cairo());
        cairo_paint_with_alpha(ctx.cairo(), view.alphaValue());
    }
    const_cast<View&>(view).clear_needs_display();
}

// Pre-order walk. `auto` copies the subview vector, so a callback that adds or removes subviews
// cannot invalidate the loop, and the copied shared pointers keep children alive.
void for_each_view(View* v, const std::function<void(View*)>& fn) {
    if (!v) return;
    fn(v);
    auto subs = v->subviews();
    for (auto& s : subs) for_each_view(s.get(), fn);
}

// Activation flags are checked in a fixed priority, and the first flag present decides. An area
// with both the first-responder and key-window flags therefore acts as first-responder only, and
// an area with none of them is never active.
bool area_active(const Window& w, const View& owner, const TrackingArea& area) {
    const unsigned o = area.options();
    if (o & tracking::ACTIVE_ALWAYS) return true;
    if (o & tracking::ACTIVE_WHEN_FIRST_RESPONDER) return w.firstResponder() == &owner && w.isKeyWindow();
    if (o & tracking::ACTIVE_IN_KEY_WINDOW) return w.isKeyWindow();
    if (o & tracking::ACTIVE_IN_ACTIVE_APP) return application::is_active();
    return false;
}

}  // namespace

// ---- Window

Window::Window(Rect content_rect, unsigned style_mask)
    : content_rect_(content_rect), style_(style_mask), background_(Color::white()) {
    // The constructor registers the window, and the destructor unregisters it.
    registry().windows.push_back(this);
    // Every window starts with a plain content view at the origin, sized by content_view_size.
    setContentView_(make_view<View>(Rect{{0, 0}, content_view_size()}));
}

Window::~Window() {
    auto& r = registry();
    // Removing the window and clearing the key and main pointers means key_window and main_window
    // cannot return this window after it is destroyed.
    r.windows.erase(std::remove(r.windows.begin(), r.windows.end(), this), r.windows.end());
    r.front_order.erase(this);
    if (r.key == this) r.key = nullptr;
    if (r.main == this) r.main = nullptr;
    // Stops the fade timer, whose callback captures `this`.
    if (fade_) fade_->stop();
    if (content_) content_->set_window(nullptr);
}

double Window::chrome_height() const {
    // Untitled windows have no chrome; titled ones use the taller toolbar height when has_toolbar_
    // is set.
    if (!(style_ & window_style::TITLED)) return 0;
    return has_toolbar_ ? TOOLBAR_CHROME_HEIGHT : TITLE_BAR_HEIGHT;
}

// The chrome sits above the content rectangle, toolbar band included.
Rect Window::frameRectForContentRect_(const Rect& c) const {
    // The frame keeps the content's origin and width and adds the chrome height. A 400x300 content
    // rectangle under a title bar gives a frame of 400 by (300 + TITLE_BAR_HEIGHT).
    return {c.origin, {c.width(), c.height() + chrome_height()}};
}

Rect Window::contentRectForFrameRect_(const Rect& f) const {
    // Clamped at zero, so a frame shorter than the chrome yields empty content rather than a
    // negative height.
    return {f.origin, {f.width(), std::max(0.0, f.height() - chrome_height())}};
}

Rect Window::frame() const { return frameRectForContentRect_(content_rect_); }

Size Window::content_view_size() const {
    // A full-size content view reaches up under the title bar and toolbar.
    return (style_ & window_style::FULL_SIZE_CONTENT_VIEW) ? frame().size : content_rect_.size;
}

// Given in content coordinates, this excludes the chrome even when the content view is full-size.
Rect Window::contentLayoutRect() const { return {{0, 0}, content_rect_.size}; }

// Each dimension is raised to the minimum content size. With a minimum of 200x100, a frame
// yielding 150x120 of content becomes 200x120. Layout, the delegate call and the resize notice run
// only when the size changed; a pure move just stores the new origin.
void Window::setFrame_display_(const Rect& frame, bool display) {
    Rect c = contentRectForFrameRect_(frame);
    c.size.width = std::max(c.width(), min_content_size_.width);
    c.size.height = std::max(c.height(), min_content_size_.height);
    const bool resized = c.size != content_rect_.size;
    content_rect_ = c;
    if (resized) {
        lay_out_content();
        if (delegate_) delegate_->windowDidResize_(*this);
        post(notice::WINDOW_DID_RESIZE, this);
    }
    if (display) this->display();
}

void Window::setContentSize_(Size size) {
    const Rect c{content_rect_.origin, size};
    // Routes through the frame conversion so the minimum size and resize notices apply, but it
    // does not display.
    setFrame_display_(frameRectForContentRect_(c), false);
}

// A move alone needs no layout or notices because the content size is unchanged.
void Window::setFrameOrigin_(Point origin) { content_rect_.origin = origin; }

void Window::setContentMinSize_(Size s) {
    // Content grows only in dimensions that fall below the new minimum, and each dimension keeps
    // the larger value.
    min_content_size_ = s;
    if (content_rect_.width() < s.width || content_rect_.height() < s.height)
        setContentSize_({std::max(content_rect_.width(), s.width), std::max(content_rect_.height(), s.height)});
}

void Window::center() {
    const Rect vf = screen().visible_frame;
    const Rect f = frame();
    // Centers the whole frame, chrome included, in the visible frame of the window's current
    // screen. With a visible frame 1000 wide at x 0 and a frame 400 wide, x becomes 300.
    content_rect_.origin = {vf.x() + (vf.width() - f.width()) / 2, vf.y() + (vf.height() - f.height()) / 2};
}

void Window::setStyleMask_(unsigned style) {
    style_ = style;
    // A style change can change the chrome height and whether the content view is full-size, so
    // the content view is re-laid.
    lay_out_content();
}

void Window::lay_out_content() {
    if (content_) content_->setFrame_({{0, 0}, content_view_size()});
    invalidate_tracking_areas();
    mark_needs_display();
}

void Window::setContentView_(std::shared_ptr<View> view) {
    // A repeated set of the same view does nothing.
    if (content_ == view) return;
    if (content_) {
        // `old` keeps the previous view alive while it is detached. content_ is cleared first, so
        // it no longer names that view during the detach.
        auto old = content_;
        content_ = nullptr;
        old->set_window(nullptr);
    }
    content_ = std::move(view);
    if (content_) {
        // The new view is taken out of any superview before it is sized and attached.
        content_->removeFromSuperview();
        content_->setFrame_({{0, 0}, content_view_size()});
        content_->set_window(this);
    }
    invalidate_tracking_areas();
    mark_needs_display();
}

void Window::setBackgroundColor_(Color c) {
    background_ = std::move(c);
    mark_needs_display();
}

void Window::setAlphaValue_(double a) {
    // Clamped to the range 0 to 1.
    alpha_ = std::clamp(a, 0.0, 1.0);
    mark_needs_display();
}

void Window::animate_alpha(double target, double seconds, std::function<void()> done) {
    // Any running fade is stopped, so only one timer drives alpha at a time.
    if (fade_) fade_->stop();
    fade_ = nullptr;
    auto& loop = runloop::main_loop();
    // A zero or negative duration sets alpha at once and calls done synchronously.
    if (seconds <= 0) {
        setAlphaValue_(target);
        if (done) done();
        return;
    }
    const double from = alpha_;
    const auto start = loop.now();
    const auto total = runloop::seconds(seconds);
    // Ticks about 60 times a second and interpolates linearly from the alpha held at call time.
    // The final tick stops the timer, clears fade_ and then calls done.
    fade_ = loop.add_timer(runloop::seconds(1.0 / 60), [this, from, target, start, total, done](runloop::Timer& t) {
        // k comes from elapsed loop time, not from tick count, so late ticks do not slow the fade.
        // Fading from 0 to 1 over 0.5 s, a tick at 0.25 s sets 0.5.
        const double k = std::min(1.0, double((runloop::main_loop().now() - start).count()) / double(total.count()));
        setAlphaValue_(from + (target - from) * k);
        if (k >= 1.0) {
            t.stop();
            fade_ = nullptr;
            if (done) done();
        }
    });
}

void Window::setAppearance_(std::optional<Appearance> a) {
    const Appearance before = effectiveAppearance();
    appearance_ = std::move(a);
    // Only a real change in effective appearance notifies the views.
    if (!(effectiveAppearance() == before) && content_) {
        // The walk descends only into views without their own appearance, because a view that sets
        // one keeps it along with its subtree.
        std::function<void(View&)> notify = [&](View& v) {
            v.viewDidChangeEffectiveAppearance();
            v.setNeedsDisplay_(true);
            for (auto& s : v.subviews())
                if (!s->appearance()) notify(*s);
        };
        if (!content_->appearance()) notify(*content_);
    }
}

// Falls back to the application's appearance when none is set.
Appearance Window::effectiveAppearance() const { return appearance_ ? *appearance_ : application::appearance(); }

// ---- Ordering and status

void Window::orderFront_() {
    visible_ = true;
    // Stamps strictly increase, so the latest call wins among windows at the same level.
    registry().front_order[this] = registry().next_order++;
    mark_needs_display();
}

void Window::orderFrontRegardless() { orderFront_(); }

void Window::makeKeyAndOrderFront_() {
    // Ordering front comes first because canBecomeMainWindow requires the window to be visible.
    orderFront_();
    if (canBecomeKeyWindow()) makeKeyWindow();
    if (canBecomeMainWindow()) makeMainWindow();
}

void Window::orderOut_() {
    // Ordering out a hidden window does nothing.
    if (!visible_) return;
    visible_ = false;
    // Sends exits for every area the pointer was inside.
    pointer_left();
    if (is_key_) {
        set_key(false);
        registry().key = nullptr;
        // Key status passes to the front-most visible window that can take it.
        for (Window* w : windows::ordered())
            if (w != this && w->canBecomeKeyWindow()) {
                w->makeKeyWindow();
                break;
            }
    }
    if (is_main_) {
        set_main(false);
        registry().main = nullptr;
    }
}

void Window::performClose_() {
    // The delegate can veto here; close itself does not ask it.
    if (delegate_ && !delegate_->windowShouldClose_(*this)) return;
    close();
}

void Window::close() {
    // The delegate call and the notice come before ordering out, so observers still see the window
    // visible and possibly key.
    if (delegate_) delegate_->windowWillClose_(*this);
    post(notice::WINDOW_WILL_CLOSE, this);
    orderOut_();
}

// is_key_ remembers key status across deactivation, but it is reported only while the application
// is active.
bool Window::isKeyWindow() const { return is_key_ && application::is_active(); }
bool Window::isMainWindow() const { return is_main_; }

bool Window::canBecomeKeyWindow() const { return (style_ & window_style::TITLED) != 0; }
// Becoming main also requires the window to be visible, unlike becoming key.
bool Window::canBecomeMainWindow() const { return visible_ && (style_ & window_style::TITLED) != 0; }

void Window::makeKeyWindow() {
    auto& r = registry();
    if (r.key == this) return;
    // The previous key window resigns first, so at most one window has is_key_ set.
    if (r.key) r.key->set_key(false);
    r.key = this;
    set_key(true);
}

void Window::makeMainWindow() {
    auto& r = registry();
    if (r.main == this) return;
    if (r.main) r.main->set_main(false);
    r.main = this;
    set_main(true);
}

void Window::set_key(bool key) {
    if (is_key_ == key) return;
    is_key_ = key;
    // Key notices go out only while the application is active; application_key_changed sends them
    // when activation changes.
    if (application::is_active()) {
        if (key) {
            if (delegate_) delegate_->windowDidBecomeKey_(*this);
            post(notice::WINDOW_DID_BECOME_KEY, this);
        } else {
            if (delegate_) delegate_->windowDidResignKey_(*this);
            post(notice::WINDOW_DID_RESIGN_KEY, this);
        }
    }
    // Areas gated on key status may switch on or off, so tracking is recomputed at the last
    // pointer location.
    if (pointer_) update_tracking(*pointer_, nullptr);
    mark_needs_display();
}

void Window::set_main(bool main) {
    if (is_main_ == main) return;
    is_main_ = main;
    // Main notices do not depend on application activation.
    if (main) {
        if (delegate_) delegate_->windowDidBecomeMain_(*this);
        post(notice::WINDOW_DID_BECOME_MAIN, this);
    } else {
        if (delegate_) delegate_->windowDidResignMain_(*this);
        post(notice::WINDOW_DID_RESIGN_MAIN, this);
    }
}

// The application's activation changes key status without changing which
// window holds it.
void application_key_changed(bool active) {
    Window* key = registry().key;
    if (!key) return;
    if (active) {
        if (key->delegate_) key->delegate_->windowDidBecomeKey_(*key);
        post(notice::WINDOW_DID_BECOME_KEY, key);
    } else {
        if (key->delegate_) key->delegate_->windowDidResignKey_(*key);
        post(notice::WINDOW_DID_RESIGN_KEY, key);
    }
    // Areas depending on key status or on an active application may change, so every window with a
    // pointer inside it recomputes its tracking.
    for (Window* w : registry().windows)
        if (w->pointer_) w->update_tracking(*w->pointer_, nullptr);
}

// The screen is chosen by the center of the content rectangle.
const Screen& Window::screen() const { return screens::at({content_rect_.mid_x(), content_rect_.mid_y()}); }

// ---- Focus

bool Window::makeFirstResponder_(View* view) {
    // Setting the current responder again succeeds without calling any hooks. A view in another
    // window is refused.
    if (view == first_responder_) return true;
    if (view && view->window() != this) return false;
    // A responder that refuses to resign keeps focus. Once it has resigned, a new view that
    // declines leaves focus empty rather than restoring the old responder. Passing null simply
    // clears focus.
    if (first_responder_ && !first_responder_->resignFirstResponder()) return false;
    View* previous = first_responder_;
    first_responder_ = nullptr;
    if (view) {
        if (!view->acceptsFirstResponder() || !view->becomeFirstResponder()) {
            first_responder_ = nullptr;
            (void)previous;
            return false;
        }
        first_responder_ = view;
    }
    mark_needs_display();
    return true;
}

std::vector<View*> Window::key_view_order() const {
    // Candidates are gathered in tree order, and the stable sort keeps that order for ties.
    std::vector<View*> views;
    for_each_view(content_.get(), [&](View* v) {
        if (v->canBecomeKeyView()) views.push_back(v);
    });
    // Reading order: top to bottom, then left to right, in window coordinates.
    std::stable_sort(views.begin(), views.end(), [](View* a, View* b) {
        const Rect ra = a->convertRect_toView_(a->bounds(), nullptr);
        const Rect rb = b->convertRect_toView_(b->bounds(), nullptr);
        // Top edges within 0.5 of each other count as one row and are ordered by left edge; top
        // edges at 200 and 200.3 are one row. Otherwise the larger max_y comes first.
        if (std::abs(ra.max_y() - rb.max_y()) > 0.5) return ra.max_y() > rb.max_y();
        return ra.min_x() < rb.min_x();
    });
    return views;
}

void Window::selectNextKeyView_() {
    // The nextKeyView chain is followed until it ends or returns to the current responder. Only
    // when no link can take focus does the reading order decide.
    if (first_responder_) {
        // An explicit chain wins; skip links that cannot take focus.
        for (View* v = first_responder_->nextKeyView(); v && v != first_responder_; v = v->nextKeyView())
            if (v->canBecomeKeyView()) {
                makeFirstResponder_(v);
                return;
            }
    }
    auto order = key_view_order();
    if (order.empty()) return;
    auto it = std::find(order.begin(), order.end(), first_responder_);
    // Wraps around: when the responder is last, or is not among the candidates, the first
    // candidate is chosen.
    View* next = (it == order.end() || std::next(it) == order.end()) ? order.front() : *std::next(it);
    makeFirstResponder_(next);
}

void Window::selectPreviousKeyView_() {
    // Going backwards uses only the reading order, not the explicit chain, and wraps to the last
    // candidate.
    auto order = key_view_order();
    if (order.empty()) return;
    auto it = std::find(order.begin(), order.end(), first_responder_);
    View* prev = (it == order.end() || it == order.begin()) ? order.back() : *std::prev(it);
    makeFirstResponder_(prev);
}

void Window::keyDown_(const Event& e) {
    // Tab, or a tab character, cycles focus, and Shift reverses the direction.
    if (e.key_code == key_code::TAB || e.characters == "\t") {
        if (e.modifier_flags & modifier::SHIFT) selectPreviousKeyView_();
        else selectNextKeyView_();
        return;
    }
    // Keys nobody took (Return, Escape) go to a button with that key equivalent.
    if (content_) content_->performKeyEquivalent_(e);
}

// A departing view that contains the first responder clears focus directly. The resign call's
// result is ignored here, so the responder cannot keep focus.
void Window::view_leaving(View* view) {
    if (first_responder_ && first_responder_->isDescendantOf_(view)) {
        first_responder_->resignFirstResponder();
        first_responder_ = nullptr;
    }
    invalidate_tracking_areas();
}

void Window::view_became_hidden(View* view) {
    // Unlike view_leaving, this goes through makeFirstResponder_, so a responder that refuses to
    // resign keeps focus.
    if (first_responder_ && first_responder_->isDescendantOf_(view)) makeFirstResponder_(nullptr);
}

// ---- Events

Point Window::convert_point_from_screen(Point p) const { return {p.x - content_rect_.x(), p.y - content_rect_.y()}; }
// Window coordinates are offset only by the content origin. With a content origin of (100, 50),
// screen point (130, 70) becomes (30, 20).
Point Window::convert_point_to_screen(Point p) const { return {p.x + content_rect_.x(), p.y + content_rect_.y()}; }
Point Window::mouseLocationOutsideOfEventStream() const {
    return convert_point_from_screen(screens::pointer_location());
}

void Window::refresh_tracking_areas() {
    // Each attached view rebuilds its areas at most once per invalidation.
    if (!tracking_dirty_) return;
    tracking_dirty_ = false;
    for_each_view(content_.get(), [](View* v) {
        if (v->window()) v->updateTrackingAreas();
    });
    tracking_dirty_ = false;
}

void Window::update_tracking(Point p, const Event* moved_event) {
    refresh_tracking_areas();
    struct Hit {
        std::shared_ptr<View> view;
        std::shared_ptr<TrackingArea> area;
    };
    // Hits are collected first and delivered afterwards, so handlers that change the tree do not
    // disturb the walk. Shared pointers keep the views and areas alive during delivery.
    std::vector<Hit> exits, enters, moves;
    for_each_view(content_.get(), [&](View* v) {
        if (v->trackingAreas().empty()) return;
        const bool shown = !v->isHiddenOrHasHiddenAncestor();
        const Point local = v->convertPoint_fromView_(p, nullptr);
        for (const auto& area : v->trackingAreas()) {
            // An IN_VISIBLE_RECT area follows the view's visible rect, so it tracks resizing and
            // scrolling without its own rect being updated.
            const Rect r = (area->options() & tracking::IN_VISIBLE_RECT) ? v->visibleRect() : area->rect();
            // A point counts as inside only when the pointer is in the window, the view and its
            // ancestors are shown, the window is visible and the area is active.
            const bool inside = pointer_.has_value() && shown && visible_ && area_active(*this, *v, *area) &&
                                r.contains(local);
            const bool was = area->pointer_inside();
            area->set_pointer_inside(inside);
            if (area->options() & tracking::MOUSE_ENTERED_AND_EXITED) {
                if (inside && !was) enters.push_back({v->shared_from_this(), area});
                if (!inside && was) exits.push_back({v->shared_from_this(), area});
            }
            // Moves go only to areas the pointer was already in, so the tick that enters an area
            // does not also send a move.
            if (inside && was && moved_event && (area->options() & tracking::MOUSE_MOVED))
                moves.push_back({v->shared_from_this(), area});
        }
    });
    auto deliver = [&](std::vector<Hit>& list, EventType type) {
        for (auto& h : list) {
            // A real moved event is copied so its other fields carry over; otherwise a mouse event
            // is built at p.
            Event e = moved_event ? *moved_event : Event::mouse(type, p);
            e.type = type;
            e.location_in_window = p;
            e.window = this;
            e.tracking_area = h.area.get();
            // An area's owner, when set, receives the event instead of the view holding the area.
            View* owner = h.area->owner() ? h.area->owner() : h.view.get();
            try {
                if (type == EventType::mouse_exited) owner->mouseExited_(e);
                else if (type == EventType::mouse_entered) owner->mouseEntered_(e);
                else owner->mouseMoved_(e);
            } catch (...) {
                log::get_logger("murvex.views").exception("tracking event handler failed");
            }
        }
    };
    // Exits go before enters, so moving between two areas produces the exit first.
    deliver(exits, EventType::mouse_exited);
    deliver(enters, EventType::mouse_entered);
    deliver(moves, EventType::mouse_moved);
}

void Window::pointer_left() {
    if (!pointer_) return;
    const Point last = *pointer_;
    // The pointer is cleared before the update, so every inside test fails and each area the
    // pointer was in receives an exit at the last location.
    pointer_.reset();
    update_tracking(last, nullptr);
}

std::string Window::tooltip_at(Point p) const {
    if (!content_) return {};
    // Walks from the deepest view under p up the superview chain, and the first non-empty tooltip
    // wins.
    for (View* v = content_->hitTest_(p); v; v = v->superview())
        if (!v->toolTip().empty()) return v->toolTip();
    return {};
}

void Window::sendEvent_(Event e) {
    e.window = this;
    const Point p = e.location_in_window;
    // Handler exceptions are logged and swallowed, so one failing handler does not abort routing.
    auto guarded = [](const std::function<void()>& fn) {
        try {
            fn();
        } catch (...) {
            log::get_logger("murvex.views").exception("event handler failed");
        }
    };
    switch (e.type) {
        case EventType::left_mouse_down:
        case EventType::right_mouse_down: {
            // While ignores_mouse_ is set, every pointer event except mouse_exited is dropped.
            if (ignores_mouse_) return;
            pointer_ = p;
            // Tracking is updated before the hit test and activation.
            update_tracking(p, nullptr);
            View* hit = content_ ? content_->hitTest_(p) : nullptr;
            // Keeps the hit view alive through activation and its handler; it also becomes the
            // drag target.
            std::shared_ptr<View> keep = hit ? hit->shared_from_this() : nullptr;
            // Both flags are read before activation, so they describe the window as it was before
            // this click.
            const bool takes_key = canBecomeKeyWindow();
            const bool was_key = isKeyWindow();
            const bool activates = !(style_ & window_style::NONACTIVATING_PANEL);
            if (activates && !application::is_active()) application::activate();
            if (takes_key && !was_key) {
                makeKeyWindow();
                if (canBecomeMainWindow()) makeMainWindow();
            }
            // First click in a window that was not key only brings it forward,
            // unless the view asks for it.
            if (e.type == EventType::left_mouse_down && takes_key && !was_key && hit && !hit->acceptsFirstMouse_(&e))
                return;
            if (!hit) return;
            if (e.type == EventType::left_mouse_down) {
                // A left click moves focus to the hit view when it accepts focus.
                if (hit->acceptsFirstResponder() && hit != first_responder_) makeFirstResponder_(hit);
                mouse_down_view_ = keep;
                guarded([&] { hit->mouseDown_(e); });
            } else {
                guarded([&] { hit->rightMouseDown_(e); });
            }
            return;
        }
        case EventType::left_mouse_dragged:
        case EventType::left_mouse_up: {
            if (ignores_mouse_) return;
            pointer_ = p;
            // Drags and the mouse-up go to the view that took the mouse-down, wherever the pointer
            // is. If that view is gone, the event is dropped.
            auto target = mouse_down_view_.lock();
            // The target is cleared on mouse-up, so a drag without a new mouse-down reaches no
            // view.
            if (e.type == EventType::left_mouse_up) mouse_down_view_.reset();
            if (!target) return;
            if (e.type == EventType::left_mouse_dragged) guarded([&] { target->mouseDragged_(e); });
            else {
                guarded([&] { target->mouseUp_(e); });
                // Drags skip tracking, so enters and exits are settled once the button is
                // released.
                update_tracking(p, nullptr);
            }
            return;
        }
        case EventType::right_mouse_up: {
            if (ignores_mouse_) return;
            // Unlike a left mouse-up, a right mouse-up is hit-tested again.
            if (View* hit = content_ ? content_->hitTest_(p) : nullptr) guarded([&] { hit->rightMouseUp_(e); });
            return;
        }
        case EventType::mouse_moved:
        case EventType::mouse_entered: {
            if (ignores_mouse_) return;
            pointer_ = p;
            // Entering is handled like a move; passing the event allows moved notices.
            update_tracking(p, &e);
            return;
        }
        case EventType::mouse_exited:
            pointer_left();
            return;
        case EventType::scroll_wheel: {
            if (ignores_mouse_) return;
            pointer_ = p;
            if (View* hit = content_ ? content_->hitTest_(p) : nullptr) guarded([&] { hit->scrollWheel_(e); });
            // Scrolling can move content under the pointer, so tracking is recomputed afterwards.
            update_tracking(p, nullptr);
            return;
        }
        case EventType::key_down: {
            // Command and Control combinations are offered to the content tree, then to the main
            // menu. Only unhandled ones reach the first responder.
            if (e.modifier_flags & (modifier::COMMAND | modifier::CONTROL)) {
                bool handled = false;
                guarded([&] { handled = content_ && content_->performKeyEquivalent_(e); });
                if (handled) return;
                if (auto menu = application::main_menu()) {
                    guarded([&] { handled = menu->performKeyEquivalent_(e); });
                    if (handled) return;
                }
            }
            if (first_responder_) guarded([&] { first_responder_->keyDown_(e); });
            else guarded([&] { keyDown_(e); });
            return;
        }
        case EventType::key_up:
            // Key-ups go only to the first responder and are dropped otherwise.
            if (first_responder_) guarded([&] { first_responder_->keyUp_(e); });
            return;
        case EventType::flags_changed:
            return;
    }
}

// ---- Rendering

std::shared_ptr<Bitmap> Window::render(double scale) const {
    const Size size = content_view_size();
    std::shared_ptr<Bitmap> out;
    graphics::perform_as_current_drawing_appearance(effectiveAppearance(), [&] {
        out = graphics::draw_bitmap(size, scale, false, [&](Context& ctx) {
            cairo_t* cr = ctx.cairo();
            if (alpha_ < 1.0) cairo_push_group(cr);
            ctx.set_fill(background_);
            // Copy compositing replaces the pixels under the background; source-over is then
            // restored for the view tree.
            ctx.set_compositing(graphics::Compositing::copy);
            ctx.fill_rect({{0, 0}, size});
            ctx.set_compositing(graphics::Compositing::source_over);
            // The content tree is drawn as if its parent were not flipped, matching the unflipped
            // bitmap.
            if (content_) draw_tree(ctx, *content_, false);
            if (alpha_ < 1.0) {
                cairo_pop_group_to_source(cr);
                // The group is painted with the source operator at alpha_, so it replaces the
                // surface at reduced opacity.
                cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                cairo_paint_with_alpha(cr, alpha_);
            }
        });
    });
    return out;
}

bool Window::write_png(const std::filesystem::path& path, double scale) const {
    auto bmp = render(scale);
    return bmp && bmp->write_png(path);
}

void Window::display() {
    // The bitmap is discarded; rendering matters here for clearing the views' needs-display flags
    // in draw_tree.
    render(backingScaleFactor());
    needs_display_ = false;
}

std::shared_ptr<Bitmap> Window::render_view(const View& view, double scale) {
    const Rect b = view.bounds();
    std::shared_ptr<Bitmap> out;
    graphics::perform_as_current_drawing_appearance(view.effectiveAppearance(), [&] {
        out = graphics::draw_bitmap(b.size, scale, view.isFlipped(), [&](Context& ctx) {
            // Place the view's bounds at the picture's origin, then draw it as
            // though its superview had the same orientation.
            const Rect f = view.frame();
            // Translating by minus the frame origin cancels the frame translation in draw_tree.
            // Passing the view's own orientation as its parent's prevents a mirror, so the bounds
            // land at the bitmap origin.
            ctx.translate(-f.x(), -f.y());
            draw_tree(ctx, view, view.isFlipped());
        });
    });
    return out;
}

bool Panel::canBecomeKeyWindow() const {
    // A non-activating borderless panel never takes the keyboard.
    if ((styleMask() & window_style::NONACTIVATING_PANEL) && !(styleMask() & window_style::TITLED)) return false;
    return true;
}

// ---- Registry

namespace windows {

// Returns a copy of the registry list in creation order.
std::vector<Window*> all() { return registry().windows; }

std::vector<Window*> ordered() {
    std::vector<Window*> out;
    for (Window* w : registry().windows)
        if (w->isVisible()) out.push_back(w);
    auto& order = registry().front_order;
    // Higher levels come first. Within a level, the window ordered front most recently comes
    // first, and the stable sort keeps creation order for equal stamps.
    std::stable_sort(out.begin(), out.end(), [&](Window* a, Window* b) {
        if (a->level() != b->level()) return a->level() > b->level();
        return order[a] > order[b];
    });
    return out;
}

Window* key_window() {
    Window* k = registry().key;
    // Returns null while the application is inactive, even though the registry still holds the key
    // window.
    return k && k->isKeyWindow() ? k : nullptr;
}

// Unlike the key window, the main window is returned whether or not the application is active.
Window* main_window() { return registry().main; }

Window* at_screen_point(Point p) {
    for (Window* w : ordered())
        if (!w->ignoresMouseEvents() && w->frame().contains(p)) return w;
    return nullptr;
}

bool send_mouse_at_screen_point(EventType type, Point p, unsigned flags) {
    // The global pointer location is updated before the target is chosen.
    screens::set_pointer_location(p);
    Window* target = at_screen_point(p);
    for (Window* w : ordered())
        if (w != target && (type == EventType::mouse_moved)) w->pointer_left();
    if (!target) return false;
    // The point is converted to the target's window coordinates. A point with no window under it
    // returns false above.
    target->sendEvent_(Event::mouse(type, target->convert_point_from_screen(p), flags));
    return true;
}

}  // namespace windows

}  // namespace murvex::platform::views
