// test-tsan: yes
#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop_headless.hpp"
#include "platform/hid.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

#include <fstream>
#include <linux/input-event-codes.h>

using namespace murvex::platform;
using namespace std::chrono_literals;

TEST(HeadlessPasteboard, ChangeCountMovesOnEveryClearFromAnyThread) {
    desktop::HeadlessDesktop desk;
    auto& pb = desk.general_pasteboard();
    EXPECT_EQ(pb.change_count(), 0);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                pb.clear_contents();
                pb.set_string("x");
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(pb.change_count(), 400);
    pb.set_data(desktop::TYPE_RTF, "{\\rtf1}");
    pb.set_string("y");  // replaces, keeps its place
    EXPECT_EQ(pb.types(), (std::vector<std::string>{std::string(desktop::TYPE_STRING), std::string(desktop::TYPE_RTF)}));
    EXPECT_EQ(pb.string_for_type(), "y");
}

TEST(HeadlessDesktop, FocusedAppPastesOnlyAPlainCommandVWithTheGrant) {
    desktop::HeadlessDesktop desk;
    const int app = desk.launch_app("Notes", "com.example.notes");
    desk.activate_app(app);
    auto field = desktop::make_text_field();
    desk.focus(app, field);
    desk.general_pasteboard().set_string("hi");

    desk.post_key_event({desktop::VK_V, true, desktop::FLAG_COMMAND | desktop::FLAG_CONTROL});
    desk.post_key_event({desktop::VK_V, false, desktop::FLAG_COMMAND});
    desk.post_key_event({desktop::VK_V, true, 0});
    EXPECT_EQ(desk.text_of(field), "");
    desk.post_key_event({desktop::VK_V, true, desktop::FLAG_COMMAND});
    EXPECT_EQ(desk.text_of(field), "hi");

    desk.set_accessibility(false);
    desk.post_key_event({desktop::VK_V, true, desktop::FLAG_COMMAND});
    EXPECT_EQ(desk.text_of(field), "hi");
    EXPECT_FALSE(desk.posted_keys().back().delivered);

    desk.set_accessibility(true);
    desk.focus(app, desktop::make_button());
    desk.post_key_event({desktop::VK_V, true, desktop::FLAG_COMMAND});
    EXPECT_EQ(desk.text_of(field), "hi");
}

TEST(HeadlessDesktop, LiveModifierStateFollowsHidEdges) {
    desktop::HeadlessDesktop desk;
    desk.hid_modifier_changed(7, 0xE1, true);  // left shift
    desk.hid_modifier_changed(7, 0xE5, true);  // right shift
    EXPECT_EQ(desk.modifier_flags(), desktop::FLAG_DEVICE_LEFT_SHIFT | desktop::FLAG_DEVICE_RIGHT_SHIFT | desktop::FLAG_SHIFT);
    desk.hid_modifier_changed(7, 0xE1, false);
    EXPECT_EQ(desk.modifier_flags(), desktop::FLAG_DEVICE_RIGHT_SHIFT | desktop::FLAG_SHIFT);
    desk.hid_modifier_changed(7, 0xE5, false);
    desk.hid_modifier_changed(0xFF, 3, true);
    EXPECT_EQ(desk.modifier_flags(), desktop::FLAG_SECONDARY_FN);
    desk.hid_modifier_changed(7, 0x04, true);  // 'a' is no modifier
    EXPECT_EQ(desk.modifier_flags(), desktop::FLAG_SECONDARY_FN);
}

TEST(HeadlessDesktop, PermissionAnswersComeOnAnotherThread) {
    auto desk = std::make_shared<desktop::HeadlessDesktop>();
    desk->set_microphone_status(desktop::MIC_NOT_DETERMINED);
    std::atomic<bool> answered{false};
    std::thread::id on;
    std::mutex mu;
    desk->request_microphone([&](bool granted) {
        std::lock_guard lock(mu);
        on = std::this_thread::get_id();
        answered = granted;
    });
    ASSERT_TRUE(murvex::testkit::wait_until([&] { return answered.load(); }));
    std::lock_guard lock(mu);
    EXPECT_NE(on, std::this_thread::get_id());
    EXPECT_EQ(desk->microphone_status(), desktop::MIC_GRANTED);
}

TEST(HidUsage, ModifierKeyCodesMapToTheirUsages) {
    const std::vector<std::pair<unsigned, hid::Usage>> table = {
        {KEY_LEFTCTRL, {7, 0xE0}},  {KEY_LEFTSHIFT, {7, 0xE1}},  {KEY_LEFTALT, {7, 0xE2}},
        {KEY_LEFTMETA, {7, 0xE3}},  {KEY_RIGHTCTRL, {7, 0xE4}},  {KEY_RIGHTSHIFT, {7, 0xE5}},
        {KEY_RIGHTALT, {7, 0xE6}},  {KEY_RIGHTMETA, {7, 0xE7}},  {KEY_FN, {0xFF, 3}},
    };
    for (auto& [code, usage] : table) EXPECT_EQ(hid::usage_for_evdev_code(code), usage) << code;
    EXPECT_EQ(hid::usage_for_evdev_code(KEY_A), std::nullopt);
    EXPECT_EQ(hid::usage_for_evdev_code(KEY_CAPSLOCK), std::nullopt);
}

TEST(HidEvdev, NoKeyboardToReadFailsTheOpenAndAStopBeforeRunEndsIt) {
    murvex::testkit::TempDir dir;
    std::ofstream(dir.path() / "event0") << "not a device";
    auto source = hid::make_evdev_source(dir.path());
    EXPECT_EQ(source->open(), hid::OPEN_NO_DEVICE);

    auto empty = hid::make_evdev_source(dir.path() / "missing");
    EXPECT_EQ(empty->open(), hid::OPEN_NO_DEVICE);
    empty->stop();
    int woken = 0;
    empty->run([](const hid::HidValue&) {}, [&] { ++woken; });  // returns at once
    EXPECT_EQ(woken, 0);
}
