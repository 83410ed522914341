// Shows an image scaled into its bounds; template images take the content
// tint (the label colour when none).
#pragma once

#include <memory>
#include <optional>

#include "platform/graphics/image.hpp"
#include "platform/views/control.hpp"

namespace murvex::platform::views {

enum class ImageScaling { proportionally_down, proportionally_up_or_down, axes_independently, none };

class ImageView : public Control {
public:
    explicit ImageView(Rect frame = {}) : Control(frame) {}
    static std::shared_ptr<ImageView> imageViewWithImage_(std::shared_ptr<graphics::Image> image);

    std::shared_ptr<graphics::Image> image() const { return image_; }
    void setImage_(std::shared_ptr<graphics::Image> image);
    ImageScaling imageScaling() const { return scaling_; }
    void setImageScaling_(ImageScaling s) { scaling_ = s; setNeedsDisplay_(true); }
    const std::optional<Color>& contentTintColor() const { return tint_; }
    void setContentTintColor_(std::optional<Color> c) { tint_ = std::move(c); setNeedsDisplay_(true); }
    // Where the image lands in the bounds.
    Rect image_rect() const;
    Size intrinsicContentSize() const override { return image_ ? image_->size() : Size{-1, -1}; }
    void drawRect_(const Rect& dirty) override;

private:
    std::shared_ptr<graphics::Image> image_;
    ImageScaling scaling_ = ImageScaling::proportionally_down;
    std::optional<Color> tint_;
};

}  // namespace murvex::platform::views
