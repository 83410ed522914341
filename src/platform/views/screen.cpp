/*
 * Holds the headless desktop's screen list and pointer location in one function-local static,
 * created on first use. The list starts with one default screen, and set_for_testing adds one when
 * given none, so main() can always take front(). reset_for_testing restores both defaults.
 */
#include "platform/views/screen.hpp"

namespace murvex::platform::views::screens {

namespace {
struct State {
    std::vector<Screen> screens{Screen{}};
    graphics::Point pointer{720, 450};
};
State& state() {
    static State s;
    return s;
}
}  // namespace

const std::vector<Screen>& all() { return state().screens; }
const Screen& main() { return state().screens.front(); }

const Screen& at(graphics::Point p) {
    for (const auto& s : state().screens)
        if (s.frame.contains(p)) return s;
    return main();
}

void set_for_testing(std::vector<Screen> list) {
    if (list.empty()) list.push_back(Screen{});
    state().screens = std::move(list);
}

graphics::Point pointer_location() { return state().pointer; }
void set_pointer_location(graphics::Point p) { state().pointer = p; }
void reset_for_testing() { state() = State{}; }

}  // namespace murvex::platform::views::screens
