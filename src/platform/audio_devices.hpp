// Input devices of the audio hardware: enumeration with stable UIDs, the
// system default input, the name a device carries in PortAudio's list, and
// change notices. The capture child's diagnostics and the device selection
// read the hardware only through `AudioHal`, so tests can put a fake in.
//
// On Linux a device UID is "hw:CARD=<card id>,DEV=<n>" for a capture device of
// a sound card, or the name of a PCM defined in the ALSA configuration (the
// user's own devices, such as a virtual microphone). Objects are numbered per
// process: 1 is the system, every UID seen gets its own number from 2 on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace murvex::platform::audio_devices {

using ObjectId = std::uint32_t;
using Selector = std::uint32_t;

// Packs the first four characters, the first in the most significant byte.
constexpr std::uint32_t fourcc(std::string_view code) {
    if (code.size() < 4) throw std::invalid_argument("fourcc needs four characters");
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr ObjectId SYSTEM_OBJECT = 1;
inline constexpr std::uint32_t SCOPE_GLOBAL = fourcc("glob");
// System properties.
inline constexpr Selector SEL_DEFAULT_INPUT = fourcc("dIn ");      // object id of the default input, 0 for none
inline constexpr Selector SEL_DEVICES = fourcc("dev#");            // the device list (listen only)
inline constexpr Selector SEL_SERVICE_RESTARTED = fourcc("srst");  // the sound service restarted (listen only)
// Device properties.
inline constexpr Selector SEL_DEVICE_IS_ALIVE = fourcc("livn");
inline constexpr Selector SEL_NOMINAL_RATE = fourcc("nsrt");
inline constexpr Selector SEL_STREAM_FORMAT = fourcc("sfmt");
inline constexpr Selector SEL_RUNNING_SOMEWHERE = fourcc("gone");

struct InputDevice {
    std::string uid;
    std::string name;  // the name PortAudio gives the device
};

// A listener the HAL calls with the id of the object that changed. Shared so a
// notice already under way keeps it alive past its removal.
using ListenerProc = std::shared_ptr<const std::function<void(ObjectId)>>;

class AudioHal {
public:
    virtual ~AudioHal() = default;

    // Wraps `fn` so a failure inside never travels into the HAL's thread: it
    // is written to standard error and the notice returns.
    static ListenerProc make_listener(std::function<void(ObjectId)> fn);

    // 0 on success, a non-zero status otherwise; never throws.
    virtual int add_listener(ObjectId object, Selector selector, ListenerProc proc) = 0;
    virtual int remove_listener(ObjectId object, Selector selector, const ListenerProc& proc) = 0;
    // None when the property cannot be read.
    virtual std::optional<std::uint32_t> read_uint32(ObjectId object, Selector selector) = 0;
    virtual std::optional<double> read_float64(ObjectId object, Selector selector) = 0;

    // Input-capable devices in the hardware's order; none when the list cannot be read.
    virtual std::optional<std::vector<InputDevice>> input_devices() = 0;
    // The system default input's UID; none when there is none or it cannot be read.
    virtual std::optional<std::string> default_input_uid() = 0;
};

// The process-wide number of a device UID (stable for the life of the process).
ObjectId object_id_for(const std::string& uid);
// The UID behind an object number; none for an unknown number.
std::optional<std::string> uid_for_object(ObjectId object);

// A new binding on every call (the ALSA HAL, or what a test installed). Throws
// when the audio system cannot be reached at all.
std::shared_ptr<AudioHal> resolve_device_binding();
using HalFactory = std::function<std::shared_ptr<AudioHal>()>;
// Replaces the factory for every later call; an empty one restores ALSA.
void set_hal_factory(HalFactory factory);

// The ALSA HAL. Change notices come from a watcher thread that re-reads the
// device list and default every `poll_interval` and on sound udev events.
std::shared_ptr<AudioHal> make_alsa_hal(std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500));

// Initialises PortAudio once for the life of the process; throws on failure.
void ensure_portaudio();

// Best effort: raises the calling audio thread's scheduling priority.
bool raise_audio_thread_priority();

// A scripted HAL for tests: devices, default and failures set by hand, notices
// fired by hand on the calling thread.
class FakeAudioHal : public AudioHal {
public:
    int add_listener(ObjectId object, Selector selector, ListenerProc proc) override;
    int remove_listener(ObjectId object, Selector selector, const ListenerProc& proc) override;
    std::optional<std::uint32_t> read_uint32(ObjectId object, Selector selector) override;
    std::optional<double> read_float64(ObjectId object, Selector selector) override;
    std::optional<std::vector<InputDevice>> input_devices() override;
    std::optional<std::string> default_input_uid() override;

    void set_devices(std::vector<InputDevice> devices);
    void set_default(std::optional<std::string> uid);
    void set_list_fails(bool fails);
    void set_default_read_fails(bool fails);
    void set_sample_rate(std::optional<double> rate);
    // Calls every listener registered on (object, selector).
    void fire(ObjectId object, Selector selector);
    // Registrations currently held, as (object, selector).
    std::vector<std::pair<ObjectId, Selector>> registrations() const;

private:
    struct Registration {
        ObjectId object;
        Selector selector;
        ListenerProc proc;
    };
    mutable std::mutex mu_;
    std::vector<Registration> listeners_;
    std::vector<InputDevice> devices_;
    std::optional<std::string> default_uid_;
    bool list_fails_ = false;
    bool default_fails_ = false;
    std::optional<double> rate_;
};

}  // namespace murvex::platform::audio_devices
