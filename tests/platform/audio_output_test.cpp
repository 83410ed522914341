// The default-output reader: the card's transport on temporary sysfs trees,
// the default PCM through real ALSA configurations.
#include <gtest/gtest.h>

#include <functional>

#include "platform/audio_output.hpp"
#include "support/sound_output.hpp"

using namespace murvex;
namespace out = platform::audio_output;
using out::Transport;

TEST(AudioOutputTransport, ComesFromTheCardsBusAndPcm) {
    struct Case {
        const char* name;
        std::function<void(testkit::SoundSysfs&)> tree;
        out::PlaybackPcm pcm;
        std::optional<Transport> expected;
    };
    const auto card_on = [](std::string bus, std::string driver = "snd_test") {
        return [bus, driver](testkit::SoundSysfs& s) { s.add_card(1, bus, driver); };
    };
    const Case cases[] = {
        {"laptop HDA codec", card_on("pci", "snd_hda_intel"), {1, "ALC257 Analog", "ALC257 Analog"}, Transport::builtin},
        {"SoC codec", card_on("platform", "sof_sdw"), {1, "Speaker", "Speaker"}, Transport::builtin},
        {"USB headset", card_on("usb", "snd-usb-audio"), {1, "USB Audio", "USB Audio"}, Transport::usb},
        {"HDMI of the chipset's card", card_on("pci", "snd_hda_intel"), {1, "HDMI 0", "HDMI 0"}, Transport::display},
        {"display named only in the name", card_on("platform"), {1, "dp-out", "DisplayPort 1"}, Transport::display},
        {"unknown bus", card_on("virtio"), {1, "virtio-snd", "virtio-snd"}, Transport::other},
        {"loopback card on the platform bus", card_on("platform", "snd_aloop"), {1, "Loopback PCM", "Loopback PCM"},
         Transport::other},
        {"missing bus link", [](testkit::SoundSysfs& s) { s.add_card_without_bus(1); }, {1, "Analog", "Analog"},
         std::nullopt},
        {"card absent from sysfs", [](testkit::SoundSysfs&) {}, {1, "Analog", "Analog"}, std::nullopt},
        {"no hardware card", card_on("pci"), {-1, "default", "default"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SoundSysfs sysfs;
        c.tree(sysfs);
        EXPECT_EQ(out::transport_of(c.pcm, sysfs.root()), c.expected);
    }
}

TEST(AudioOutputDefault, ReadsTheDefaultPcmOfRealConfigurations) {
    struct Case {
        const char* name;
        const char* config;
        std::optional<int> card;  // none: the read fails
    };
    const Case cases[] = {
        // What a sound server's plugin looks like too: a PCM with no card behind it.
        {"null device", "pcm.!default { type null }\n", -1},
        {"plugin chain ending in no card", "pcm.!default { type plug slave.pcm { type null } }\n", -1},
        {"hardware card that does not exist", "pcm.!default { type hw card 29 device 0 }\n", std::nullopt},
        {"card id that does not exist", "pcm.!default { type hw card \"MurvexNoCard\" }\n", std::nullopt},
        {"no default PCM at all", "pcm.other { type null }\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::PrivateAlsaConfig config(c.config);
        std::optional<out::PlaybackPcm> pcm;
        ASSERT_NO_THROW(pcm = out::read_default_playback());
        EXPECT_EQ(pcm ? std::optional<int>(pcm->card) : std::nullopt, c.card);
    }
}
