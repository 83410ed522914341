// A stepper: up and down arrows that change a number within a range by an
// increment, sending the action on every step.
#pragma once

#include "platform/views/control.hpp"

namespace murvex::platform::views {

class Stepper : public Control {
public:
    explicit Stepper(Rect frame = {}) : Control(frame) {}

    double minValue() const { return min_; }
    void setMinValue_(double v) { min_ = v; }
    double maxValue() const { return max_; }
    void setMaxValue_(double v) { max_ = v; }
    double increment() const { return increment_; }
    void setIncrement_(double v) { increment_ = v; }
    bool valueWraps() const { return wraps_; }
    void setValueWraps_(bool w) { wraps_ = w; }
    bool autorepeat() const { return autorepeat_; }
    void setAutorepeat_(bool a) { autorepeat_ = a; }

    double value() const { return value_; }
    // Clamped to the range; no action.
    void setDoubleValue_(double v) override;
    void setIntValue_(int v) override { setDoubleValue_(v); }
    std::string stringValue() const override;
    void setStringValue_(const std::string& s) override;

    // One step as a click on the upper or lower arrow would make.
    void step(bool up);
    Size intrinsicContentSize() const override { return {19, 28}; }
    void drawRect_(const Rect& dirty) override;

protected:
    void clicked(Point local) override;

private:
    double min_ = 0;
    double max_ = 59;
    double increment_ = 1;
    double value_ = 0;
    bool wraps_ = false;
    bool autorepeat_ = true;
};

}  // namespace murvex::platform::views
