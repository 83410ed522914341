/*
 * Drives a spinner of eight spokes. startAnimation_ adds a repeating main-loop timer that advances
 * the phase and asks for a redraw, and stopAnimation_ stops and drops that timer. drawRect_
 * strokes each spoke with an alpha set by how far it sits behind the phase. The timer pointer is
 * the only animating state, so the stopped-display check reads it.
 */
#include "platform/views/spinning_indicator.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/graphics/context.hpp"
#include "platform/graphics/path.hpp"
#include "platform/views/control.hpp"

namespace murvex::platform::views {

SpinningIndicator::~SpinningIndicator() {
    // The timer callback captures this, so it has to be stopped before the indicator is destroyed.
    if (timer_) timer_->stop();
}

void SpinningIndicator::startAnimation_() {
    // A second start keeps the existing timer rather than adding another.
    if (timer_) return;
    timer_ = runloop::main_loop().add_timer(runloop::seconds(FRAME_INTERVAL), [this](runloop::Timer&) {
        phase_ = (phase_ + 1) % 8;
        setNeedsDisplay_(true);
    });
    setNeedsDisplay_(true);
}

void SpinningIndicator::stopAnimation_() {
    if (!timer_) return;
    timer_->stop();
    timer_ = nullptr;
    setNeedsDisplay_(true);
}

void SpinningIndicator::drawRect_(const Rect&) {
    // A stopped indicator draws nothing unless it is set to be displayed when stopped.
    if (!timer_ && !displayed_when_stopped_) return;
    auto* ctx = graphics::Context::current();
    const Rect b = bounds();
    const double r = std::min(b.width(), b.height()) / 2;
    const Point c{b.mid_x(), b.mid_y()};
    for (int i = 0; i < 8; ++i) {
        // Spokes are 45 degrees apart. With phase 3, spoke 3 gets alpha 0.8, spoke 2 (one behind)
        // gets 0.2 + 0.6 * 0.875 * 0.6 = 0.515, and spoke 4 (seven behind) gets 0.245.
        const double angle = (i * 45.0) * std::numbers::pi / 180;
        // The spoke at the phase is darkest; the others fade behind it.
        const double alpha = 0.2 + 0.6 * ((8 + phase_ - i) % 8 == 0 ? 1.0 : (1.0 - ((8 + phase_ - i) % 8) / 8.0) * 0.6);
        graphics::Path spoke;
        // Each spoke runs from 45% to 90% of the radius, and its line width never drops below 1.5.
        spoke.move_to({c.x + std::cos(angle) * r * 0.45, c.y + std::sin(angle) * r * 0.45});
        spoke.line_to({c.x + std::cos(angle) * r * 0.9, c.y + std::sin(angle) * r * 0.9});
        spoke.set_line_width(std::max(1.5, r * 0.18));
        spoke.set_line_cap(graphics::LineCap::round);
        ctx->set_stroke(control_colors::label().with_alpha(alpha));
        spoke.stroke();
    }
}

}  // namespace murvex::platform::views
