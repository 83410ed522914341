// Fixtures for the default-output reader: a temporary sysfs tree of sound
// cards laid out as the kernel lays it out, and a private ALSA configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_library.hpp"

namespace murvex::testkit {

// <root>/class/sound/card<N> links to the card under its device, whose
// `subsystem` and `driver` links name the bus and the driver.
class SoundSysfs {
public:
    SoundSysfs() : dir_("murvex-sysfs") {}
    const std::filesystem::path& root() const { return dir_.path(); }
    // A card on `bus` (e.g. "pci", "usb"), bound to `driver`.
    void add_card(int card, const std::string& bus, const std::string& driver = "snd_test");
    // A card whose device has no `subsystem` link.
    void add_card_without_bus(int card);

private:
    std::filesystem::path add_device(int card);
    TempDir dir_;
};

// Points ALSA_CONFIG_PATH at a configuration of our own (restored by the
// destructor), so the machine's cards and sound servers stay out of the test.
class PrivateAlsaConfig {
public:
    explicit PrivateAlsaConfig(const std::string& text);
    ~PrivateAlsaConfig();
    PrivateAlsaConfig(const PrivateAlsaConfig&) = delete;
    PrivateAlsaConfig& operator=(const PrivateAlsaConfig&) = delete;
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<ScopedEnv> env_;
};

}  // namespace murvex::testkit
