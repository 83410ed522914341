/*
 * Implements a clip view that scrolls by moving its bounds origin over a document view, and a
 * scroll view that owns one clip view, fits it inside its border and drives it. Wheel events,
 * programmatic scrolls, inset changes and resizes all end in ClipView::scrollToPoint_. That call
 * clamps through constrainBoundsOrigin, keeping the origin within the document frame widened by
 * the content insets. The scroll view posts the live-scroll notices itself; the clip view only
 * changes its bounds.
 */
#include "platform/views/scroll_view.hpp"

#include <algorithm>

#include "platform/graphics/path.hpp"
#include "platform/views/notification_center.hpp"

namespace murvex::platform::views {

// ---- ClipView

ClipView::ClipView(Rect frame) : View(frame) {}

bool ClipView::isFlipped() const { return document_ ? document_->isFlipped() : false; }

void ClipView::setDocumentView_(std::shared_ptr<View> doc) {
    if (document_) document_->removeFromSuperview();
    document_ = std::move(doc);
    if (!document_) return;
    addSubview_(document_);
    const Rect d = documentRect();
    // A new document starts at its leading corner: left edge minus the left inset, and on y the
    // document's starting edge minus the inset on that side.
    setBoundsOrigin_(constrainBoundsOrigin({d.min_x() - insets_.left,
                                            isFlipped() ? d.min_y() - insets_.top : d.min_y() - insets_.bottom}));
}

Rect ClipView::documentRect() const { return document_ ? document_->frame() : Rect{}; }

Point ClipView::constrainBoundsOrigin(Point p) const {
    if (!document_) return p;
    const Rect d = documentRect();
    const Size clip = frame().size;
    const double min_x = d.min_x() - insets_.left;
    // The max never falls below the min. Example: a document spanning x 0 to 1000 in a clip 300
    // wide, with left and right insets of 20, allows x from -20 to 720. A 200-wide document gives
    // max(-20, -80), so x is pinned to -20.
    const double max_x = std::max(min_x, d.max_x() - clip.width + insets_.right);
    // When flipped the document starts at the top, so the top inset leads and the bottom inset
    // pads the far end; when not flipped it is the other way round.
    const double lead = isFlipped() ? insets_.top : insets_.bottom;
    const double trail = isFlipped() ? insets_.bottom : insets_.top;
    const double min_y = d.min_y() - lead;
    const double max_y = std::max(min_y, d.max_y() - clip.height + trail);
    return {std::clamp(p.x, min_x, max_x), std::clamp(p.y, min_y, max_y)};
}

void ClipView::scrollToPoint_(Point p) { setBoundsOrigin_(constrainBoundsOrigin(p)); }

void ClipView::scroll_rect_to_visible(const Rect& r) {
    if (!document_) return;
    const Rect visible = bounds();
    Point o = visible.origin;
    // On each axis, the view moves only when r sticks out: its near edge is aligned when r lies
    // before the view, its far edge when after. An axis where r already fits keeps its origin, and
    // scrollToPoint_ clamps the result.
    if (r.min_x() < visible.min_x()) o.x = r.min_x();
    else if (r.max_x() > visible.max_x()) o.x = r.max_x() - visible.width();
    if (r.min_y() < visible.min_y()) o.y = r.min_y();
    else if (r.max_y() > visible.max_y()) o.y = r.max_y() - visible.height();
    scrollToPoint_(o);
}

void ClipView::drawRect_(const Rect& dirty) {
    if (!draws_background_) return;
    if (auto* ctx = graphics::Context::current()) {
        ctx->set_fill(background_);
        ctx->fill_rect(dirty);
    }
}

// After a resize the old origin may lie past the new limits, so it is clamped again.
void ClipView::resizeSubviewsWithOldSize_(Size) { scrollToPoint_(bounds().origin); }

// ---- ScrollView

ScrollView::ScrollView(Rect frame) : View(frame), clip_(make_view<ClipView>(Rect{{0, 0}, frame.size})) {
    View::addSubview_(clip_);
}

void ScrollView::setDocumentView_(std::shared_ptr<View> doc) { clip_->setDocumentView_(std::move(doc)); }

Rect ScrollView::documentVisibleRect() const {
    View* doc = clip_->document_view();
    if (!doc) return {};
    // The clip bounds are converted into document coordinates and trimmed to the document, so
    // inset margins never count as visible document.
    return doc->convertRect_fromView_(clip_->bounds(), clip_.get()).intersection(doc->bounds());
}

bool ScrollView::vertical_scroller_shown() const {
    if (!has_vertical_) return false;
    if (!autohides_) return true;
    const Rect d = clip_->documentRect();
    const EdgeInsets in = clip_->contentInsets();
    // Insets count toward the content height. Example: a document 480 tall with insets of 10 and
    // 20 shows the scroller in a clip 500 tall, because 510 > 500.
    return d.height() + in.top + in.bottom > clip_->frame().height();
}

void ScrollView::setBorderType_(BorderType b) {
    border_ = b;
    tile();
}

void ScrollView::setContentInsets_(EdgeInsets insets) {
    clip_->setContentInsets_(insets);
    // The current origin is clamped again against the new insets.
    clip_->scrollToPoint_(clip_->bounds().origin);
}

void ScrollView::scroll_to(Point document_point) { clip_->scrollToPoint_(document_point); }

void ScrollView::reflectScrolledClipView_() { clip_->scrollToPoint_(clip_->bounds().origin); }

void ScrollView::tile() {
    const double inset = border_ == BorderType::none ? 0 : 1;
    // Any border other than none takes 1 point from each side of the clip frame.
    clip_->setFrame_(bounds().inset(inset, inset));
}

void ScrollView::resizeSubviewsWithOldSize_(Size) { tile(); }

void ScrollView::scrollWheel_(const Event& e) {
    if (!clip_->document_view()) return View::scrollWheel_(e);
    auto& center = NotificationCenter::default_center();
    // A phase-less wheel event is a whole live scroll on its own, both starting and ending one. A
    // changed event that arrives with no live scroll running also starts one.
    const bool starts = e.phase == ScrollPhase::none || e.phase == ScrollPhase::began ||
                        (e.phase == ScrollPhase::changed && !in_live_scroll_);
    const bool ends = e.phase == ScrollPhase::none || e.phase == ScrollPhase::ended ||
                      e.phase == ScrollPhase::cancelled;
    if (starts && !in_live_scroll_) {
        in_live_scroll_ = true;
        center.post(notice::SCROLL_WILL_START_LIVE_SCROLL, this);
    }
    // Precise deltas are used as points; line deltas are multiplied by verticalLineScroll on both
    // axes. Example: a line delta of 3 with the default 10 moves 30.
    const double k = e.has_precise_scrolling_deltas ? 1.0 : line_scroll_;
    const double dy = e.scrolling_delta_y * k, dx = e.scrolling_delta_x * k;
    Point o = clip_->bounds().origin;
    // A positive delta moves toward the top of the document.
    o.y += clip_->isFlipped() ? -dy : dy;
    // A positive x delta lowers the origin, showing content further left.
    o.x -= dx;
    clip_->scrollToPoint_(o);
    // Posted for every event in the scroll, even when clamping left the origin where it was.
    center.post(notice::SCROLL_DID_LIVE_SCROLL, this);
    if (ends) {
        in_live_scroll_ = false;
        center.post(notice::SCROLL_DID_END_LIVE_SCROLL, this);
    }
}

void ScrollView::drawRect_(const Rect&) {
    if (border_ == BorderType::none) return;
    auto* ctx = graphics::Context::current();
    if (!ctx) return;
    ctx->set_stroke(Color::separator().with_alpha(0.25));
    auto path = graphics::Path::rect(bounds().inset(0.5, 0.5));
    path.stroke(*ctx);
}

}  // namespace murvex::platform::views
