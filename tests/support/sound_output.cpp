/*
 * Builds the fake sysfs tree with relative symlinks, so every link resolves inside the temporary
 * root, and writes a private ALSA configuration file before pointing ALSA_CONFIG_PATH at it.
 */
#include "support/sound_output.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace murvex::testkit {

namespace stdfs = std::filesystem;

stdfs::path SoundSysfs::add_device(int card) {
    const std::string name = "card" + std::to_string(card);
    const auto device = root() / "devices" / ("dev" + std::to_string(card));
    stdfs::create_directories(device / "sound" / name);
    // Resolved from sound/cardN, "../.." lands on devices/devN.
    stdfs::create_directory_symlink("../..", device / "sound" / name / "device");
    stdfs::create_directories(root() / "class" / "sound");
    // Relative to class/sound this reaches devices/devN/sound/cardN; the call throws if the link
    // exists, so a card number can be added once per tree.
    stdfs::create_directory_symlink(stdfs::path("../../devices") / device.filename() / "sound" / name,
                                    root() / "class" / "sound" / name);
    return device;
}

void SoundSysfs::add_card(int card, const std::string& bus, const std::string& driver) {
    const auto device = add_device(card);
    stdfs::create_directories(root() / "bus" / bus / "drivers" / driver);
    // From devices/devN, "../../bus/pci" resolves to root/bus/pci.
    stdfs::create_directory_symlink(stdfs::path("../../bus") / bus, device / "subsystem");
    stdfs::create_directory_symlink(stdfs::path("../../bus") / bus / "drivers" / driver, device / "driver");
}

void SoundSysfs::add_card_without_bus(int card) { add_device(card); }

PrivateAlsaConfig::PrivateAlsaConfig(const std::string& text) : dir_("murvex-alsa") {
    const auto path = dir_.path() / "asound.conf";
    {
        std::ofstream out(path);
        out << text;
        // The variable is set only after the file was written.
        if (!out) throw std::runtime_error("writing the ALSA configuration failed");
    }
    env_.emplace("ALSA_CONFIG_PATH", path.string());
}

PrivateAlsaConfig::~PrivateAlsaConfig() = default;

}  // namespace murvex::testkit
