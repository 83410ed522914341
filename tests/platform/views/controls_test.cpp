// test-label: ui
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runloop.hpp"
#include "platform/views/alert.hpp"
#include "platform/views/application.hpp"
#include "platform/views/button.hpp"
#include "platform/views/image_view.hpp"
#include "platform/views/notification_center.hpp"
#include "platform/views/popup_button.hpp"
#include "platform/views/spinning_indicator.hpp"
#include "platform/views/segmented_control.hpp"
#include "platform/views/split_view.hpp"
#include "platform/views/status_item.hpp"
#include "platform/views/stepper.hpp"
#include "platform/views/text_field.hpp"
#include "platform/views/ui_script.hpp"
#include "platform/views/window.hpp"

using namespace murvex::platform;
using namespace murvex::platform::views;

namespace {

// Each test starts from reset application and ui_script state with a fresh 400x300 titled window
// made key, so focus, scripted answers and menus from one test cannot reach the next.
class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        application::reset_for_testing();
        ui_script::reset();
        window = std::make_unique<Window>(Rect{0, 0, 400, 300}, window_style::TITLED);
        window->makeKeyAndOrderFront_();
    }
    // Resetting again on the way out drops any scripted menu or alert answer that the test queued
    // but never used.
    void TearDown() override { ui_script::reset(); }

    template <typename T>
    std::shared_ptr<T> add(std::shared_ptr<T> v) {
        window->contentView()->addSubview_(v);
        return v;
    }
    // A click at the middle of `v`, or at `local` in its coordinates.
    void click(View& v, std::optional<Point> local = std::nullopt) {
        const Rect b = v.bounds();
        // A nullptr target converts to window coordinates, which sendEvent_ expects. For the Send
        // button at {10, 10, 80, 28}, the bounds middle (40, 14) becomes window point (50, 24),
        // because the content view sits at the window origin.
        const Point p = v.convertPoint_toView_(local.value_or(Point{b.mid_x(), b.mid_y()}), nullptr);
        window->sendEvent_(Event::mouse(EventType::left_mouse_down, p));
        window->sendEvent_(Event::mouse(EventType::left_mouse_up, p));
    }
    // Code 0 and flags 0 send a plain character key with no modifiers.
    void type(const std::string& chars, int code = 0, unsigned flags = 0) {
        window->sendEvent_(Event::key(chars, code, flags));
    }

    std::unique_ptr<Window> window;
};

}  // namespace

TEST_F(Controls, ButtonsFireOnUpInsideOnlyAndKeepRadioGroupsExclusive) {
    int pushes = 0;
    auto push = add(make_view<Button>(Rect{10, 10, 80, 28}, "Send"));
    push->setAction_([&](Control&) { ++pushes; });
    click(*push);
    EXPECT_EQ(pushes, 1);
    // Down inside, up outside: no action.
    window->sendEvent_(Event::mouse(EventType::left_mouse_down, {20, 20}));
    window->sendEvent_(Event::mouse(EventType::left_mouse_dragged, {200, 200}));
    window->sendEvent_(Event::mouse(EventType::left_mouse_up, {200, 200}));
    EXPECT_EQ(pushes, 1);
    // A disabled button ignores the whole click.
    push->setEnabled_(false);
    click(*push);
    EXPECT_EQ(pushes, 1);

    // Return presses the default button when no one else takes the key.
    push->setEnabled_(true);
    // Giving the button "\r" as its key equivalent makes it the default button; no field has
    // focus, so the Return key falls through to it.
    push->setKeyEquivalent_("\r");
    type("\r", key_code::RETURN);
    EXPECT_EQ(pushes, 2);

    std::vector<int> states;
    // The action casts back to Button and records the state after the toggle.
    auto check = add(Button::checkboxWithTitle_action_("Keep audio", [&](Control& c) {
        states.push_back(static_cast<Button&>(c).state());
    }));
    // Moving the checkbox to y 50 keeps it clear of the Send button, which spans y 10 to 38, so
    // each click hits one control.
    check->setFrameOrigin_({10, 50});
    click(*check);
    click(*check);
    EXPECT_EQ(states, (std::vector<int>{STATE_ON, STATE_OFF})) << "the action reads the new state";

    // The radios share this superview, and exclusivity holds among those siblings.
    auto group = make_view<View>(Rect{0, 100, 400, 100});
    add(group);
    std::vector<std::shared_ptr<Button>> radios;
    for (int i = 0; i < 3; ++i) {
        auto r = Button::radioButtonWithTitle_action_("Option " + std::to_string(i), [](Control&) {});
        // Origins 10, 130 and 250 in the group's coordinates give each radio its own spot to
        // click.
        r->setFrameOrigin_({10.0 + 120 * i, 10});
        group->addSubview_(r);
        radios.push_back(r);
    }
    click(*radios[0]);
    click(*radios[2]);
    EXPECT_EQ(radios[0]->state(), STATE_OFF);
    EXPECT_EQ(radios[2]->state(), STATE_ON);

    int flips = 0;
    auto sw = add(make_view<Switch>(Rect{300, 10, 38, 22}));
    sw->setAction_([&](Control&) { ++flips; });
    click(*sw);
    EXPECT_EQ(sw->state(), STATE_ON);
    // Setting state from code runs no action, so flips stays at 1 even though the state changes.
    sw->setState_(7);
    EXPECT_EQ(sw->state(), STATE_OFF) << "any value other than on is off";
    EXPECT_EQ(flips, 1);
}

TEST_F(Controls, PopUpChoiceByThePersonSendsTheActionAndCodeDoesNot) {
    auto pop = add(make_view<PopUpButton>(Rect{10, 10, 200, 28}));
    std::vector<std::string> chosen;
    pop->setAction_([&](Control& c) { chosen.push_back(static_cast<PopUpButton&>(c).titleOfSelectedItem()); });
    pop->addItemsWithTitles_({"System default", "USB mic"});
    // Represented objects let code find an item by value rather than by title; the empty string
    // marks the system default here.
    pop->itemAtIndex_(0)->setRepresentedObject_(std::string(""));
    pop->itemAtIndex_(1)->setRepresentedObject_(std::string("uid-usb"));
    // The separator takes an index of its own with an empty title, which is why itemTitles lists
    // "" at index 2.
    pop->addSeparator();
    pop->addItemWithTitle_("Unplugged mic");
    // The item is disabled so the script's later choice of it selects nothing.
    pop->lastItem()->setEnabled_(false);

    // The first item added is selected until something else is chosen.
    EXPECT_EQ(pop->indexOfSelectedItem(), 0);
    pop->selectItemAtIndex_(1);
    EXPECT_TRUE(chosen.empty()) << "a choice in code sends no action";
    EXPECT_EQ(pop->indexOfItemWithRepresentedObject_(std::string("uid-usb")), 1);

    MenuItem* positioned = nullptr;
    // When the click opens the menu, the callback receives the request, records which item the
    // menu is positioned over, and answers with item 0 as the person's choice.
    ui_script::answer_menu([&](const ui_script::MenuRequest& r) {
        positioned = r.positioned_item;
        return r.menu.itemAtIndex_(0).get();
    });
    click(*pop);
    EXPECT_EQ(positioned, pop->itemAtIndex_(1).get()) << "the menu opens over the selected item";
    EXPECT_EQ(chosen, (std::vector<std::string>{"System default"}));

    // Each scripted answer is used by one click: the disabled item is chosen first, then the menu
    // is dismissed.
    ui_script::choose_menu_item("Unplugged mic");
    click(*pop);
    ui_script::dismiss_menu();
    click(*pop);
    EXPECT_EQ(chosen.size(), 1u) << "disabled items and dismissal choose nothing";
    EXPECT_EQ(pop->titleOfSelectedItem(), "System default");
    EXPECT_EQ(pop->itemTitles(), (std::vector<std::string>{"System default", "USB mic", "", "Unplugged mic"}));
}

TEST_F(Controls, StepperClampsOrWrapsAndSegmentsSelect) {
    auto st = add(make_view<Stepper>(Rect{10, 10, 19, 28}));
    // The range is 1 to 60 and the value starts at the top of that range.
    st->setMinValue_(1);
    st->setMaxValue_(60);
    st->setIntValue_(60);
    int steps = 0;
    st->setAction_([&](Control&) { ++steps; });
    // In the 19x28 stepper, y 25 lands in the upper (increment) half. The value stays at 60, yet
    // steps still reaches 2, so the action runs even when the value does not change.
    click(*st, Point{9, 25});  // upper half (y up)
    EXPECT_EQ(st->intValue(), 60);
    click(*st, Point{9, 3});
    EXPECT_EQ(st->intValue(), 59);
    EXPECT_EQ(steps, 2);
    // With wrapping on, one step up from the maximum goes to the minimum: 60 becomes 1.
    st->setValueWraps_(true);
    st->setIntValue_(60);
    st->step(true);
    EXPECT_EQ(st->intValue(), 1);
    // A value set from code is clamped rather than wrapped: 500 becomes 60.
    st->setIntValue_(500);
    EXPECT_EQ(st->intValue(), 60);

    auto seg = add(make_view<SegmentedControl>(Rect{100, 10, 60, 24}));
    seg->setSegmentCount_(2);
    seg->setLabel_forSegment_("+", 0);
    seg->setLabel_forSegment_("\u2212", 1);
    // Two 30-point segments cover x 0 to 30 and 30 to 60, so a click at x 45 picks segment 1 and a
    // click at x 5 picks segment 0.
    seg->setWidth_forSegment_(30, 0);
    seg->setWidth_forSegment_(30, 1);
    std::vector<int> picks;
    seg->setAction_([&](Control& c) { picks.push_back(static_cast<SegmentedControl&>(c).selectedSegment()); });
    // A selection made in code sends no action, which is why picks is still empty afterwards.
    seg->setSelectedSegment_(0);
    EXPECT_TRUE(picks.empty());
    click(*seg, Point{45, 12});
    EXPECT_EQ(picks, (std::vector<int>{1}));
    EXPECT_TRUE(seg->isSelectedForSegment_(1));
    // In momentary mode the action still reports the segment that was clicked, but that segment
    // does not stay selected.
    seg->setTrackingMode_(SegmentTracking::momentary);
    click(*seg, Point{5, 12});
    EXPECT_EQ(picks.back(), 0);
    EXPECT_FALSE(seg->isSelectedForSegment_(0)) << "momentary segments do not stay selected";
}

TEST_F(Controls, FieldEditorEndsEditingWhenFocusMoves) {
    auto first = add(TextField::textFieldWithString_("5"));
    // first sits at the top (y 250) and second below it, so Tab moves downward; the label sits
    // beside first.
    first->setFrame_({10, 250, 100, 22});
    auto second = add(TextField::textFieldWithString_(""));
    second->setFrame_({10, 200, 100, 22});
    auto label = add(TextField::labelWithString_("Minutes"));
    label->setFrameOrigin_({150, 250});
    std::vector<std::string> log;
    auto& center = NotificationCenter::default_center();
    // Both observers watch only first, and add_observer returns a callable that detaches the
    // observer; those callables are d1 and d2, called at the end.
    auto d1 = center.add_observer(notice::CONTROL_TEXT_DID_CHANGE, first.get(),
                                  [&](const Notification&) { log.push_back("change:" + first->stringValue()); });
    auto d2 = center.add_observer(notice::CONTROL_TEXT_DID_END_EDITING, first.get(),
                                  [&](const Notification&) { log.push_back("end"); });
    first->setAction_([&](Control& c) { log.push_back("action:" + c.stringValue()); });

    first->setStringValue_("7");
    EXPECT_TRUE(log.empty()) << "changes in code post nothing";

    // The click puts the caret after "7", so the edits run "71", "712", back to "71", then "715".
    // Tab then posts only "end", because sending the action on end editing is still off.
    click(*first);
    ASSERT_EQ(window->firstResponder(), first.get());
    type("1");
    type("2");
    type("\x7f", key_code::DELETE_BACKWARD);
    type("5");
    type("\t", key_code::TAB);
    EXPECT_EQ(window->firstResponder(), second.get()) << "Tab skips the label";
    EXPECT_EQ(log, (std::vector<std::string>{"change:71", "change:712", "change:71", "change:715", "end"}))
        << "a click puts the caret at the end; Tab ends editing without the action";

    log.clear();
    first->setSendsActionOnEndEditing_(true);
    // Shift-Tab from second returns to first with all of its text selected, so typing "9" replaces
    // "715". The click on second then ends the edit and, with the new setting, also sends the
    // action.
    type("\t", key_code::TAB, modifier::SHIFT);  // back to the first field, all selected
    type("9");
    click(*second);  // focus moves by a click
    EXPECT_EQ(log, (std::vector<std::string>{"change:9", "end", "action:9"})) << "typing replaced the selection";

    log.clear();
    click(*first);
    // The click puts the caret after "9", so "3" gives "93". Return ends the edit and sends the
    // action, but focus stays on first.
    type("3");
    type("\r", key_code::RETURN);
    EXPECT_EQ(log, (std::vector<std::string>{"change:93", "end", "action:93"}));
    EXPECT_EQ(window->firstResponder(), first.get()) << "Return keeps focus";
    // Resigning focus after Return posts no second end notice, because that edit already ended.
    window->makeFirstResponder_(nullptr);
    EXPECT_EQ(log.size(), 3u) << "no second end notice for an edit already ended";

    second->setSecure_(true);
    second->setStringValue_("pässword");
    // A secure field shows one bullet per character, not per byte: "pässword" has 8 characters
    // even though ä takes two bytes in UTF-8.
    EXPECT_EQ(second->displayed_text(), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    // Labels refuse focus, which is why Tab went from first straight to second.
    EXPECT_FALSE(label->acceptsFirstResponder());
    d1();
    d2();
}

TEST_F(Controls, MenusRunKeyEquivalentsAndAlertsAnswerByScript) {
    auto menu = std::make_shared<Menu>("Murvex");
    int pastes = 0;
    auto paste = menu->addItemWithTitle_action_keyEquivalent_("Paste last transcript", [&](MenuItem&) { ++pastes; }, "v");
    // The item needs Control plus Command, so Command alone does not trigger it.
    paste->setKeyEquivalentModifierMask_(modifier::CONTROL | modifier::COMMAND);
    application::set_main_menu(menu);
    type("v", 9, modifier::COMMAND);
    EXPECT_EQ(pastes, 0) << "the modifiers must match exactly";
    type("v", 9, modifier::COMMAND | modifier::CONTROL);
    EXPECT_EQ(pastes, 1);
    // A hidden item no longer answers its key equivalent.
    paste->setHidden_(true);
    type("v", 9, modifier::COMMAND | modifier::CONTROL);
    EXPECT_EQ(pastes, 1);

    Alert alert;
    alert.setMessageText_("Database could not be opened");
    alert.addButtonWithTitle_("Quit");
    alert.addButtonWithTitle_("Show in folder");
    EXPECT_EQ(alert.runModal(), ALERT_FIRST_BUTTON_RETURN) << "unanswered: the default button";
    // A scripted press is matched to the button by title and used up by the next runModal.
    ui_script::press_alert_button("Show in folder");
    EXPECT_EQ(alert.runModal(), ALERT_SECOND_BUTTON_RETURN);
    // Index 7 is out of range for this two-button alert.
    ui_script::press_alert_button(7);
    EXPECT_EQ(alert.runModal(), ALERT_FIRST_BUTTON_RETURN) << "a button the alert lacks falls back to the first";

    Alert plain;
    // An alert with no buttons added shows a single "OK".
    EXPECT_EQ(plain.buttons(), (std::vector<std::string>{"OK"}));
    auto clock = std::make_shared<runloop::ManualClock>();
    // With a manual clock, the main loop does work only when the test runs it.
    runloop::main_loop().reset_for_testing(clock);
    int response = 0;
    // The answer is scripted before the sheet begins; pressing button 0 is delivered as 1000 once
    // the loop runs.
    ui_script::press_alert_button(0);
    plain.beginSheetModalForWindow_completionHandler_(window.get(), [&](int r) { response = r; });
    EXPECT_EQ(response, 0) << "a sheet answers later, from the main loop";
    runloop::main_loop().run_until_idle();
    EXPECT_EQ(response, 1000);
    EXPECT_EQ(plain.sheet_parent(), window.get());
}

TEST_F(Controls, StatusItemOpensItsMenuAndCanBeLost) {
    auto& bar = StatusBar::system();
    // The system bar is shared across tests, so it is reset here and again at the end.
    bar.reset_for_testing();
    auto item = bar.statusItemWithLength_(StatusItem::VARIABLE_LENGTH);
    item->setHighlightMode_(true);
    item->button()->setTitle_("M");
    item->button()->setToolTip_("Murvex");
    auto menu = std::make_shared<Menu>("Dropdown");
    int quits = 0;
    menu->addItemWithTitle_action_keyEquivalent_("Quit", [&](MenuItem&) { ++quits; });
    item->setMenu_(menu);
    // The answer is queued before the click; the click opens the item's menu, and the script
    // answers it with Quit.
    ui_script::choose_menu_item("Quit");
    // A click at the button on the screen goes through the bar's window.
    const Rect f = item->button()->frame();
    // The button's frame is in the bar window's coordinates, and adding the bar's content origin
    // turns its middle into a screen point.
    const Rect bar_frame = bar.window().content_rect();
    const Point at{bar_frame.x() + f.mid_x(), bar_frame.y() + f.mid_y()};
    EXPECT_TRUE(windows::send_mouse_at_screen_point(EventType::left_mouse_down, at));
    EXPECT_TRUE(windows::send_mouse_at_screen_point(EventType::left_mouse_up, at));
    EXPECT_EQ(quits, 1);
    // tooltip_at takes coordinates in the bar window, so here the button's middle is used without
    // the bar offset.
    EXPECT_EQ(bar.window().tooltip_at({f.mid_x(), f.mid_y()}), "Murvex");

    // An orphaned item stops showing but keeps its button; a torn-down item loses its button and
    // leaves the bar's list.
    item->lose_for_testing(StatusItemLoss::orphaned);
    EXPECT_FALSE(item->isVisible());
    EXPECT_NE(item->button(), nullptr);
    item->lose_for_testing(StatusItemLoss::torn_down);
    EXPECT_EQ(item->button(), nullptr);
    EXPECT_TRUE(bar.items().empty());

    // While the bar refuses new items, statusItemWithLength_ still returns an item, but that item
    // is not visible.
    bar.set_refuses_new_items_for_testing(true);
    EXPECT_FALSE(bar.statusItemWithLength_(StatusItem::VARIABLE_LENGTH)->isVisible());
    bar.reset_for_testing();
}

TEST_F(Controls, SpinnerAnimatesOnTheLoopAndSplitViewKeepsItsSidebar) {
    auto clock = std::make_shared<runloop::ManualClock>();
    runloop::main_loop().reset_for_testing(clock);
    auto spin = add(make_view<SpinningIndicator>(Rect{10, 10, 16, 16}));
    spin->startAnimation_();
    // Starting the animation draws frame 1 at once, and each interval adds another: three
    // intervals give phase 4. The extra millisecond keeps the third tick from landing exactly on
    // the boundary.
    runloop::main_loop().advance(runloop::seconds(SpinningIndicator::FRAME_INTERVAL * 3 + 0.001));
    EXPECT_EQ(spin->phase(), 4) << "one frame at the start, then one per interval";
    spin->stopAnimation_();
    // Once the animation has stopped, a full second on the clock leaves the phase unchanged.
    runloop::main_loop().advance(runloop::seconds(1));
    EXPECT_EQ(spin->phase(), 4);
    EXPECT_FALSE(spin->isAnimating());

    // 180 is the sidebar width, and the sidebar keeps it across resizes.
    auto split = add(make_view<SplitView>(Rect{0, 0, 400, 300}, 180));
    auto side = make_view<View>();
    auto pane = make_view<View>();
    split->setSidebarView_(side);
    split->setContentPaneView_(pane);
    window->setContentSize_({700, 500});
    // At width 700 the sidebar keeps x 0 to 180, a one-point divider follows, and the pane takes
    // the rest: it starts at 181 with width 700 - 181 = 519.
    split->setFrameSize_({700, 500});
    EXPECT_EQ(side->frame(), (Rect{0, 0, 180, 500}));
    EXPECT_EQ(pane->frame(), (Rect{181, 0, 519, 500}));

    window->setContentMinSize_({600, 400});
    // A request below the 600x400 minimum is raised to the minimum, and the content view follows.
    window->setContentSize_({300, 200});
    EXPECT_EQ(window->content_rect().size, (Size{600, 400})) << "the minimum size holds";
    EXPECT_EQ(window->contentView()->frame().size, (Size{600, 400}));
    // The toolbar adds TOOLBAR_CHROME_HEIGHT to the frame above the content. A full-size content
    // view extends under that chrome, while contentLayoutRect stays the 600x400 area below it.
    window->setHasToolbar_(true);
    window->setStyleMask_(window_style::TITLED | window_style::FULL_SIZE_CONTENT_VIEW);
    EXPECT_EQ(window->frame().height(), 400 + Window::TOOLBAR_CHROME_HEIGHT) << "the chrome sits above the content";
    EXPECT_EQ(window->contentView()->frame().height(), 400 + Window::TOOLBAR_CHROME_HEIGHT)
        << "a full-size content view reaches under it";
    EXPECT_EQ(window->contentLayoutRect(), (Rect{0, 0, 600, 400}));
    // contentRectForFrameRect_ undoes the frame calculation, so it gives back the content rect.
    EXPECT_EQ(window->contentRectForFrameRect_(window->frame()), window->content_rect());
}
