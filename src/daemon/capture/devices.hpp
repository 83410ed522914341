// Input devices as the rest of the system sees them: which are connected now,
// which is the system default, which PortAudio index belongs to a pinned
// device, and which device a capture child should open. Every read goes to
// the audio hardware at the moment of the call: PortAudio's own list is
// filled once at initialisation and goes stale in a long-lived process, so
// it is read in one place only, by a capture child that has just started.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_devices.hpp"

namespace murvex::daemon::capture::devices {

namespace hal = platform::audio_devices;
using hal::ObjectId;

// The five plain reads of the hardware layer. Hardware object ids never
// leave one call; the device UID is the identity that is kept and compared.
class DeviceBinding {
public:
    explicit DeviceBinding(std::shared_ptr<hal::AudioHal> hal);

    // Every device the hardware reports, in its order; none when the list
    // cannot be read (an empty list is a real, empty device set).
    std::optional<std::vector<ObjectId>> list_device_ids() const;
    // None once the device has gone.
    std::optional<std::string> device_uid(ObjectId id) const;
    std::optional<std::string> device_name(ObjectId id) const;
    // Above 0 means the device can record. The platform lists capture-capable
    // devices only, so a present device counts one channel and a gone one 0.
    int device_input_channels(ObjectId id) const;
    std::optional<ObjectId> default_input_id() const;

    const std::shared_ptr<hal::AudioHal>& hal() const { return hal_; }

private:
    std::optional<hal::InputDevice> live_device(ObjectId id) const;
    std::shared_ptr<hal::AudioHal> hal_;
};

struct InputDevice {
    std::string uid;
    std::optional<std::string> name;
    bool operator==(const InputDevice&) const = default;
};

// The device-state payload of every device event.
struct DeviceState {
    // None only when the device list could not be read: that says nothing
    // about the device set, and must never read as "every device gone".
    std::optional<std::vector<std::string>> available_uids;
    std::optional<std::string> default_uid;
    bool operator==(const DeviceState&) const = default;
};
// {"available_uids": [...] or null, "default_uid": "..." or null}
nlohmann::ordered_json to_json(const DeviceState& state);

// "Open the PortAudio default input": distinct from none (nothing chosen)
// and from every UID.
struct Sentinel {
    std::string_view text() const { return "<devices.SENTINEL>"; }
    bool operator==(const Sentinel&) const = default;
};
inline constexpr Sentinel SENTINEL{};
using Resolution = std::variant<Sentinel, std::string>;

// One entry of PortAudio's device list; its position is its index.
struct PortAudioDevice {
    std::string name;
    int max_input_channels = 0;
};
using DeviceQuery = std::function<std::vector<PortAudioDevice>()>;

// A new binding over the platform's hardware layer (its factory is the seam
// tests replace). Throws when the audio system cannot be reached.
std::unique_ptr<DeviceBinding> _resolve_device_binding();
// PortAudio's list, initialising PortAudio on first use; throws on a
// PortAudio failure.
std::vector<PortAudioDevice> _query_devices();
// Replaces the PortAudio list for every later call; empty restores PortAudio.
void set_query_devices_for_testing(DeviceQuery query);

// Input-capable devices with a readable UID, in the hardware's order.
// Empty when the list cannot be read.
std::vector<InputDevice> list_input_devices();
std::optional<std::string> default_input_uid();
// The one PortAudio input whose name equals the device's exactly; none when
// the UID is not connected, has no name, or two inputs share the name.
std::optional<int> resolve_uid_to_index(const std::string& uid);
// One snapshot read through `binding` (a fresh one when null).
DeviceState device_state(const DeviceBinding* binding = nullptr);

// The device a child should open: the selection when it is connected, else
// the default input. `os_default` never changes the result.
Resolution resolve(const std::optional<std::string>& selected, const std::vector<std::string>& available,
                   const std::optional<std::string>& os_default);

// A short stable tag for a UID in log lines: UIDs can carry device names and
// hardware addresses. "None" for none.
std::string uid_tag(const std::optional<std::string>& uid);

}  // namespace murvex::daemon::capture::devices
