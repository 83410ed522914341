// Screens and the pointer of the headless desktop. Screen coordinates have y
// up from the lower-left of the main screen, as window frames do.
#pragma once

#include <vector>

#include "platform/graphics/geometry.hpp"

namespace murvex::platform::views {

struct Screen {
    graphics::Rect frame{0, 0, 1440, 900};
    graphics::Rect visible_frame{0, 0, 1440, 875};  // without the menu bar
    double backing_scale = 2.0;
};

namespace screens {
// The first screen is the main screen (holds the menu bar).
const std::vector<Screen>& all();
const Screen& main();
// The screen holding `p`, else the main screen.
const Screen& at(graphics::Point p);
void set_for_testing(std::vector<Screen> screens);
graphics::Point pointer_location();
void set_pointer_location(graphics::Point p);
void reset_for_testing();
}  // namespace screens

}  // namespace murvex::platform::views
