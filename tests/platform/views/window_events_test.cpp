// test-label: ui
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runloop.hpp"
#include "platform/views/application.hpp"
#include "platform/views/cursor.hpp"
#include "platform/views/menu.hpp"
#include "platform/views/notification_center.hpp"
#include "platform/views/scroll_view.hpp"
#include "platform/views/ui_script.hpp"
#include "platform/views/window.hpp"

using namespace murvex::platform;
using namespace murvex::platform::views;

namespace {

// Logs every event it gets, as "<name>@x,y" in its own coordinates.
class Recorder : public View {
public:
    // first_mouse sets whether the view also takes the click that makes its window key.
    explicit Recorder(Rect frame, bool first_mouse = false) : View(frame), first_mouse_(first_mouse) {}
    std::vector<std::string> log;
    std::shared_ptr<Menu> context_menu;
    unsigned tracking_options = 0;
    bool focusable = false;

    void mouseDown_(const Event& e) override { note("down", e); }
    // The up goes to the view that took the down even when the pointer has moved away, so the view
    // tests the point against its own bounds to log inside or outside.
    void mouseUp_(const Event& e) override {
        const Point p = convertPoint_fromView_(e.location_in_window, nullptr);
        note(bounds().contains(p) ? "up-inside" : "up-outside", e);
    }
    void mouseDragged_(const Event& e) override { note("drag", e); }
    void mouseEntered_(const Event& e) override { note("entered", e); }
    void mouseExited_(const Event& e) override { note("exited", e); }
    void mouseMoved_(const Event& e) override { note("moved", e); }
    bool acceptsFirstMouse_(const Event*) override { return first_mouse_; }
    std::shared_ptr<Menu> menuForEvent_(const Event&) override { return context_menu; }
    bool acceptsFirstResponder() const override { return focusable; }
    // When options are set, any existing areas are replaced by one area that covers the current
    // bounds; when options are zero, no area is added.
    void updateTrackingAreas() override {
        if (!tracking_options) return;
        for (auto a : trackingAreas()) removeTrackingArea_(a);
        addTrackingArea_(std::make_shared<TrackingArea>(bounds(), tracking_options, this));
    }

private:
    void note(const char* what, const Event& e) {
        const Point p = convertPoint_fromView_(e.location_in_window, nullptr);
        log.push_back(std::string(what) + "@" + std::to_string(int(p.x)) + "," + std::to_string(int(p.y)));
    }
    bool first_mouse_;
};

class WindowEvents : public ::testing::Test {
protected:
    // Each test starts with reset application, ui_script and cursor state; TearDown also clears
    // unused scripted answers.
    void SetUp() override {
        application::reset_for_testing();
        ui_script::reset();
        cursor::reset_for_testing();
    }
    void TearDown() override { ui_script::reset(); }
    static void click(Window& w, Point p) {
        w.sendEvent_(Event::mouse(EventType::left_mouse_down, p));
        w.sendEvent_(Event::mouse(EventType::left_mouse_up, p));
    }
};

}  // namespace

TEST_F(WindowEvents, FirstClickOnlyActivatesUnlessTheViewAcceptsIt) {
    Window a({0, 0, 200, 200}, window_style::TITLED);
    Window b({300, 0, 200, 200}, window_style::TITLED);
    auto plain = make_view<Recorder>(Rect{0, 0, 100, 100});
    auto eager = make_view<Recorder>(Rect{100, 0, 100, 100}, true);
    a.contentView()->addSubview_(plain);
    a.contentView()->addSubview_(eager);
    // b is ordered front last, so b becomes key and a starts in the background.
    a.makeKeyAndOrderFront_();
    b.makeKeyAndOrderFront_();
    ASSERT_FALSE(a.isKeyWindow());

    click(a, {10, 10});
    EXPECT_TRUE(plain->log.empty()) << "the first click made the window key and went no further";
    EXPECT_TRUE(a.isKeyWindow());
    EXPECT_FALSE(b.isKeyWindow());
    click(a, {10, 10});
    EXPECT_EQ(plain->log, (std::vector<std::string>{"down@10,10", "up-inside@10,10"}));

    b.makeKeyWindow();
    // eager starts at x 100, so window point (150, 20) is local (50, 20). Because eager accepts
    // the first mouse, the click that makes a key reaches it.
    click(a, {150, 20});
    EXPECT_EQ(eager->log, (std::vector<std::string>{"down@50,20", "up-inside@50,20"}));
}

TEST_F(WindowEvents, DragAndUpGoToTheViewThatTookTheDown) {
    Window w({0, 0, 200, 100}, window_style::TITLED);
    auto target = make_view<Recorder>(Rect{0, 0, 50, 50});
    auto other = make_view<Recorder>(Rect{100, 0, 100, 100});
    w.contentView()->addSubview_(target);
    w.contentView()->addSubview_(other);
    w.makeKeyAndOrderFront_();
    w.sendEvent_(Event::mouse(EventType::left_mouse_down, {10, 10}));
    // (120, 10) lies inside other, but the drag and the up still go to target, which took the
    // down. target sits at the window origin, so its local points equal the window points.
    w.sendEvent_(Event::mouse(EventType::left_mouse_dragged, {120, 10}));
    w.sendEvent_(Event::mouse(EventType::left_mouse_up, {120, 10}));
    EXPECT_EQ(target->log, (std::vector<std::string>{"down@10,10", "drag@120,10", "up-outside@120,10"}));
    EXPECT_TRUE(other->log.empty());
}

TEST_F(WindowEvents, RightClickOpensTheViewMenuAnsweredByTheScript) {
    Window w({0, 0, 200, 100}, window_style::TITLED);
    auto row = make_view<Recorder>(Rect{0, 0, 200, 100});
    std::vector<std::string> ran;
    row->context_menu = std::make_shared<Menu>("Row");
    row->context_menu->addItemWithTitle_action_keyEquivalent_("Copy", [&](MenuItem& i) { ran.push_back(i.title()); });
    row->context_menu->addItem_(MenuItem::separatorItem());
    // An item added with an empty action is disabled.
    auto disabled = row->context_menu->addItemWithTitle_action_keyEquivalent_("Nothing", {});
    auto hidden = row->context_menu->addItemWithTitle_action_keyEquivalent_("Hidden", [&](MenuItem&) { ran.push_back("hidden"); });
    hidden->setHidden_(true);
    w.contentView()->addSubview_(row);
    w.makeKeyAndOrderFront_();

    Point seen{};
    // The callback receives each menu request: location is the right-click point in window
    // coordinates, and the return value is the chosen item.
    ui_script::answer_menu([&](const ui_script::MenuRequest& r) {
        seen = r.location;
        EXPECT_TRUE(r.context_menu);
        return r.menu.itemWithTitle_("Copy").get();
    });
    w.sendEvent_(Event::mouse(EventType::right_mouse_down, {30, 40}));
    EXPECT_EQ(ran, (std::vector<std::string>{"Copy"}));
    EXPECT_EQ(seen, (Point{30, 40}));

    // A disabled or hidden item cannot be chosen.
    EXPECT_FALSE(disabled->isEnabled());
    // The two choices are queued and each is used by one right click. One item is disabled and the
    // other hidden, so nothing runs, but history still records every menu shown, three in all.
    ui_script::choose_menu_item("Nothing");
    ui_script::choose_menu_item("Hidden");
    w.sendEvent_(Event::mouse(EventType::right_mouse_down, {30, 40}));
    w.sendEvent_(Event::mouse(EventType::right_mouse_down, {30, 40}));
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(ui_script::history(), (std::vector<std::string>{"menu:Row", "menu:Row", "menu:Row"}));
}

TEST_F(WindowEvents, SubmenuItemsAreReachedByTitlePathAndMenusPopUpInViews) {
    Window w({0, 0, 200, 100}, window_style::TITLED);
    auto anchor = make_view<Recorder>(Rect{20, 20, 50, 50});
    w.contentView()->addSubview_(anchor);
    auto menu = std::make_shared<Menu>("Row");
    auto sub = std::make_shared<Menu>();
    std::string picked;
    sub->addItemWithTitle_action_keyEquivalent_("English", [&](MenuItem& i) { picked = i.title(); });
    auto parent = menu->addItemWithTitle_action_keyEquivalent_("Language", {});
    parent->setSubmenu_(sub);
    EXPECT_TRUE(parent->isEnabled()) << "a submenu item is enabled without an action";
    // A title path with ">" reaches an item inside a submenu. The pop-up returns true when that
    // choice runs an item, and false when the script picks the parent item of a submenu.
    ui_script::choose_menu_item("Language > English");
    EXPECT_TRUE(menu->popUpMenuPositioningItem_atLocation_inView_(nullptr, {5, 5}, anchor.get()));
    EXPECT_EQ(picked, "English");
    ui_script::choose_menu_item("Language");
    EXPECT_FALSE(menu->popUpMenuPositioningItem_atLocation_inView_(nullptr, {5, 5}, anchor.get()))
        << "choosing the submenu's own item does nothing";
}

TEST_F(WindowEvents, ScreensGiveWindowsTheirBackingScale) {
    // The first screen has scale 2 and the second has scale 1. Each window takes the scale of the
    // screen it lies on: x 100 falls on the first screen and x 1600 on the second.
    screens::set_for_testing({Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}, 2.0},
                              Screen{{1440, 0, 1920, 1080}, {1440, 0, 1920, 1080}, 1.0}});
    Window retina({100, 100, 200, 100}, window_style::TITLED);
    Window plain({1600, 100, 200, 100}, window_style::TITLED);
    EXPECT_EQ(retina.backingScaleFactor(), 2.0);
    EXPECT_EQ(plain.backingScaleFactor(), 1.0);
    screens::set_pointer_location({1650, 120});
    // Subtracting the window origin (1600, 100) from the pointer at (1650, 120) gives (50, 20).
    EXPECT_EQ(plain.mouseLocationOutsideOfEventStream(), (Point{50, 20}));
    screens::reset_for_testing();
}

TEST_F(WindowEvents, TrackingAreasFollowOptionsKeyStatusAndActivation) {
    Window w({0, 0, 300, 100}, window_style::TITLED);
    Window other({400, 0, 100, 100}, window_style::TITLED);
    auto app_hover = make_view<Recorder>(Rect{0, 0, 100, 100});
    // app_hover reacts whenever the application is active; key_hover reacts only while its window
    // is key.
    app_hover->tracking_options = tracking::MOUSE_ENTERED_AND_EXITED | tracking::MOUSE_MOVED |
                                  tracking::ACTIVE_IN_ACTIVE_APP | tracking::IN_VISIBLE_RECT;
    auto key_hover = make_view<Recorder>(Rect{100, 0, 100, 100});
    key_hover->tracking_options = tracking::MOUSE_ENTERED_AND_EXITED | tracking::ACTIVE_IN_KEY_WINDOW |
                                  tracking::IN_VISIBLE_RECT;
    w.contentView()->addSubview_(app_hover);
    w.contentView()->addSubview_(key_hover);
    w.makeKeyAndOrderFront_();
    other.makeKeyAndOrderFront_();  // w is no longer key

    auto move = [&](Point p) { w.sendEvent_(Event::mouse(EventType::mouse_moved, p)); };
    move({10, 10});
    move({20, 10});
    // (150, 10) leaves app_hover and enters key_hover's rect, but key_hover logs nothing because w
    // is not key.
    move({150, 10});
    EXPECT_EQ(app_hover->log, (std::vector<std::string>{"entered@10,10", "moved@20,10", "exited@150,10"}));
    EXPECT_TRUE(key_hover->log.empty()) << "key-window areas stay quiet while the window is not key";

    // Becoming key enters key_hover at the last pointer position, (150, 10), which is local (50,
    // 10).
    w.makeKeyWindow();
    EXPECT_EQ(key_hover->log, (std::vector<std::string>{"entered@50,10"})) << "becoming key enters at the pointer";
    application::deactivate();
    EXPECT_EQ(key_hover->log.back(), "exited@50,10");
    move({10, 10});
    EXPECT_EQ(app_hover->log.size(), 3u) << "inactive application: no hover";
    // Reactivating the application enters app_hover at the last pointer position, (10, 10);
    // pointer_left then exits it.
    application::activate();
    EXPECT_EQ(app_hover->log.back(), "entered@10,10");
    w.pointer_left();
    EXPECT_EQ(app_hover->log.back(), "exited@10,10");
}

TEST_F(WindowEvents, PanelsThatIgnoreTheMouseLetClicksThrough) {
    Window below({0, 0, 200, 200}, window_style::TITLED);
    Panel overlay({0, 0, 200, 200}, window_style::BORDERLESS | window_style::NONACTIVATING_PANEL);
    // The overlay is raised to status level in front of the other window and set to ignore the
    // mouse.
    overlay.setLevel_(window_level::STATUS);
    overlay.setIgnoresMouseEvents_(true);
    auto target = make_view<Recorder>(Rect{0, 0, 200, 200}, true);
    below.contentView()->addSubview_(target);
    below.makeKeyAndOrderFront_();
    overlay.orderFrontRegardless();
    EXPECT_FALSE(overlay.canBecomeKeyWindow());
    EXPECT_EQ(windows::ordered().front(), &overlay);

    // Screen-point delivery passes over the overlay, which ignores the mouse, so the down reaches
    // the window below it; below stays key.
    EXPECT_TRUE(windows::send_mouse_at_screen_point(EventType::left_mouse_down, {50, 50}));
    EXPECT_EQ(target->log, (std::vector<std::string>{"down@50,50"}));
    EXPECT_TRUE(below.isKeyWindow());
}

TEST_F(WindowEvents, TabMovesFocusInReadingOrderAndFollowsExplicitLinks) {
    Window w({0, 0, 300, 200}, window_style::TITLED);
    auto top_right = make_view<Recorder>(Rect{150, 150, 100, 20});
    auto top_left = make_view<Recorder>(Rect{10, 150, 100, 20});
    auto bottom = make_view<Recorder>(Rect{10, 10, 100, 20});
    auto not_focusable = make_view<Recorder>(Rect{10, 100, 100, 20});
    // Only three views can take focus; not_focusable never receives it.
    for (auto& v : {top_right, top_left, bottom}) v->focusable = true;
    for (auto& v : {top_right, top_left, bottom, not_focusable}) w.contentView()->addSubview_(v);
    w.makeKeyAndOrderFront_();

    auto tab = [&](unsigned flags = 0) { w.sendEvent_(Event::key("\t", key_code::TAB, flags)); };
    // Coordinates run y-up, so reading order is the top row (y 150), left to right, then bottom (y
    // 10). The order wraps around at the end, and Shift-Tab walks it backward.
    tab();
    EXPECT_EQ(w.firstResponder(), top_left.get());
    tab();
    EXPECT_EQ(w.firstResponder(), top_right.get());
    tab();
    EXPECT_EQ(w.firstResponder(), bottom.get());
    tab();
    EXPECT_EQ(w.firstResponder(), top_left.get()) << "the loop wraps";
    tab(modifier::SHIFT);
    EXPECT_EQ(w.firstResponder(), bottom.get());

    // An explicit next key view overrides the reading order.
    top_left->setNextKeyView_(bottom);
    w.makeFirstResponder_(top_left.get());
    tab();
    EXPECT_EQ(w.firstResponder(), bottom.get());
    // Hiding the focused view makes it give up focus, leaving no first responder.
    bottom->setHidden_(true);
    EXPECT_EQ(w.firstResponder(), nullptr) << "a hidden view gives focus up";
}

TEST_F(WindowEvents, ProgrammaticScrollPostsOnlyBoundsChanged) {
    // The document is flipped, so y 0 is its top and scroll positions count downward.
    class Doc : public View {
    public:
        using View::View;
        bool isFlipped() const override { return true; }
    };
    Window w({0, 0, 200, 100}, window_style::TITLED);
    auto scroll = make_view<ScrollView>(Rect{0, 0, 200, 100});
    scroll->setHasVerticalScroller_(true);
    scroll->setAutohidesScrollers_(true);
    auto doc = make_view<Doc>(Rect{0, 0, 200, 400});
    scroll->setDocumentView_(doc);
    w.contentView()->addSubview_(scroll);

    std::vector<std::string> notices;
    auto& center = NotificationCenter::default_center();
    std::vector<NotificationCenter::Detach> detach;
    for (const char* n : {notice::VIEW_BOUNDS_DID_CHANGE, notice::SCROLL_WILL_START_LIVE_SCROLL,
                          notice::SCROLL_DID_LIVE_SCROLL, notice::SCROLL_DID_END_LIVE_SCROLL})
        detach.push_back(center.add_observer(n, nullptr, [&](const Notification& note) {
            if (note.name != notice::VIEW_BOUNDS_DID_CHANGE || note.object == &scroll->contentView())
                notices.push_back(note.name);
        }));

    // Scrolling from code posts only the bounds change and none of the live-scroll notices. With
    // the autohiding scroller, the 400-point document in a 100-point view shows the scroller.
    scroll->scroll_to({0, 120});
    EXPECT_EQ(notices, (std::vector<std::string>{notice::VIEW_BOUNDS_DID_CHANGE}));
    EXPECT_EQ(scroll->documentVisibleRect(), (Rect{0, 120, 200, 100}));
    EXPECT_TRUE(scroll->vertical_scroller_shown());

    notices.clear();
    scroll->scroll_to({0, 9999});
    // The farthest scroll is 400 - 100 = 300.
    EXPECT_EQ(scroll->documentVisibleRect().y(), 300) << "clamped to the document's end";

    notices.clear();
    // A wheel delta of 40 toward the top moves from 300 to 260 and posts the full live-scroll
    // sequence around the bounds change.
    w.sendEvent_(Event::scroll({50, 50}, 40));  // toward the top
    EXPECT_EQ(notices, (std::vector<std::string>{notice::SCROLL_WILL_START_LIVE_SCROLL, notice::VIEW_BOUNDS_DID_CHANGE,
                                                 notice::SCROLL_DID_LIVE_SCROLL, notice::SCROLL_DID_END_LIVE_SCROLL}));
    EXPECT_EQ(scroll->documentVisibleRect().y(), 260);

    // Content insets extend the range above the document.
    scroll->setContentInsets_({20, 0, 0, 0});
    scroll->scroll_to({0, -100});
    EXPECT_EQ(scroll->contentView().bounds().y(), -20);
    for (auto& d : detach) d();

    // A 50-point document fits within the 100-point view, so the autohiding scroller goes away.
    doc->setFrameSize_({200, 50});
    EXPECT_FALSE(scroll->vertical_scroller_shown()) << "auto-hidden when the document fits";
}

TEST_F(WindowEvents, AlphaFadesRunOnTheMainLoopClock) {
    auto clock = std::make_shared<runloop::ManualClock>();
    runloop::main_loop().reset_for_testing(clock);
    Panel p({0, 0, 100, 100}, window_style::BORDERLESS | window_style::NONACTIVATING_PANEL);
    bool done = false;
    // The fade runs to alpha 0 over 0.2 seconds on the main loop's manual clock; halfway through,
    // alpha is near 0.5.
    p.animate_alpha(0.0, 0.2, [&] { done = true; });
    runloop::main_loop().advance(runloop::seconds(0.1));
    EXPECT_NEAR(p.alphaValue(), 0.5, 0.1);
    EXPECT_FALSE(done);
    // At 0.25 seconds in total the fade is past its end, so alpha is exactly 0 and the completion
    // has run.
    runloop::main_loop().advance(runloop::seconds(0.15));
    EXPECT_EQ(p.alphaValue(), 0.0);
    EXPECT_TRUE(done);
    // The steady clock is restored so later tests run on real time.
    runloop::main_loop().reset_for_testing(std::make_shared<runloop::SteadyClock>());
}
