// A virtual microphone for tests: ALSA capture devices defined in a private
// configuration, each a `file` PCM whose input is a FIFO that a writer thread
// feeds at real-time pace (one 1,024-sample block every 64 ms). PortAudio,
// and our device layer, see them as ordinary input devices.
//
// The writer behaves like a real microphone: audio that nobody reads is lost
// (the FIFO holds only a few blocks). Pausing the writer stalls the capture
// for real; stopping it makes the PCM read past the end and deliver blocks as
// fast as it can (a flood).
//
// The configuration reaches a process through ALSA_CONFIG_PATH: pass `env()`
// to a child, or `apply()` to this process for in-process enumeration. It
// replaces the system's configuration, so the machine's own cards, sound
// servers and plugins stay out of the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_library.hpp"

namespace murvex::testkit {

// Speech made now with espeak-ng and converted by sox to 16 kHz mono signed
// 16-bit samples. Throws when either tool fails.
std::vector<std::int16_t> make_speech(const std::string& text);

// Normalised cross-correlation of `received` against `source` (looped) at the
// best offset; 1.0 for an exact copy. Compares at most `window` samples.
// `verbatim` false for a copy that went through a lossy codec.
double best_correlation(const std::vector<std::int16_t>& received, const std::vector<std::int16_t>& source,
                        std::size_t window = 8000, bool verbatim = true);

class VirtualMic {
public:
    // One device per name; the first is the system default input.
    explicit VirtualMic(std::vector<std::string> names = {"murvex_vmic_a"});
    ~VirtualMic();
    VirtualMic(const VirtualMic&) = delete;
    VirtualMic& operator=(const VirtualMic&) = delete;

    // The value for ALSA_CONFIG_PATH: our configuration alone.
    std::string alsa_config_path() const;
    // This process's environment with ALSA_CONFIG_PATH set, for a child.
    platform::process::Environment env() const;
    // Sets ALSA_CONFIG_PATH in this process (restored by the destructor).
    void apply();

    // What a device's writer plays, looped; silence until set.
    void play(const std::string& name, std::vector<std::int16_t> samples);
    // A real stall: the writer keeps the FIFO open and stops writing.
    void pause(const std::string& name);
    void resume(const std::string& name);
    // The writer closes the FIFO and ends: a capture running on the device
    // reads past the end (a flood), and a new open of the device blocks until
    // a writer returns (a hung open, as ALSA opens the FIFO when it opens the
    // PCM, and PortAudio opens every device when it starts).
    void stop_writer(const std::string& name);
    void restart_writer(const std::string& name);
    // Blocks written into the device's FIFO so far.
    std::uint64_t blocks_written(const std::string& name) const;

    // Rewrites the configuration: a new default, a device gone or back.
    void set_default(const std::string& name);
    void remove_device(const std::string& name);
    void restore_device(const std::string& name);

    const std::vector<std::string>& names() const { return names_; }

private:
    struct Writer;
    void write_config();
    Writer& writer(const std::string& name) const;

    TempDir dir_;
    std::vector<std::string> names_;
    std::string default_name_;
    std::vector<std::string> removed_;
    std::map<std::string, std::unique_ptr<Writer>> writers_;
    std::optional<ScopedEnv> applied_;
};

}  // namespace murvex::testkit
