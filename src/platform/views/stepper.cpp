/*
 * Keeps a stepper's value inside its range and draws two arrow triangles in a bezel. A click picks
 * the upper or lower half. step moves the value by the increment, wrapping to the opposite end
 * when enabled, then clamps it through setDoubleValue_ and sends the action. Setting the value
 * directly clamps it but sends nothing.
 */
#include "platform/views/stepper.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/graphics/context.hpp"
#include "platform/graphics/path.hpp"

namespace murvex::platform::views {

void Stepper::setDoubleValue_(double v) {
    // If max is below min, the range collapses to min. With min 0 and max 59, a value of 75
    // becomes 59.
    value_ = std::clamp(v, min_, std::max(min_, max_));
    setNeedsDisplay_(true);
}

std::string Stepper::stringValue() const {
    // Whole values print without decimals: 5.0 gives "5", while 2.5 gives "2.500000".
    if (value_ == std::floor(value_)) return std::to_string(static_cast<long long>(value_));
    return std::to_string(value_);
}

// Unparsable text reads as 0 and is then clamped.
void Stepper::setStringValue_(const std::string& s) { setDoubleValue_(std::atof(s.c_str())); }

void Stepper::step(bool up) {
    double v = value_ + (up ? increment_ : -increment_);
    if (wraps_) {
        // With range 0 to 59 and increment 1, stepping up from 59 gives 60 and wraps to 0. Without
        // wrapping, it clamps to 59, but the action is still sent.
        if (v > max_) v = min_;
        else if (v < min_) v = max_;
    }
    setDoubleValue_(v);
    sendAction();
}

void Stepper::clicked(Point local) {
    const Rect b = bounds();
    // In a flipped view smaller y is the top, so the comparison inverts to keep "upper" meaning
    // the top half.
    const bool upper = isFlipped() ? local.y < b.mid_y() : local.y >= b.mid_y();
    step(upper);
}

void Stepper::drawRect_(const Rect&) {
    auto* ctx = graphics::Context::current();
    const Rect b = bounds();
    const Rect body{b.mid_x() - 6.5, b.mid_y() - 11, 13, 22};
    auto shape = graphics::Path::rounded_rect(body.inset(0.5, 0.5), 4, 4);
    ctx->set_fill(control_colors::bezel());
    shape.fill();
    ctx->set_stroke(control_colors::bezel_border());
    shape.stroke();
    const Color ink = isEnabled() ? control_colors::label() : control_colors::secondary_label();
    ctx->set_fill(ink);
    // dir flips the offsets so the first triangle is the upper, up-pointing one in either
    // coordinate system.
    const double dir = ctx->is_flipped() ? -1 : 1;
    for (double sign : {1.0, -1.0}) {
        graphics::Path tri;
        const double cy = body.mid_y() + sign * dir * 5;
        tri.move_to({body.mid_x() - 3, cy - sign * dir * 1.5});
        tri.line_to({body.mid_x() + 3, cy - sign * dir * 1.5});
        tri.line_to({body.mid_x(), cy + sign * dir * 2});
        tri.close();
        tri.fill();
    }
}

}  // namespace murvex::platform::views
