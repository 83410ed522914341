/*
 * Implements ImageView. The factory sizes the frame to the image, and setters request a redraw.
 * image_rect scales the image's size by the scaling mode and centres it in the bounds, and
 * drawRect_ draws there.
 */
#include "platform/views/image_view.hpp"

#include "platform/graphics/context.hpp"

namespace murvex::platform::views {

std::shared_ptr<ImageView> ImageView::imageViewWithImage_(std::shared_ptr<graphics::Image> image) {
    // A null image gives a zero-sized frame at the origin.
    auto v = make_view<ImageView>(Rect{{0, 0}, image ? image->size() : Size{}});
    v->setImage_(std::move(image));
    return v;
}

void ImageView::setImage_(std::shared_ptr<graphics::Image> image) {
    image_ = std::move(image);
    setNeedsDisplay_(true);
}

Rect ImageView::image_rect() const {
    if (!image_) return {};
    const Rect b = bounds();
    Size s = image_->size();
    switch (scaling_) {
        // The two proportional modes differ only in the flag passed to fit_proportionally.
        case ImageScaling::proportionally_down: s = graphics::fit_proportionally(s, b.size, false); break;
        case ImageScaling::proportionally_up_or_down: s = graphics::fit_proportionally(s, b.size, true); break;
        case ImageScaling::axes_independently: s = b.size; break;
        // No scaling keeps the image's own size, centred, even when that exceeds the bounds.
        case ImageScaling::none: break;
    }
    return graphics::centred(s, b);
}

void ImageView::drawRect_(const Rect&) {
    if (!image_) return;
    auto* ctx = graphics::Context::current();
    // The fill is set first so template images take the tint, or the label colour when none is
    // set.
    ctx->set_fill(tint_ ? *tint_ : control_colors::label());
    // A disabled view draws the image at 0.35 opacity.
    image_->draw_in_rect(image_rect(), isEnabled() ? 1.0 : 0.35);
}

}  // namespace murvex::platform::views
