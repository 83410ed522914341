// test-label: ui
#include <gtest/gtest.h>

#include <vector>

#include "platform/views/application.hpp"
#include "platform/views/view.hpp"
#include "platform/views/window.hpp"

using namespace murvex::platform::views;

namespace {

// A flipped view measures y downward from its top edge.
class FlippedView : public View {
public:
    using View::View;
    bool isFlipped() const override { return true; }
};

// Records the calls the tree makes on it.
class Probe : public View {
public:
    using View::View;
    // Probe records every old size passed to a resize, the number of window moves and appearance
    // changes, and the window seen at the last move.
    std::vector<Size> resized_from;
    int moved_to_window = 0;
    int appearance_changes = 0;
    Window* last_window = nullptr;
    void resizeSubviewsWithOldSize_(Size old) override {
        resized_from.push_back(old);
        // Lay out synchronously: a child keeps the full width.
        for (auto& s : subviews()) s->setFrameSize_({bounds().width(), s->frame().height()});
    }
    void viewDidMoveToWindow() override {
        ++moved_to_window;
        // window() is read during the callback, so last_window becomes nullptr after the view is
        // removed.
        last_window = window();
    }
    void viewDidChangeEffectiveAppearance() override { ++appearance_changes; }
};

}  // namespace

TEST(ViewTree, SizeChangeLaysOutSynchronouslyAndOriginMoveDoesNot) {
    auto parent = make_view<Probe>(Rect{0, 0, 100, 50});
    auto child = make_view<View>(Rect{0, 0, 100, 10});
    parent->addSubview_(child);
    // Moving only the origin leaves the size alone, so no resize is recorded.
    parent->setFrameOrigin_({5, 5});
    EXPECT_TRUE(parent->resized_from.empty());
    // Widening the frame from 100 to 240 records one resize with the old size 100x50, and the
    // child is stretched to 240.
    parent->setFrame_({5, 5, 240, 50});
    ASSERT_EQ(parent->resized_from.size(), 1u);
    EXPECT_EQ(parent->resized_from[0], (Size{100, 50}));
    EXPECT_EQ(child->frame().width(), 240) << "children were laid out before setFrame_ returned";
    parent->setFrame_({5, 5, 240, 50});
    EXPECT_EQ(parent->resized_from.size(), 1u) << "an unchanged frame is not a resize";
}

TEST(ViewTree, HiddenAncestorsAndZOrderDecideHitTesting) {
    auto root = make_view<View>(Rect{0, 0, 200, 200});
    auto below = make_view<View>(Rect{10, 10, 100, 100});
    auto above = make_view<View>(Rect{50, 50, 100, 100});
    auto inner = make_view<View>(Rect{0, 0, 20, 20});
    root->addSubview_(below);
    root->addSubview_(above);
    above->addSubview_(inner);

    // above was added last, so it is on top. (60, 60) is (10, 10) inside above, which falls within
    // inner's 20x20 frame.
    EXPECT_EQ(root->hitTest_({60, 60}), inner.get()) << "topmost sibling, deepest view";
    EXPECT_EQ(root->hitTest_({20, 20}), below.get());
    // (199, 199) misses below, which ends at 110, and above, which ends at 150, so root itself is
    // hit; (250, 10) lies outside root, so nothing is hit.
    EXPECT_EQ(root->hitTest_({199, 199}), root.get());
    EXPECT_EQ(root->hitTest_({250, 10}), nullptr);

    // Hiding above hides inner from hit-testing and empties its visible rect, even though inner's
    // own hidden flag stays false.
    above->setHidden_(true);
    EXPECT_TRUE(inner->isHiddenOrHasHiddenAncestor());
    EXPECT_FALSE(inner->isHidden());
    EXPECT_EQ(root->hitTest_({60, 60}), below.get());
    EXPECT_TRUE(inner->visibleRect().is_empty());

    // Re-adding raises a view to the top; positioned insertion puts it below.
    above->setHidden_(false);
    // Re-adding below moves it to the end of root's subviews, so it now takes (60, 60), which lies
    // inside its 10 to 110 span.
    root->addSubview_(below);
    EXPECT_EQ(root->hitTest_({60, 60}), below.get());
    // Inserting below relative to above puts below before above, which here is at the front of the
    // list.
    root->addSubview_positioned_relativeTo_(below, Ordering::below, above.get());
    EXPECT_EQ(root->subviews().front(), below);
}

TEST(ViewTree, PointConversionAcrossFlippedAndScrolledViews) {
    auto root = make_view<View>(Rect{0, 0, 300, 300});
    auto flipped = make_view<FlippedView>(Rect{10, 20, 200, 100});
    auto leaf = make_view<View>(Rect{5, 10, 50, 40});  // in flipped coordinates: 10 down from the top
    root->addSubview_(flipped);
    flipped->addSubview_(leaf);

    struct Case {
        const View* from;
        Point p;
        const View* to;
        Point expected;
    };
    // flipped has frame y 20 and height 100, so its top edge sits at root y 120. leaf's origin is
    // 10 points down from that top, and leaf is unflipped, so its own origin is its bottom edge,
    // at flipped y 10 + 40 = 50. In root that is x 10 + 5 = 15 and y 120 - 50 = 70.
    const Case cases[] = {
        {flipped.get(), {0, 0}, root.get(), {10, 120}},    // flipped top-left is the frame's top edge
        {flipped.get(), {0, 100}, root.get(), {10, 20}},
        {leaf.get(), {0, 0}, flipped.get(), {5, 50}},      // leaf is unflipped: its origin is its bottom
        {leaf.get(), {0, 0}, root.get(), {15, 70}},
        {root.get(), {15, 70}, leaf.get(), {0, 0}},
    };
    for (const auto& c : cases) {
        const Point got = c.from->convertPoint_toView_(c.p, c.to);
        EXPECT_NEAR(got.x, c.expected.x, 1e-9);
        EXPECT_NEAR(got.y, c.expected.y, 1e-9);
    }
    // A bounds origin moves the content under the frame (scrolling).
    flipped->setBoundsOrigin_({0, 30});
    EXPECT_NEAR(flipped->convertPoint_toView_({0, 30}, root.get()).y, 120, 1e-9);
}

TEST(ViewTree, WindowMovesAndAppearanceChangesReachEveryView) {
    application::reset_for_testing();
    Window window({100, 100, 300, 200}, window_style::TITLED);
    auto probe = make_view<Probe>(Rect{0, 0, 50, 50});
    auto nested = make_view<Probe>(Rect{0, 0, 10, 10});
    probe->addSubview_(nested);
    // Adding probe to the window's content view gives both probe and nested a viewDidMoveToWindow
    // call with that window.
    window.contentView()->addSubview_(probe);
    EXPECT_EQ(probe->moved_to_window, 1);
    EXPECT_EQ(nested->last_window, &window);

    // The dark appearance reaches every view; nested's count of 2 is that change plus setting its
    // own light appearance, and the window's later change to light adds nothing to nested.
    window.setAppearance_(Appearance::dark());
    EXPECT_EQ(probe->appearance_changes, 1);
    EXPECT_TRUE(nested->effectiveAppearance().is_dark());
    nested->setAppearance_(Appearance::light());
    window.setAppearance_(Appearance::light());
    EXPECT_EQ(nested->appearance_changes, 2) << "own appearance stops inherited changes";

    // Removing probe from its superview moves both views out of the window, so both get another
    // call and see nullptr.
    probe->removeFromSuperview();
    EXPECT_EQ(probe->moved_to_window, 2);
    EXPECT_EQ(nested->last_window, nullptr);
}

TEST(ViewTree, TooltipsComeFromTheNearestAncestor) {
    Window window({0, 0, 200, 100}, window_style::TITLED);
    auto tipped = make_view<View>(Rect{0, 0, 100, 100});
    tipped->setToolTip_("Copy transcript");
    tipped->addSubview_(make_view<View>(Rect{10, 10, 20, 20}));
    window.contentView()->addSubview_(tipped);
    // (15, 15) falls in the untipped child, and the tooltip comes from tipped, its nearest
    // ancestor; (150, 50) lies outside tipped, so no tooltip applies.
    EXPECT_EQ(window.tooltip_at({15, 15}), "Copy transcript");
    EXPECT_EQ(window.tooltip_at({150, 50}), "");
}
