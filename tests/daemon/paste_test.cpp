/*
 * Runs paste_text against a headless desktop whose two waits are recorded, not slept. The paste
 * puts the text on the pasteboard and posts a Command-V key down and up. It waits 150 ms, hands
 * the probe outcome to on_pasted, waits 500 ms, then puts back the earlier pasteboard contents
 * unless another write happened meanwhile. The return value follows the accessibility grant, and
 * the key events and the restore happen on every outcome.
 */
#include <gtest/gtest.h>

#include <functional>

#include "daemon/paste.hpp"
#include "platform/desktop_headless.hpp"
#include "log_capture.hpp"

using namespace murvex;
namespace desktop = platform::desktop;
using daemon::paste::paste_text;

namespace {

// The paste against a headless desktop, with its two waits scripted: each
// wait is recorded and may run what "happens meanwhile".
class PasteTimeline : public ::testing::Test {
protected:
    // Every test starts with an empty text field holding Dear, focused in an active app, so landed
    // text reads as Dear plus the paste.
    void SetUp() override {
        desk = std::make_shared<desktop::HeadlessDesktop>();
        desktop::set_current(desk);
        app = desk->launch_app("Notes", "com.example.notes");
        desk->activate_app(app);
        field = desktop::make_text_field("Dear ");
        desk->focus(app, field);
        daemon::paste::set_sleep_for_testing([this](double s) {
            // Waits are logged in whole milliseconds, so a 0.5-second wait appears as sleep 500.
            timeline.push_back("sleep " + std::to_string(static_cast<int>(s * 1000)));
            // The meanwhile map is keyed by the exact seconds requested, so a 0.5 entry runs only
            // during the 500 ms wait.
            if (auto it = meanwhile.find(s); it != meanwhile.end()) it->second();
        });
    }
    // The sleep hook is removed before the desktop is cleared, so no later paste calls this
    // fixture's lambda.
    void TearDown() override {
        daemon::paste::set_sleep_for_testing(nullptr);
        desktop::set_current(nullptr);
    }
    desktop::Pasteboard& pb() { return desk->general_pasteboard(); }

    std::shared_ptr<desktop::HeadlessDesktop> desk;
    int app = 0;
    desktop::ElementRef field;
    std::vector<std::string> timeline;
    std::map<double, std::function<void()>> meanwhile;
    // The paste logs through this logger, and LogCapture later reads its lines under the same
    // name.
    platform::log::Logger log = platform::log::get_logger("murvex.transcribe");
};

}  // namespace

TEST_F(PasteTimeline, TextLandsAndEveryTypeComesBack) {
    testkit::LogCapture logs;
    pb().clear_contents();
    pb().set_string("saved text");
    pb().set_data(desktop::TYPE_RTF, "{\\rtf1 saved}");
    pb().set_data(desktop::TYPE_PNG, std::string("\x89PNG\0\1", 6));
    // String, RTF and binary PNG data are all on the pasteboard, so equality after the paste shows
    // that every type came back byte for byte.
    const auto before = pb().items();

    const bool granted = paste_text("Привіт, світ", log, [&](const std::string& outcome) {
        timeline.push_back("on_pasted " + outcome);
        EXPECT_EQ(desk->text_of(field), "Dear Привіт, світ");  // landed by the time we are told
    });

    EXPECT_TRUE(granted);
    // The callback runs between the two waits: after the 150 ms settle and before the 500 ms wait
    // that comes before the restore.
    EXPECT_EQ(timeline, (std::vector<std::string>{"sleep 150", "on_pasted green", "sleep 500"}));
    EXPECT_EQ(desk->text_of(field), "Dear Привіт, світ");
    EXPECT_EQ(pb().items(), before);
    const auto keys = desk->posted_keys();
    // Exactly one key press: a down then an up, both V with the Command flag.
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_TRUE(keys[0].event.down);
    EXPECT_FALSE(keys[1].event.down);
    for (auto& k : keys) {
        EXPECT_EQ(k.event.keycode, desktop::VK_V);
        EXPECT_EQ(k.event.flags, desktop::FLAG_COMMAND);
    }
    const auto lines = logs.messages("murvex.transcribe");
    ASSERT_EQ(lines.size(), 3u);
    // 12 counts characters: Привіт, space, comma and світ make 6 + 1 + 1 + 4, far fewer than the
    // UTF-8 bytes.
    EXPECT_TRUE(lines[0].starts_with("paste: 12 chars thread="));
    EXPECT_TRUE(lines[1].starts_with("paste: probe="));
    EXPECT_TRUE(lines[2].starts_with("paste: done in "));
    // No log line carries the dictated text.
    for (auto& l : lines) EXPECT_EQ(l.find("Привіт"), std::string::npos);
}

TEST_F(PasteTimeline, OutcomeFollowsTheFocusedElementAndTheGrant) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string outcome;
        bool granted;
        bool lands;
    };
    const std::vector<Case> cases = {
        {"text field", [] {}, "green", true, true},
        {"button", [&] { desk->focus(app, desktop::make_button()); }, "cross", true, false},
        {"hidden element", [&] { desk->set_accessibility_answer(desktop::AccessibilityAnswer::NoElement); }, "green",
         true, true},
        {"no grant", [&] { desk->set_accessibility(false); }, "plain", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case focuses a new empty field and stores it in field, so the landing check reads
        // this case's element.
        desk->focus(app, field = desktop::make_text_field());
        desk->set_accessibility(true);
        desk->set_accessibility_answer(desktop::AccessibilityAnswer::Normal);
        desk->clear_posted_keys();
        // The case's change comes after the resets, so it replaces the default grant, answer or
        // focus for this paste only.
        c.arrange();
        pb().clear_contents();
        pb().set_string("before");
        std::string seen;
        // The return value is the grant: only the no-grant case returns false.
        EXPECT_EQ(paste_text("hello", log, [&](const std::string& o) { seen = o; }), c.granted);
        EXPECT_EQ(seen, c.outcome);
        EXPECT_EQ(desk->posted_keys().size(), 2u);  // posted on every outcome
        EXPECT_EQ(desk->text_of(field), c.lands ? "hello" : "");
        EXPECT_EQ(pb().string_for_type(), "before");  // restored on every outcome
    }
}

TEST_F(PasteTimeline, RestoreLeavesAnotherProgramsWriteAlone) {
    pb().clear_contents();
    pb().set_string("before");
    // The write happens inside the 500 ms wait, after the text landed and before the restore
    // check.
    meanwhile[0.5] = [&] {  // the user copies something while we wait
        pb().clear_contents();
        pb().set_string("copied meanwhile");
    };
    testkit::LogCapture logs;
    paste_text("dictated", log);
    EXPECT_EQ(desk->text_of(field), "Dear dictated");
    EXPECT_EQ(pb().items(), (desktop::PasteboardItems{{std::string(desktop::TYPE_STRING), "copied meanwhile"}}));
    EXPECT_TRUE(logs.contains("paste: clipboard changed meanwhile; not restoring"));
}

TEST_F(PasteTimeline, EmptyPasteboardKeepsTheTextAndEmptyStringComesBack) {
    pb().clear_contents();
    // With nothing saved there is nothing to put back, so the dictated text stays on the
    // pasteboard.
    paste_text("dictated", log);
    EXPECT_EQ(pb().string_for_type(), "dictated");

    pb().clear_contents();
    pb().set_string("");
    // An empty string counts as saved content and is restored as an empty string, unlike an empty
    // pasteboard.
    paste_text("dictated", log);
    EXPECT_EQ(pb().string_for_type(), "");
}

TEST_F(PasteTimeline, RaisingCallbackIsLoggedAndTheRestoreStillRuns) {
    testkit::LogCapture logs;
    pb().clear_contents();
    pb().set_string("before");
    desk->set_accessibility(false);
    // The exception stays inside paste_text, which still returns false because the grant is off.
    EXPECT_FALSE(paste_text("x", log, [](const std::string&) { throw std::runtime_error("overlay gone"); }));
    EXPECT_EQ(logs.count("paste on_pasted callback failed"), 1u);
    EXPECT_EQ(pb().string_for_type(), "before");
    // The 500 ms wait and the restore still run after the failed callback.
    EXPECT_EQ(timeline.back(), "sleep 500");
}
