// test-label: integration
// test-tsan: yes
// The ALSA input-device layer against the virtual microphone's configuration.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/audio_devices.hpp"
#include "support/virtual_mic.hpp"
#include "support/wait.hpp"

using namespace murvex;
using namespace std::chrono_literals;
namespace hal = platform::audio_devices;

namespace {

std::vector<std::string> uids_of(const std::vector<hal::InputDevice>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.uid);
    return out;
}

}  // namespace

TEST(AlsaInputDevices, ListsConfiguredDevicesAndFollowsTheDefault) {
    testkit::VirtualMic mic({"murvex_vmic_a", "murvex_vmic_b"});
    mic.apply();
    auto alsa = hal::make_alsa_hal();
    auto devices = alsa->input_devices();
    ASSERT_TRUE(devices);
    // Sound services and converters of the system configuration are not devices.
    EXPECT_EQ(uids_of(*devices), (std::vector<std::string>{"murvex_vmic_a", "murvex_vmic_b"}));
    EXPECT_EQ((*devices)[1].name, "murvex_vmic_b");
    EXPECT_EQ(alsa->default_input_uid(), "murvex_vmic_a");
    EXPECT_EQ(alsa->read_uint32(hal::SYSTEM_OBJECT, hal::SEL_DEFAULT_INPUT), hal::object_id_for("murvex_vmic_a"));

    mic.set_default("murvex_vmic_b");
    EXPECT_EQ(alsa->default_input_uid(), "murvex_vmic_b");
    mic.remove_device("murvex_vmic_b");  // the default now leads nowhere
    EXPECT_EQ(alsa->default_input_uid(), std::nullopt);
    EXPECT_EQ(alsa->read_uint32(hal::SYSTEM_OBJECT, hal::SEL_DEFAULT_INPUT), 0u);
    EXPECT_EQ(alsa->read_uint32(hal::object_id_for("murvex_vmic_b"), hal::SEL_DEVICE_IS_ALIVE), 0u);
    EXPECT_EQ(alsa->read_uint32(hal::object_id_for("murvex_vmic_a"), hal::SEL_DEVICE_IS_ALIVE), 1u);
}

TEST(AlsaInputDevices, NoticesDefaultAndListChanges) {
    testkit::VirtualMic mic({"murvex_vmic_a", "murvex_vmic_b"});
    mic.apply();
    auto alsa = hal::make_alsa_hal(50ms);
    std::atomic<int> default_changes{0}, list_changes{0}, b_alive_changes{0};
    const auto b = hal::object_id_for("murvex_vmic_b");
    auto on_default = hal::AudioHal::make_listener([&](hal::ObjectId) { ++default_changes; });
    auto on_list = hal::AudioHal::make_listener([&](hal::ObjectId) { ++list_changes; });
    auto on_b = hal::AudioHal::make_listener([&](hal::ObjectId id) {
        EXPECT_EQ(id, b);
        ++b_alive_changes;
    });
    EXPECT_EQ(alsa->add_listener(hal::SYSTEM_OBJECT, hal::SEL_DEFAULT_INPUT, on_default), 0);
    EXPECT_EQ(alsa->add_listener(hal::SYSTEM_OBJECT, hal::SEL_DEVICES, on_list), 0);
    EXPECT_EQ(alsa->add_listener(b, hal::SEL_DEVICE_IS_ALIVE, on_b), 0);

    mic.set_default("murvex_vmic_b");
    ASSERT_TRUE(testkit::wait_until([&] { return default_changes == 1; }, 5s));
    EXPECT_EQ(list_changes, 0);

    mic.set_default("murvex_vmic_a");
    ASSERT_TRUE(testkit::wait_until([&] { return default_changes == 2; }, 5s));
    mic.remove_device("murvex_vmic_b");
    ASSERT_TRUE(testkit::wait_until([&] { return list_changes == 1 && b_alive_changes == 1; }, 5s));

    // A removed listener hears nothing more.
    EXPECT_EQ(alsa->remove_listener(hal::SYSTEM_OBJECT, hal::SEL_DEVICES, on_list), 0);
    EXPECT_NE(alsa->remove_listener(hal::SYSTEM_OBJECT, hal::SEL_DEVICES, on_list), 0);
    mic.restore_device("murvex_vmic_b");
    ASSERT_TRUE(testkit::wait_until([&] { return b_alive_changes == 2; }, 5s));
    EXPECT_EQ(list_changes, 1);
}

TEST(AudioHalListeners, FailingHandlerNeverEscapes) {
    auto proc = hal::AudioHal::make_listener([](hal::ObjectId) { throw std::runtime_error("boom"); });
    EXPECT_NO_THROW((*proc)(1));
}
