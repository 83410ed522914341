// The system's default audio output as ALSA and sysfs describe it: the sound
// card behind the default playback PCM, and where that card's sound comes out
// (the machine's own speaker, a USB device, a display). Behind a sound server
// (PulseAudio, PipeWire) the default PCM is a plugin, not a card, and the
// output cannot be told apart.
//
// Every read opens, reads and closes; nothing is held between calls. A failed
// read is none, never an exception.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace murvex::platform::audio_output {

inline constexpr const char* SYSFS_ROOT = "/sys";

// What the default playback PCM says of itself.
struct PlaybackPcm {
    int card = -1;     // ALSA card index; negative for no hardware card (a sound server, the null device)
    std::string id;    // the PCM's id and name as the driver gives them, e.g. "ALC257 Analog" or "HDMI 0"
    std::string name;
};

// Opens the "default" PCM for playback without blocking and without starting
// it, reads its info and closes it. None when it cannot be opened or read.
std::optional<PlaybackPcm> read_default_playback();

enum class Transport {
    builtin,  // a card on the machine's own board: its speaker, or the headphone jack beside it
    display,  // an HDMI or DisplayPort output, even of an on-board card
    usb,
    other,    // any other bus, or a virtual card
};

// Where `pcm`'s card sends its sound, from the card's bus in sysfs. None when
// the PCM is no card or the card's bus cannot be read.
std::optional<Transport> transport_of(const PlaybackPcm& pcm,
                                      const std::filesystem::path& sysfs_root = SYSFS_ROOT);

}  // namespace murvex::platform::audio_output
