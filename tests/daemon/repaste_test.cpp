/*
 * Tests the repaste hot key end to end on a headless desktop, with a focused text field in a
 * launched app. configure receives two callbacks: one supplies the chord to arm, the other the
 * newest transcript, and the second throws while the history is marked broken. press_chord sets
 * the live modifier flags, fires the hot key, then drains the main loop where the handler runs.
 * The cases cover idempotent arming, the gate that checks live Control+Command whatever chord is
 * armed, key-up release before pasting, lookup and arming failures, exit cleanup, and reading the
 * chord from the settings file.
 */
#include <gtest/gtest.h>

#include "daemon/paste.hpp"
#include "daemon/repaste.hpp"
#include "data/config.hpp"
#include "support/temp_library.hpp"
#include "platform/desktop_headless.hpp"
#include "platform/runloop.hpp"
#include "log_capture.hpp"

using namespace murvex;
namespace desktop = platform::desktop;
namespace repaste = daemon::repaste;

namespace {

// Control plus Command, the combination the live-state gate requires; the fire log shows it as
// flags=0x140000.
constexpr std::uint64_t CHORD_HELD = desktop::FLAG_CONTROL | desktop::FLAG_COMMAND;

class Repaste : public ::testing::Test {
protected:
    void SetUp() override {
        platform::runloop::main_loop().reset_for_testing(nullptr);
        desk = std::make_shared<desktop::HeadlessDesktop>();
        desktop::set_current(desk);
        app = desk->launch_app("Mail", "com.example.mail");
        desk->activate_app(app);
        field = desktop::make_text_field();
        desk->focus(app, field);
        // Paste delays become no-ops so that the tests never wait.
        daemon::paste::set_sleep_for_testing([](double) {});
        repaste::reset_for_testing();
        // The first callback supplies the chord to arm and the second the newest transcript. The
        // second throws while db_broken is set, which simulates a failing history lookup.
        repaste::configure({[this] { return chord; }, [this] {
                                if (db_broken) throw std::runtime_error("database is locked");
                                return last_text;
                            }});
    }
    void TearDown() override {
        repaste::unregister();
        repaste::reset_for_testing();
        daemon::paste::set_sleep_for_testing(nullptr);
        desktop::set_current(nullptr);
        platform::runloop::main_loop().reset_for_testing(nullptr);
    }
    // The system sees the chord; its handler runs on the main loop.
    void press_chord(std::uint64_t held_flags) {
        desk->set_modifier_flags(held_flags);
        // The handler runs on the main loop, so draining the loop is what makes the fire complete
        // before the test inspects its results.
        ASSERT_TRUE(desk->press_hot_key(chord.first, chord.second));
        platform::runloop::main_loop().run_until_idle();
    }
    std::vector<std::uint16_t> key_ups() {
        // Keeps only key-up events posted with no modifier flags, which is how the handler
        // releases the held keys.
        std::vector<std::uint16_t> out;
        for (auto& k : desk->posted_keys())
            if (!k.event.down && k.event.flags == 0) out.push_back(k.event.keycode);
        return out;
    }

    std::shared_ptr<desktop::HeadlessDesktop> desk;
    int app = 0;
    desktop::ElementRef field;
    // Arms as keycode=9 modifiers=0x1100, according to the armed log line.
    repaste::Chord chord = repaste::REPASTE_CHORD_DEFAULT;
    std::optional<std::string> last_text = "the newest transcript";
    bool db_broken = false;
};

}  // namespace

TEST_F(Repaste, HeldChordReleasesTheKeysThenPastesTheNewestTranscript) {
    testkit::LogCapture logs;
    repaste::register_();
    // The second call is a no-op: one armed line and one registered hot key.
    repaste::register_();  // armed already: nothing
    EXPECT_EQ(logs.messages("murvex.repaste"), std::vector<std::string>{"repaste armed: keycode=9 modifiers=0x1100"});
    EXPECT_EQ(desk->registered_hot_keys(), 1u);

    press_chord(CHORD_HELD);
    // Chord key 9 is released first, then four further key codes, all before the text is pasted.
    EXPECT_EQ(key_ups(), (std::vector<std::uint16_t>{9, 55, 54, 59, 62}));
    EXPECT_EQ(desk->text_of(field), "the newest transcript");
    const auto lines = logs.messages("murvex.repaste");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(lines[1].starts_with("repaste fire #1 kind=5 lag=")) << lines[1];
    // The first fire has no earlier fire to measure against, so its gap is zero.
    EXPECT_NE(lines[1].find("gap=0.000 flags=0x140000 v=0"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("paste: 21 chars"));  // the paste logs under the chord's logger
    EXPECT_TRUE(lines.back().starts_with("repaste fire #1 done in "));

    // The release edge is logged and refused.
    desk->clear_posted_keys();
    // The release event logs as kind=6, unlike the press's kind=5, and is refused without posting
    // anything; the refusal takes the next sequence number, #2.
    desk->release_hot_key(9, 0x1100);
    platform::runloop::main_loop().run_until_idle();
    EXPECT_TRUE(desk->posted_keys().empty());
    EXPECT_EQ(logs.count("repaste refused #2 kind=6 flags=0x140000"), 1u);
}

TEST_F(Repaste, GateRefusesEdgesTheLiveStateDoesNotBack) {
    testkit::LogCapture logs;
    repaste::register_();
    // The gate reads the live modifier state, not the event. With Control up the edge is refused
    // and logged with the flags it read.
    press_chord(desktop::FLAG_COMMAND);  // a spurious edge: Control is up
    EXPECT_TRUE(desk->posted_keys().empty());
    EXPECT_EQ(logs.count("repaste refused #1 kind=5 flags=0x100000"), 1u);

    // When the live flags can't be read they log as -1 and the fire is refused.
    desk->set_unavailable("CGEventSourceFlagsState");
    press_chord(CHORD_HELD);
    EXPECT_EQ(logs.count("repaste refused #2 kind=5 flags=0x-1"), 1u);
    EXPECT_TRUE(desk->posted_keys().empty());
    desk->set_unavailable("CGEventSourceFlagsState", false);

    press_chord(CHORD_HELD | desktop::FLAG_SHIFT);  // further modifiers do not matter
    EXPECT_EQ(desk->text_of(field), "the newest transcript");
}

TEST_F(Repaste, NothingToPasteAndBrokenHistory) {
    testkit::LogCapture logs;
    repaste::register_();
    last_text = "";
    press_chord(CHORD_HELD);
    EXPECT_EQ(key_ups().size(), 5u);  // the key-ups come before the lookup
    EXPECT_EQ(logs.count("repaste: last_text() empty, nothing to paste"), 1u);
    EXPECT_EQ(desk->text_of(field), "");

    db_broken = true;
    press_chord(CHORD_HELD);
    // The thrown lookup error is caught and logged, and the fire still writes its done line.
    EXPECT_EQ(logs.count("repaste: fire handler crashed"), 1u);
    EXPECT_EQ(logs.count("repaste fire #2 done in "), 1u);

    // The menu item's path: the shell's logger, no key-ups.
    db_broken = false;
    last_text = std::nullopt;
    desk->clear_posted_keys();
    // The menu path passes its own logger and posts no key-ups, and it treats a missing transcript
    // the same as an empty one.
    repaste::repaste_last(platform::log::get_logger("murvex.app_shell"));
    EXPECT_TRUE(desk->posted_keys().empty());
    EXPECT_EQ(logs.messages("murvex.app_shell"),
              std::vector<std::string>{"repaste: last_text() empty, nothing to paste"});
}

TEST_F(Repaste, ArmingFailuresLeaveTheApplicationRunning) {
    testkit::LogCapture logs;
    // A failed handler install leaves nothing armed and logs the status code without ending the
    // application.
    desk->fail_next_hot_key_install(-50);
    repaste::register_();
    EXPECT_FALSE(repaste::registered());
    EXPECT_EQ(logs.count("repaste: InstallEventHandler failed: -50"), 1u);

    desk->fail_next_hot_key_register(-9878);
    // When registration fails after the handler was installed, the handler is removed again.
    repaste::register_();
    EXPECT_FALSE(repaste::registered());
    EXPECT_EQ(logs.count("repaste: RegisterEventHotKey failed: -9878"), 1u);
    EXPECT_EQ(desk->installed_hot_key_handlers(), 0u);  // the handler was removed again

    repaste::register_();
    EXPECT_TRUE(repaste::registered());
    // Calling unregister twice is harmless and leaves neither a hot key nor a handler behind.
    repaste::unregister();
    repaste::unregister();
    EXPECT_FALSE(repaste::registered());
    EXPECT_EQ(desk->registered_hot_keys(), 0u);
    EXPECT_EQ(desk->installed_hot_key_handlers(), 0u);
}

TEST_F(Repaste, WithoutEventInspectionEveryFireIsRefused) {
    testkit::LogCapture logs;
    // Without event-kind inspection the hot key still arms, but every fire reads kind=-1 and is
    // refused.
    desk->set_unavailable("GetEventKind");
    repaste::register_();
    EXPECT_EQ(logs.count("repaste: Carbon event-inspection symbols unavailable"), 1u);
    EXPECT_TRUE(repaste::registered());
    press_chord(CHORD_HELD);
    EXPECT_EQ(logs.count("repaste refused #1 kind=-1 flags=0x140000"), 1u);
    EXPECT_TRUE(desk->posted_keys().empty());
}

TEST_F(Repaste, AnotherChordArmsButTheGateStaysControlCommand) {
    testkit::LogCapture logs;
    // The armed chord may differ, but the gate and the released keys stay fixed. Command alone is
    // refused, Control+Command fires, and the released keys still begin with 9 rather than 7.
    chord = {7, 0x0100};  // Command+X only
    repaste::register_();
    EXPECT_EQ(logs.count("repaste armed: keycode=7 modifiers=0x100"), 1u);
    press_chord(desktop::FLAG_COMMAND);
    EXPECT_EQ(logs.count("repaste refused #1"), 1u);
    press_chord(CHORD_HELD);
    EXPECT_EQ(key_ups(), (std::vector<std::uint16_t>{9, 55, 54, 59, 62}));
}

TEST_F(Repaste, UnregisterRunsAtExit) {
    repaste::register_();
    // register_ leaves an exit handler on the main loop that unregisters.
    platform::runloop::main_loop().run_exit_handlers();
    EXPECT_FALSE(repaste::registered());
    EXPECT_EQ(desk->registered_hot_keys(), 0u);
}

TEST_F(Repaste, ChordComesFromTheSettingsFileWhenNotWired) {
    testkit::TempLibrary library;
    std::filesystem::create_directories(data::config::CONFIG_DIR());
    // A null chord callback makes register_ read repaste_chord from the settings file.
    repaste::configure({nullptr, [] { return std::optional<std::string>("x"); }});
    struct Case {
        nlohmann::ordered_json value;
        std::string armed;
    };
    // Valid objects arm their own chord. A negative or boolean keycode, or a value that isn't an
    // object, falls back to the default keycode=9 modifiers=0x1100.
    const std::vector<Case> cases = {
        {{{"keycode", 7}, {"modifiers", {"command"}}}, "repaste armed: keycode=7 modifiers=0x100"},
        {{{"keycode", 9}, {"modifiers", {"control", "shift"}}}, "repaste armed: keycode=9 modifiers=0x1100"},
        {{{"keycode", -1}, {"modifiers", {"control"}}}, "repaste armed: keycode=9 modifiers=0x1100"},
        {{{"keycode", true}, {"modifiers", {"control"}}}, "repaste armed: keycode=9 modifiers=0x1100"},
        {"not an object", "repaste armed: keycode=9 modifiers=0x1100"},
    };
    for (const auto& c : cases) {
        data::config::update_config({{"repaste_chord", c.value}});
        testkit::LogCapture logs;
        repaste::register_();  // re-arming reads the setting again
        EXPECT_EQ(logs.count(c.armed), 1u) << c.value.dump();
        // Unregistering lets the next case arm afresh; otherwise register_ would be a no-op and
        // log nothing.
        repaste::unregister();
    }
}
