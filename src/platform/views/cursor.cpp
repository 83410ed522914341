/*
 * Keeps one function-local cursor state: pushed shapes stacked over a base shape. current answers
 * the top, or the base when nothing is pushed, and set changes only the base. reset_for_testing
 * restores an empty stack over arrow.
 */
#include "platform/views/cursor.hpp"

#include <vector>

namespace murvex::platform::views::cursor {

namespace {
struct State {
    std::vector<Cursor> stack;
    Cursor base = Cursor::arrow;
};
State& state() {
    static State s;
    return s;
}
}  // namespace

void push(Cursor c) { state().stack.push_back(c); }
void pop() {
    if (!state().stack.empty()) state().stack.pop_back();
}
void set(Cursor c) { state().base = c; }
Cursor current() { return state().stack.empty() ? state().base : state().stack.back(); }
std::size_t depth() { return state().stack.size(); }
void reset_for_testing() { state() = State{}; }

}  // namespace murvex::platform::views::cursor
