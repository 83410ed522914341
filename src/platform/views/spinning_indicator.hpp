// The spinning progress indicator: animates on the main loop while started.
#pragma once

#include <memory>

#include "platform/runloop.hpp"
#include "platform/views/view.hpp"

namespace murvex::platform::views {

class SpinningIndicator : public View {
public:
    // At twelve frames per second, one turn through the eight phases takes two-thirds of a second.
    static constexpr double FRAME_INTERVAL = 1.0 / 12;
    explicit SpinningIndicator(Rect frame = {}) : View(frame) {}
    ~SpinningIndicator() override;

    void startAnimation_();
    void stopAnimation_();
    bool isAnimating() const { return timer_ != nullptr; }
    bool isDisplayedWhenStopped() const { return displayed_when_stopped_; }
    void setDisplayedWhenStopped_(bool on) { displayed_when_stopped_ = on; setNeedsDisplay_(true); }
    int phase() const { return phase_; }
    Size intrinsicContentSize() const override { return {16, 16}; }
    void drawRect_(const Rect& dirty) override;

private:
    // Non-null exactly while animating: startAnimation_ sets it and stopAnimation_ clears it.
    std::shared_ptr<runloop::Timer> timer_;
    // Cycles from 0 to 7 and picks the darkest spoke.
    int phase_ = 0;
    bool displayed_when_stopped_ = false;
};

}  // namespace murvex::platform::views
