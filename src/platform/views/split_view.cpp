/*
 * Lays out a sidebar at the left edge and a content pane to its right, with a one-point divider
 * between them. Every setter and every resize calls tile. tile clamps the sidebar to the bounds
 * width and gives the pane what is left after the divider gap. drawRect_ fills the divider at the
 * same clamped x.
 */
#include "platform/views/split_view.hpp"

#include <algorithm>

#include "platform/graphics/context.hpp"

namespace murvex::platform::views {

SplitView::SplitView(Rect frame, double sidebar_width) : View(frame), sidebar_width_(sidebar_width) {}

void SplitView::setSidebarView_(std::shared_ptr<View> v) {
    // The old view leaves the hierarchy before the new one is added and tiled.
    if (sidebar_) sidebar_->removeFromSuperview();
    sidebar_ = std::move(v);
    if (sidebar_) addSubview_(sidebar_);
    tile();
}

void SplitView::setContentPaneView_(std::shared_ptr<View> v) {
    if (pane_) pane_->removeFromSuperview();
    pane_ = std::move(v);
    if (pane_) addSubview_(pane_);
    tile();
}

void SplitView::setSidebarWidth_(double w) {
    // Negative widths become 0, so the pane then starts at the left edge after the divider.
    sidebar_width_ = std::max(0.0, w);
    tile();
}

void SplitView::tile() {
    const Rect b = bounds();
    const double side = std::min(sidebar_width_, b.width());
    const double gap = divider_hidden_ ? 0 : dividerThickness();
    if (sidebar_) sidebar_->setFrame_({0, 0, side, b.height()});
    // Bounds 300 wide, sidebar 200, divider shown: the sidebar covers 0 to 200 and the pane starts
    // at x 201 with width 99. A sidebar of 400 is clamped to 300, and the pane gets width 0.
    if (pane_) pane_->setFrame_({side + gap, 0, std::max(0.0, b.width() - side - gap), b.height()});
    setNeedsDisplay_(true);
}

void SplitView::resizeSubviewsWithOldSize_(Size) { tile(); }

void SplitView::drawRect_(const Rect&) {
    if (divider_hidden_) return;
    auto* ctx = graphics::Context::current();
    ctx->set_fill(divider_color_);
    ctx->fill_rect({std::min(sidebar_width_, bounds().width()), 0, dividerThickness(), bounds().height()});
}

}  // namespace murvex::platform::views
