// test-label: integration
// Device selection over the real ALSA layer and PortAudio's list, on the
// virtual microphone's configuration.
#include <gtest/gtest.h>

#include "daemon/capture/devices.hpp"
#include "support/virtual_mic.hpp"

using namespace murvex;
namespace devices = daemon::capture::devices;

TEST(DevicesOnAlsa, SnapshotFollowsTheConfiguration) {
    testkit::VirtualMic mic({"murvex_vmic_a", "murvex_vmic_b"});
    mic.apply();
    EXPECT_EQ(devices::device_state(),
              (devices::DeviceState{std::vector<std::string>{"murvex_vmic_a", "murvex_vmic_b"}, "murvex_vmic_a"}));
}

TEST(DevicesOnAlsa, DefaultThatLeadsNowhereIsNone) {
    // Changed before the first read: ALSA notices a rewritten configuration
    // only by its modification second.
    testkit::VirtualMic mic({"murvex_vmic_a", "murvex_vmic_b"});
    mic.apply();
    mic.set_default("murvex_vmic_b");
    mic.remove_device("murvex_vmic_b");
    EXPECT_EQ(devices::device_state(),
              (devices::DeviceState{std::vector<std::string>{"murvex_vmic_a"}, std::nullopt}));
    EXPECT_EQ(devices::list_input_devices(), (std::vector<devices::InputDevice>{{"murvex_vmic_a", "murvex_vmic_a"}}));
}

TEST(DevicesOnAlsa, UidResolvesToExactlyOnePortAudioInput) {
    testkit::VirtualMic mic({"murvex_vmic_a", "murvex_vmic_b"});
    mic.apply();
    const auto index = devices::resolve_uid_to_index("murvex_vmic_b");
    ASSERT_TRUE(index);
    EXPECT_NE(devices::resolve_uid_to_index("murvex_vmic_a"), index);
    EXPECT_EQ(devices::resolve_uid_to_index("murvex_vmic_gone"), std::nullopt);
    EXPECT_EQ(devices::resolve_uid_to_index("default"), std::nullopt);  // not a device of ours
}
