#include "platform/audio_output.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <system_error>

#include <alsa/asoundlib.h>

#include "platform/log.hpp"

namespace murvex::platform::audio_output {

namespace {

namespace stdfs = std::filesystem;

const log::Logger& logger() {
    static const auto l = log::get_logger("murvex.audio_output");
    return l;
}

// The last path component a sysfs link points at ("pci" for ../../bus/pci).
std::optional<std::string> link_target_name(const stdfs::path& link) {
    std::error_code ec;
    const auto target = stdfs::read_symlink(link, ec);
    if (ec || target.filename().empty()) return std::nullopt;
    return target.filename().string();
}

bool contains_folded(std::string_view text, std::string_view lower_needle) {
    std::string folded(text);
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    return folded.find(lower_needle) != std::string::npos;
}

// A display output of a built-in card (Intel and AMD graphics put theirs on
// the chipset's audio controller); the driver names its PCMs after it.
bool names_a_display(const PlaybackPcm& pcm) {
    for (const auto& text : {pcm.id, pcm.name})
        if (contains_folded(text, "hdmi") || contains_folded(text, "displayport")) return true;
    return false;
}

// Buses of sound hardware soldered to the board. A laptop's HDA controller
// sits on pci; SoC audio (ARM boards, Intel SOF and SoundWire machines, AMD
// ACP) registers its card on a platform device. A plug-in PCI card reads the
// same, which sysfs cannot tell apart; every other bus (usb, firewire, virtio
// in a virtual machine, legacy isa) is no speaker we can vouch for.
constexpr std::array<std::string_view, 2> kOnBoardBuses = {"pci", "platform"};

// Kernel drivers that make virtual cards on the platform bus: no sound
// leaves the machine through them.
constexpr std::array<std::string_view, 2> kVirtualCardDrivers = {"snd_aloop", "snd_dummy"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::optional<PlaybackPcm> read_default_playback() {
    snd_pcm_t* pcm = nullptr;
    // Non-blocking: a hardware device held by another program answers busy
    // instead of waiting for it to be released.
    int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) {
        logger().debug("default playback open failed: {}", snd_strerror(err));
        return std::nullopt;
    }
    snd_pcm_info_t* info = nullptr;
    err = snd_pcm_info_malloc(&info);
    std::optional<PlaybackPcm> out;
    if (err == 0) err = snd_pcm_info(pcm, info);
    if (err == 0) {
        const char* id = snd_pcm_info_get_id(info);
        const char* name = snd_pcm_info_get_name(info);
        out = PlaybackPcm{snd_pcm_info_get_card(info), id ? id : "", name ? name : ""};
    } else {
        logger().debug("default playback info read failed: {}", snd_strerror(err));
    }
    if (info) snd_pcm_info_free(info);
    snd_pcm_close(pcm);
    return out;
}

std::optional<Transport> transport_of(const PlaybackPcm& pcm, const std::filesystem::path& sysfs_root) {
    if (pcm.card < 0) return std::nullopt;
    const auto device = sysfs_root / "class" / "sound" / ("card" + std::to_string(pcm.card)) / "device";
    const auto bus = link_target_name(device / "subsystem");
    if (!bus) {
        logger().debug("sound card {} has no readable bus", pcm.card);
        return std::nullopt;
    }
    if (*bus == "usb") return Transport::usb;
    if (!one_of(kOnBoardBuses, *bus)) return Transport::other;
    if (const auto driver = link_target_name(device / "driver"); driver && one_of(kVirtualCardDrivers, *driver))
        return Transport::other;
    return names_a_display(pcm) ? Transport::display : Transport::builtin;
}

}  // namespace murvex::platform::audio_output
