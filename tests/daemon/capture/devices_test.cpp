// Device list, snapshot and resolution over a scripted hardware layer.
#include <gtest/gtest.h>

#include <variant>

#include "daemon/capture/devices.hpp"
#include "platform/audio_devices.hpp"

using namespace murvex::daemon::capture;
namespace hal = murvex::platform::audio_devices;
using devices::InputDevice;
using devices::PortAudioDevice;

namespace {

// Each test gets a shared FakeAudioHal with three devices and "builtin" as the default. Any
// binding the code under test builds comes from the installed factory, so it reads this same fake.
// Later calls to fake->set_* therefore show up in those bindings.
class DevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The third device has an empty name. The list reports that as no name (nullopt), not as
        // an empty string.
        fake->set_devices({{"usb-mic", "USB Mic"}, {"builtin", "Built-in"}, {"nameless", ""}});
        fake->set_default("builtin");
        // The factory lambda captures its own copy of the shared pointer, so every call hands back
        // the same fake object.
        hal::set_hal_factory([f = fake] { return f; });
    }
    void TearDown() override {
        // Both hooks are cleared so later tests do not read this fixture's fake or its scripted
        // PortAudio list.
        hal::set_hal_factory(nullptr);
        devices::set_query_devices_for_testing(nullptr);
    }
    // Counts PortAudio reads, answering `entries`.
    void portaudio(std::vector<PortAudioDevice> entries) {
        // The lambda copies `entries`, and counts reads through `this`. Tests use that counter to
        // check whether resolution queried PortAudio at all.
        devices::set_query_devices_for_testing([this, entries] {
            ++portaudio_reads;
            return entries;
        });
    }

    std::shared_ptr<hal::FakeAudioHal> fake = std::make_shared<hal::FakeAudioHal>();
    int portaudio_reads = 0;
};

}  // namespace

TEST_F(DevicesTest, ListAndSnapshotFollowTheHardware) {
    EXPECT_EQ(devices::list_input_devices(),
              (std::vector<InputDevice>{{"usb-mic", "USB Mic"}, {"builtin", "Built-in"}, {"nameless", std::nullopt}}));
    EXPECT_EQ(devices::default_input_uid(), "builtin");
    EXPECT_EQ(devices::device_state(),
              (devices::DeviceState{std::vector<std::string>{"usb-mic", "builtin", "nameless"}, "builtin"}));

    // With no default set, the fake reports id 0, and both calls below read that as no default.
    fake->set_default(std::nullopt);  // no default input: id 0
    EXPECT_EQ(devices::default_input_uid(), std::nullopt);
    EXPECT_EQ(devices::device_state().default_uid, std::nullopt);
    // A failing default read also gives nullopt; nothing throws.
    fake->set_default_read_fails(true);
    EXPECT_EQ(devices::default_input_uid(), std::nullopt);

    fake->set_devices({});  // an empty device set is readable and empty
    EXPECT_TRUE(devices::list_input_devices().empty());
    EXPECT_EQ(devices::device_state().available_uids, std::vector<std::string>{});
}

// When the device list cannot be read, the snapshot field is nullopt and its JSON is null.
// list_input_devices still returns an empty vector, so the two calls differ on failure.
TEST_F(DevicesTest, UnreadableListIsNoneNeverEmpty) {
    fake->set_list_fails(true);
    const auto state = devices::device_state();
    EXPECT_EQ(state.available_uids, std::nullopt);
    EXPECT_TRUE(devices::to_json(state)["available_uids"].is_null());
    EXPECT_TRUE(devices::list_input_devices().empty());
}

TEST_F(DevicesTest, BindingReadsAreLive) {
    // The binding queries the fake on every call rather than keeping a copy from when it was made.
    const auto binding = devices::_resolve_device_binding();
    const auto ids = binding->list_device_ids();
    ASSERT_TRUE(ids);
    ASSERT_EQ(ids->size(), 3u);
    EXPECT_EQ(binding->device_uid((*ids)[0]), "usb-mic");
    EXPECT_EQ(binding->device_input_channels((*ids)[0]), 1);
    // Unplugged after the list was read: nothing more about it.
    fake->set_devices({{"builtin", "Built-in"}});
    EXPECT_EQ(binding->device_uid((*ids)[0]), std::nullopt);
    EXPECT_EQ(binding->device_name((*ids)[0]), std::nullopt);
    // A device that has vanished reports zero input channels rather than nullopt.
    EXPECT_EQ(binding->device_input_channels((*ids)[0]), 0);
    // object_id_for maps a uid to its object id, so expected ids can be computed here.
    EXPECT_EQ(binding->default_input_id(), hal::object_id_for("builtin"));
    EXPECT_EQ(binding->device_uid(987654), std::nullopt);  // never a device
    // A snapshot through a kept binding reads that binding.
    EXPECT_EQ(devices::device_state(binding.get()).available_uids, std::vector<std::string>{"builtin"});
}

// A uid resolves through its device name. The name must match exactly, including letter case, and
// must belong to one single PortAudio entry with input channels. In the second case, only the
// two-channel entry counts, so the answer is 1. When the uid is not connected or has no name,
// `reads` is 0: resolution stops before querying PortAudio.
TEST_F(DevicesTest, UidToPortAudioIndex) {
    struct Case {
        const char* what;
        std::string uid;
        std::vector<PortAudioDevice> entries;
        std::optional<int> index;
        int reads;
    };
    const Case cases[] = {
        {"one match", "usb-mic", {{"Built-in", 2}, {"USB Mic", 1}}, 1, 1},
        {"output of the same name ignored", "usb-mic", {{"USB Mic", 0}, {"USB Mic", 2}}, 1, 1},
        {"two inputs share the name", "usb-mic", {{"USB Mic", 1}, {"USB Mic", 2}}, std::nullopt, 1},
        {"letter case differs", "usb-mic", {{"usb mic", 1}}, std::nullopt, 1},
        {"no such name", "usb-mic", {{"Other", 1}}, std::nullopt, 1},
        {"uid not connected", "gone", {{"USB Mic", 1}}, std::nullopt, 0},
        {"device without a name", "nameless", {{"", 1}}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        // The counter belongs to the fixture, so it is reset for each case.
        portaudio_reads = 0;
        portaudio(c.entries);
        EXPECT_EQ(devices::resolve_uid_to_index(c.uid), c.index) << c.what;
        EXPECT_EQ(portaudio_reads, c.reads) << c.what;
    }
}

// With "A" as the default: no selection gives the sentinel. A connected pinned uid is returned
// as-is, even when it equals the default. A pin that is missing, or an empty list, gives the
// sentinel. The last check shows the sentinel is not equal to a plain string with the same text.
TEST(DeviceResolution, PinDefaultAndSentinel) {
    using devices::SENTINEL;
    const std::vector<std::string> ab = {"A", "B"}, none;
    struct Case {
        std::optional<std::string> selected;
        std::vector<std::string> available;
        devices::Resolution expected;
    };
    const Case cases[] = {
        {std::nullopt, ab, SENTINEL},
        {"A", ab, std::string("A")},  // the default changes nothing
        {"B", ab, std::string("B")},
        {"C", ab, SENTINEL},  // pinned device gone
        {"A", none, SENTINEL},
    };
    for (const auto& c : cases) EXPECT_EQ(devices::resolve(c.selected, c.available, "A"), c.expected);
    EXPECT_EQ(SENTINEL.text(), "<devices.SENTINEL>");
    EXPECT_NE(devices::Resolution(SENTINEL), devices::Resolution(std::string("<devices.SENTINEL>")));
}

// The tag is deterministic, changes when one character is appended, and is 12 characters long,
// starting with "dev-". A missing uid gives the text "None".
TEST(DeviceUidTag, StableShortAndNotTheUid) {
    const std::string uid = "usb-Jane's_AirPods_00:1A:7D:DA:71:13";
    const auto tag = devices::uid_tag(uid);
    EXPECT_EQ(tag, devices::uid_tag(uid));
    EXPECT_NE(tag, devices::uid_tag(uid + "x"));
    EXPECT_EQ(tag.rfind("dev-", 0), 0u);
    EXPECT_EQ(tag.size(), 12u);
    EXPECT_EQ(devices::uid_tag(std::nullopt), "None");
}
