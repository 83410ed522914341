// test-label: ui
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/views/application.hpp"
#include "platform/views/cursor.hpp"
#include "platform/views/notification_center.hpp"
#include "platform/views/scroll_view.hpp"
#include "platform/views/text_view.hpp"
#include "platform/views/window.hpp"

using namespace murvex::platform;
using namespace murvex::platform::views;
using graphics::AttributedString;
using graphics::Font;

namespace {

class TextViews : public ::testing::Test {
protected:
    // Each test starts with reset application and cursor state and a fresh 320x240 key window.
    void SetUp() override {
        application::reset_for_testing();
        cursor::reset_for_testing();
        window = std::make_unique<Window>(Rect{0, 0, 320, 240}, window_style::TITLED);
        window->makeKeyAndOrderFront_();
    }
    void type(const std::string& chars, int code = 0, unsigned flags = 0) {
        window->sendEvent_(Event::key(chars, code, flags));
    }
    std::unique_ptr<Window> window;
};

}  // namespace

TEST_F(TextViews, PlainEditingWithCoalescedUndoAndNotices) {
    auto tv = make_view<TextView>(Rect{0, 0, 320, 240});
    window->contentView()->addSubview_(tv);
    // The starting text is set before the observers attach, so it is not counted as a change.
    tv->setString_("Fix: ");
    std::vector<std::string> log;
    auto& center = NotificationCenter::default_center();
    auto d1 = center.add_observer(notice::TEXT_DID_CHANGE, tv.get(), [&](const Notification&) { log.push_back("change"); });
    auto d2 = center.add_observer(notice::TEXT_DID_END_EDITING, tv.get(), [&](const Notification&) { log.push_back("end"); });
    ASSERT_TRUE(window->makeFirstResponder_(tv.get()));

    for (const char* c : {"o", "k", "!"}) type(c);
    type("\r", key_code::RETURN);
    EXPECT_EQ(tv->string(), "Fix: ok!\n");
    // The two backward deletes remove the newline and then the "!".
    type("\x7f", key_code::DELETE_BACKWARD);
    type("\x7f", key_code::DELETE_BACKWARD);
    EXPECT_EQ(tv->string(), "Fix: ok");

    // Consecutive deletes form one undo group, and the typing run, including Return, forms
    // another; two undos return to "Fix: ", and Shift-Command-Z redoes the typing group.
    type("z", 6, modifier::COMMAND);  // undoes both deletions at once
    EXPECT_EQ(tv->string(), "Fix: ok!\n");
    type("z", 6, modifier::COMMAND);  // undoes the typing run, newline included
    EXPECT_EQ(tv->string(), "Fix: ");
    EXPECT_FALSE(tv->canUndo());
    type("z", 6, modifier::COMMAND | modifier::SHIFT);
    EXPECT_EQ(tv->string(), "Fix: ok!\n");

    window->makeFirstResponder_(nullptr);
    EXPECT_EQ(log.back(), "end");
    // The nine change notices are four keystrokes, two deletes, two undos and one redo.
    EXPECT_EQ(std::count(log.begin(), log.end(), "change"), 9);
    d1();
    d2();

    // A multi-byte character deletes as one.
    window->makeFirstResponder_(tv.get());
    // é takes two bytes in UTF-8, yet the first delete removes it whole and the second removes
    // "e", leaving "n".
    tv->setString_("née");
    type("\x7f", key_code::DELETE_BACKWARD);
    type("\x7f", key_code::DELETE_BACKWARD);
    EXPECT_EQ(tv->string(), "n");
}

TEST_F(TextViews, ReadOnlyRichTextFollowsLinksAndGrowsInAScrollView) {
    auto scroll = make_view<ScrollView>(Rect{0, 0, 320, 240});
    auto tv = make_view<TextView>(Rect{0, 0, 320, 100});
    tv->setEditable_(false);
    tv->setSelectable_(true);
    tv->setRichText_(true);
    // The 8-point inset on each side is added to layout coordinates below to reach view
    // coordinates.
    tv->setTextContainerInset_({8, 8});
    // A vertically resizable view grows to the text's height, rounded up from used_size, but never
    // shrinks below the minimum height of 240.
    tv->setVerticallyResizable_(true);
    tv->setMinSize_({0, 240});
    scroll->setDocumentView_(tv);
    window->contentView()->addSubview_(scroll);

    AttributedString help("Read the ", {.font = Font::system(14)});
    help.append("guide", {.font = Font::system(14), .link = "https://murvex.test/guide"});
    std::string long_text;
    // Eighty repetitions make the text far taller than the 240-point view.
    for (int i = 0; i < 80; ++i) long_text += " and more words to wrap";
    help.append(long_text, {.font = Font::system(14)});
    tv->setTextStorage_(help);

    EXPECT_GT(tv->frame().height(), 240) << "the view grew to its text";
    EXPECT_NEAR(tv->frame().height(), std::ceil(tv->used_size().height), 1e-9);

    std::vector<std::string> opened;
    tv->clickedOnLink = [&](TextView&, const std::string& url) {
        opened.push_back(url);
        return true;
    };
    // Find the link's spot: the caret rect of its first letter, in the view.
    const auto& layout = tv->layout();
    // The caret rect two characters into "guide" lies inside the link. Its middle height, shifted
    // by the inset, gives a point on the link in view coordinates.
    const auto at = layout.caret_rect(help.text().find("guide") + 2);
    const Point local{8 + at.x(), 8 + at.y() + at.height() / 2};
    const Point in_window = tv->convertPoint_toView_(local, nullptr);
    window->sendEvent_(Event::mouse(EventType::mouse_moved, in_window));
    window->sendEvent_(Event::mouse(EventType::mouse_moved, in_window));
    EXPECT_EQ(cursor::current(), Cursor::pointing_hand);
    // Hover code pushes over whatever the view set, and pops back to it.
    cursor::push(Cursor::resize_left_right);
    EXPECT_EQ(cursor::current(), Cursor::resize_left_right);
    cursor::pop();
    cursor::pop();  // an extra pop is harmless
    EXPECT_EQ(cursor::current(), Cursor::pointing_hand);
    // A mouse down on the link hands its URL to clickedOnLink, and the handler's true marks the
    // click as handled.
    window->sendEvent_(Event::mouse(EventType::left_mouse_down, in_window));
    EXPECT_EQ(opened, (std::vector<std::string>{"https://murvex.test/guide"}));

    type("x");
    EXPECT_EQ(tv->string(), help.text()) << "read-only text ignores typing";

    // Links take the link attributes when drawn: the link colour, underlined.
    auto picture = Window::render_view(*tv, 2);
    const graphics::Rgba link = Color::link().resolve(Appearance::light());
    const graphics::Pixel want{unsigned(link.r * 255), unsigned(link.g * 255), unsigned(link.b * 255), 255};
    int link_pixels = 0;
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < picture->pixel_width(); ++x) link_pixels += picture->pixel_at(x, y) == want;
    EXPECT_GT(link_pixels, 10);
    EXPECT_EQ(help.attributes_at(help.text().find("guide")).underline, graphics::UnderlineStyle::none)
        << "the stored text keeps its own attributes";

    // Narrower: the text wraps onto more lines and the view grows.
    const double before = tv->frame().height();
    // At width 200 the text wraps onto more lines, so the height grows past its earlier value.
    scroll->setFrameSize_({200, 240});
    tv->setFrameSize_({200, tv->frame().height()});
    EXPECT_GT(tv->frame().height(), before);
}
