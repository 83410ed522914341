/*
 * Checks how an accessibility read of the focused element becomes a paste outcome. classify_target
 * turns an error code, a role and a settable flag into present, absent or unknown, and
 * delivery_outcome combines that class with the grant to give plain, green or cross. The fixture
 * installs a headless desktop as the current one, so read_focused_target, probe and probe_and_log
 * read a scripted app and element instead of a real screen.
 */
#include <gtest/gtest.h>

#include "daemon/paste_target.hpp"
#include "platform/desktop_headless.hpp"
#include "log_capture.hpp"

using namespace murvex;
using namespace murvex::daemon::paste_target;
namespace desktop = platform::desktop;

TEST(PasteTarget, ClassifierRulesApplyInOrder) {
    struct Case {
        int err;
        std::optional<std::string> role;
        std::optional<bool> settable;
        std::string cls;
    };
    // The cases pin the rules: a settable element or an editable role is present even when err is
    // nonzero. An absent result needs err 0, a concrete non-editable role and settable explicitly
    // false. A nonzero err, a missing role, an unknown settable flag or a role outside both sets
    // gives unknown, and role matching is case-sensitive, so axbutton does not match.
    const std::vector<Case> cases = {
        {0, "AXButton", false, "absent"},
        {0, "AXButton", true, "present"},
        {0, "AXTextField", false, "present"},
        {-25212, "AXTextArea", std::nullopt, "present"},
        {0, "AXButton", std::nullopt, "unknown"},
        {-25204, "AXButton", false, "unknown"},
        {-25211, "AXMenuBar", false, "unknown"},
        {0, std::nullopt, false, "unknown"},
        {0, std::nullopt, true, "present"},
        {-25212, std::nullopt, std::nullopt, "unknown"},
        {0, "AXGroup", false, "unknown"},
        {0, "AXWebArea", false, "unknown"},
        {0, "axbutton", false, "unknown"},
        {0, "AXStaticText", false, "absent"},
        {0, "AXImage", false, "absent"},
        {0, "AXWindow", false, "absent"},
    };
    for (const auto& c : cases) {
        // The message prints each optional input or None, so a failing row can be told apart from
        // the others in the loop.
        EXPECT_EQ(classify_target(c.err, c.role, c.settable), c.cls)
            << c.err << " " << c.role.value_or("None") << " " << (c.settable ? (*c.settable ? "T" : "F") : "None");
    }
    // The sizes pin both role sets, so adding or dropping a role fails here even when no case
    // above uses it.
    EXPECT_EQ(EDITABLE_ROLES().size(), 5u);
    EXPECT_EQ(CONCRETE_NONEDITABLE_ROLES().size(), 24u);
}

TEST(PasteTarget, OutcomeMapsGrantAndClass) {
    // Without the grant the class does not matter and every class gives plain. With it only absent
    // gives cross, and any other string, even one the classifier never returns, gives green.
    for (const char* cls : {"present", "absent", "unknown"}) EXPECT_EQ(delivery_outcome(false, cls), "plain");
    EXPECT_EQ(delivery_outcome(true, "present"), "green");
    EXPECT_EQ(delivery_outcome(true, "absent"), "cross");
    EXPECT_EQ(delivery_outcome(true, "unknown"), "green");
    EXPECT_EQ(delivery_outcome(true, "anything"), "green");
}

// Each test gets a fresh headless desktop as the current one, with the app launched and active.
// TearDown clears it so no later test reads this desktop.
class PasteTargetRead : public ::testing::Test {
protected:
    void SetUp() override {
        desk = std::make_shared<desktop::HeadlessDesktop>();
        desktop::set_current(desk);
        app = desk->launch_app("Notes", "com.example.notes");
        desk->activate_app(app);
    }
    void TearDown() override { desktop::set_current(nullptr); }
    std::shared_ptr<desktop::HeadlessDesktop> desk;
    int app = 0;
};

TEST_F(PasteTargetRead, ReadsTheFocusedFieldWithoutItsText) {
    auto window = desktop::make_element("AXWindow");
    auto field = desktop::make_text_field("Привіт світ");
    field->subrole = "AXSearchField";
    field->parent = window;
    desk->focus(app, field);
    // The field's subrole and parent are set before focusing, so the probe shows it follows the
    // parent link and reads the subrole from the element itself.
    const FocusProbe p = read_focused_target();
    // The read leaves a 0.3-second messaging timeout on the desktop, so a hung app cannot stall
    // the probe for long.
    EXPECT_EQ(desk->messaging_timeout(), 0.3);
    EXPECT_EQ(p.err, 0);
    EXPECT_EQ(p.role, "AXTextField");
    EXPECT_EQ(p.settable, true);
    EXPECT_EQ(p.settable_err, 0);
    EXPECT_EQ(p.subrole, "AXSearchField");
    EXPECT_TRUE(p.value_readable);
    EXPECT_EQ(p.value_type, "text");
    EXPECT_EQ(p.value_len, 11);  // characters, not bytes
    EXPECT_EQ(p.numchars, 11);
    EXPECT_EQ(p.parent_role, "AXWindow");
    EXPECT_EQ(p.app_bundle, "com.example.notes");
    EXPECT_EQ(p.app_name, "Notes");
    EXPECT_EQ(probe(true), "green");

    desk->focus(app, desktop::make_button());
    // The same grant with a focused button classifies as absent and gives cross. Without the grant
    // it gives plain.
    EXPECT_EQ(probe(true), "cross");
    EXPECT_EQ(probe(false), "plain");
}

TEST_F(PasteTargetRead, HiddenSilentAndFailedReadsAreUnknown) {
    desk->focus(app, desktop::make_button());

    desk->set_accessibility_answer(desktop::AccessibilityAnswer::NoElement);  // a Chromium-style app
    FocusProbe p = read_focused_target();
    // With no element reported, role and settable stay unset but the app is still read. The class
    // is unknown, which the grant turns into green.
    EXPECT_EQ(p.err, -25212);
    EXPECT_EQ(p.role, std::nullopt);
    EXPECT_EQ(p.settable, std::nullopt);
    EXPECT_EQ(p.app_bundle, "com.example.notes");
    EXPECT_EQ(probe(true), "green");

    desk->set_accessibility_answer(desktop::AccessibilityAnswer::NoAnswer);
    EXPECT_EQ(read_focused_target().err, -25204);
    EXPECT_EQ(probe(true), "green");

    desk->set_accessibility_answer(desktop::AccessibilityAnswer::Normal);
    desk->set_unavailable("AXUIElementIsAttributeSettable");  // the core read fails
    // When the settable read is unavailable, the whole core read fails with -25204 and even the
    // app fields stay unset. Green still follows with the grant and plain without it.
    p = read_focused_target();
    EXPECT_EQ(p.err, -25204);
    EXPECT_EQ(p.role, std::nullopt);
    EXPECT_EQ(p.app_bundle, std::nullopt);
    EXPECT_EQ(probe(true), "green");
    EXPECT_EQ(probe(false), "plain");
}

TEST_F(PasteTargetRead, ProbeAndLogWritesOneLineAndReturnsTheClass) {
    testkit::LogCapture logs;
    desk->set_unavailable("AXUIElementCreateSystemWide");
    // With no system-wide element the probe gives unknown. probe_and_log writes exactly one
    // WARNING line naming every field, with None for each missing value and the app as
    // bundle|name.
    EXPECT_EQ(probe_and_log(true), "unknown");
    EXPECT_EQ(logs.messages("murvex.paste_target", platform::log::Level::WARNING),
              std::vector<std::string>{"PASTE_TARGET_PROBE err=-25204 role=None subrole=None settable=None "
                                       "settable_err=None value_readable=False value_type=None value_len=None "
                                       "numchars=None parent_role=None app=None|None -> class=unknown outcome=green"});
    logs.clear();
    // probe alone returns the outcome without logging anything.
    probe(true);
    EXPECT_TRUE(logs.messages("murvex.paste_target").empty());
}
