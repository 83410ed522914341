// The pointer's shape: a stack that hover code pushes and pops, over a base
// cursor that views set. Headless: the current shape is only recorded.
#pragma once

#include <cstddef>

namespace murvex::platform::views {

enum class Cursor { arrow, pointing_hand, ibeam, resize_left_right, resize_up_down, crosshair, not_allowed };

namespace cursor {
void push(Cursor c);
// Pops the top; popping an empty stack does nothing.
void pop();
// Sets the base shape shown when the stack is empty.
void set(Cursor c);
Cursor current();
std::size_t depth();
void reset_for_testing();
}  // namespace cursor

}  // namespace murvex::platform::views
