/*
 * Implements a segmented control whose segments are a vector of records holding label, image,
 * width, enabled and selected, with selected_ caching the last selected index. The per-segment
 * setters ignore out-of-range indexes but still request a redraw. Layout is computed on demand:
 * fixed widths are used as given, and the rest of the bounds width is shared equally among
 * segments with no width. Hit testing and drawing both use that layout. A click selects according
 * to the tracking mode, then sends the action.
 */
#include "platform/views/segmented_control.hpp"

#include <algorithm>

#include "platform/graphics/context.hpp"
#include "platform/graphics/path.hpp"

namespace murvex::platform::views {

void SegmentedControl::setSegmentCount_(int n) {
    // Negative counts become 0. Added segments are default-constructed, and a cached selection
    // past the new end is cleared.
    segments_.resize(std::size_t(std::max(0, n)));
    if (selected_ >= segmentCount()) selected_ = -1;
    setNeedsDisplay_(true);
}

void SegmentedControl::setLabel_forSegment_(std::string label, int i) {
    if (valid(i)) segments_[std::size_t(i)].label = std::move(label);
    setNeedsDisplay_(true);
}

std::string SegmentedControl::labelForSegment_(int i) const { return valid(i) ? segments_[std::size_t(i)].label : ""; }

void SegmentedControl::setImage_forSegment_(std::shared_ptr<graphics::Image> image, int i) {
    if (valid(i)) segments_[std::size_t(i)].image = std::move(image);
    setNeedsDisplay_(true);
}

void SegmentedControl::setWidth_forSegment_(double w, int i) {
    if (valid(i)) segments_[std::size_t(i)].width = w;
    setNeedsDisplay_(true);
}

double SegmentedControl::widthForSegment_(int i) const { return valid(i) ? segments_[std::size_t(i)].width : 0; }

void SegmentedControl::setEnabled_forSegment_(bool on, int i) {
    if (valid(i)) segments_[std::size_t(i)].enabled = on;
    setNeedsDisplay_(true);
}

bool SegmentedControl::isEnabledForSegment_(int i) const { return valid(i) && segments_[std::size_t(i)].enabled; }

void SegmentedControl::setSelected_forSegment_(bool on, int i) {
    if (!valid(i)) return;
    // In every mode except select_any, selecting a segment first deselects all the others.
    if (on && tracking_ != SegmentTracking::select_any)
        for (auto& s : segments_) s.selected = false;
    segments_[std::size_t(i)].selected = on;
    // selected_ follows the last segment turned on; turning off a different segment leaves it
    // unchanged.
    if (on) selected_ = i;
    else if (selected_ == i) selected_ = -1;
    setNeedsDisplay_(true);
}

bool SegmentedControl::isSelectedForSegment_(int i) const { return valid(i) && segments_[std::size_t(i)].selected; }

void SegmentedControl::setSelectedSegment_(int i) {
    // Any negative index clears every segment.
    if (i < 0) {
        for (auto& s : segments_) s.selected = false;
        selected_ = -1;
        setNeedsDisplay_(true);
        return;
    }
    setSelected_forSegment_(true, i);
}

Rect SegmentedControl::rect_for_segment(int i) const {
    const Rect b = bounds();
    double fixed = 0;
    int flexible = 0;
    for (const auto& s : segments_) {
        if (s.width > 0) fixed += s.width;
        else ++flexible;
    }
    // Example: bounds 300 wide with widths 60, 0 and 0 share the remaining 240 between two
    // segments, giving rects at x 0, 60 and 180 with widths 60, 120 and 120. If the fixed widths
    // exceed the bounds, flexible segments get 0.
    const double share = flexible > 0 ? std::max(0.0, b.width() - fixed) / flexible : 0;
    double x = 0;
    for (int k = 0; k < segmentCount(); ++k) {
        const double w = segments_[std::size_t(k)].width > 0 ? segments_[std::size_t(k)].width : share;
        if (k == i) return {x, 0, w, b.height()};
        x += w;
    }
    // An out-of-range index yields an empty rect.
    return {};
}

int SegmentedControl::segment_at(Point local) const {
    for (int i = 0; i < segmentCount(); ++i)
        if (rect_for_segment(i).contains(local)) return i;
    // Returns -1 for a point outside every segment, and always when there are no segments.
    return -1;
}

Size SegmentedControl::intrinsicContentSize() const {
    double w = 0;
    for (const auto& s : segments_)
        w += s.width > 0 ? s.width : graphics::AttributedString(s.label, {.font = font()}).size().width + 20;
    return {w, 24};
}

void SegmentedControl::clicked(Point local) {
    const int i = segment_at(local);
    // Clicks outside every segment or on a disabled segment send no action.
    if (i < 0 || !segments_[std::size_t(i)].enabled) return;
    switch (tracking_) {
        case SegmentTracking::select_one: setSelected_forSegment_(true, i); break;
        case SegmentTracking::select_any: setSelected_forSegment_(!segments_[std::size_t(i)].selected, i); break;
        case SegmentTracking::momentary:
            // Momentary segments report the click but do not stay selected.
            for (auto& s : segments_) s.selected = false;
            // selected_ still names the clicked segment, even though every flag is cleared.
            selected_ = i;
            break;
    }
    sendAction();
}

void SegmentedControl::drawRect_(const Rect&) {
    auto* ctx = graphics::Context::current();
    const Rect b = bounds().inset(0.5, 0.5);
    auto outline = graphics::Path::rounded_rect(b, 5, 5);
    ctx->set_fill(control_colors::bezel());
    outline.fill();
    for (int i = 0; i < segmentCount(); ++i) {
        const Segment& s = segments_[std::size_t(i)];
        const Rect r = rect_for_segment(i);
        if (s.selected) {
            ctx->set_fill(control_colors::bezel_border());
            ctx->fill_rect(r.inset(1, 1));
        }
        // Each segment after the first gets a 1-point divider at its left edge, inset 4 from the
        // top and the bottom.
        if (i > 0) {
            ctx->set_fill(control_colors::bezel_border());
            ctx->fill_rect({r.x(), r.y() + 4, 1, r.height() - 8});
        }
        // A segment is drawn dimmed when either it or the whole control is disabled.
        const Color ink = s.enabled && isEnabled() ? control_colors::label() : control_colors::secondary_label();
        if (s.image) {
            const Size isz = s.image->size();
            ctx->set_fill(ink);
            s.image->draw_in_rect(graphics::centred(isz, r));
        } else {
            auto para = std::make_shared<graphics::ParagraphStyle>();
            para->alignment = graphics::TextAlignment::center;
            graphics::AttributedString text(s.label, {.font = font(), .color = ink, .paragraph = para});
            // Text is measured at the segment's width and drawn in a box centred vertically; the
            // paragraph style centres it horizontally.
            const double h = text.bounding_rect({r.width(), 0}).height();
            text.draw_in_rect({r.x(), r.y() + (r.height() - h) / 2, r.width(), h});
        }
    }
    // The outline is stroked last so the selection fills do not cover it.
    ctx->set_stroke(control_colors::bezel_border());
    outline.stroke();
}

}  // namespace murvex::platform::views
