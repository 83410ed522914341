/*
 * Answers device questions for the capture daemon by reading the hardware layer again on every
 * call. A DeviceBinding wraps one AudioHal and turns object ids into UIDs, names and a default
 * input. Each free function builds a binding through _resolve_device_binding, then filters its
 * answers by channel count and readable UID. resolve_uid_to_index links a connected UID to
 * PortAudio by the device's name, through a query slot that tests may replace under a mutex.
 * uid_tag hashes UIDs so they can go into logs.
 */
#include "daemon/capture/devices.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <portaudio.h>

namespace murvex::daemon::capture::devices {

// ---- DeviceBinding ----

DeviceBinding::DeviceBinding(std::shared_ptr<hal::AudioHal> hal) : hal_(std::move(hal)) {
    // A null layer is refused here, so every method below can dereference hal_ without a check.
    if (!hal_) throw std::invalid_argument("a device binding needs a hardware layer");
}

std::optional<std::vector<ObjectId>> DeviceBinding::list_device_ids() const {
    const auto devices = hal_->input_devices();
    if (!devices) return std::nullopt;
    std::vector<ObjectId> ids;
    ids.reserve(devices->size());
    // Each id is computed from the device's UID; live_device later turns an id back into a UID
    // with uid_for_object and looks that UID up in a fresh list.
    for (const auto& d : *devices) ids.push_back(hal::object_id_for(d.uid));
    return ids;
}

// The device behind `id` as the hardware lists it now; none once it has gone.
std::optional<hal::InputDevice> DeviceBinding::live_device(ObjectId id) const {
    // An id with no UID mapping yields none before the hardware is asked at all.
    const auto uid = hal::uid_for_object(id);
    if (!uid) return std::nullopt;
    const auto devices = hal_->input_devices();
    if (!devices) return std::nullopt;
    // Matching is by UID against the list as read now, so a device unplugged since its id was
    // taken is not found.
    auto it = std::find_if(devices->begin(), devices->end(), [&](const auto& d) { return d.uid == *uid; });
    if (it == devices->end()) return std::nullopt;
    return *it;
}

std::optional<std::string> DeviceBinding::device_uid(ObjectId id) const {
    auto device = live_device(id);
    if (!device) return std::nullopt;
    return std::move(device->uid);
}

std::optional<std::string> DeviceBinding::device_name(ObjectId id) const {
    auto device = live_device(id);
    // An empty name is treated as no name, so callers get none rather than an empty string.
    if (!device || device->name.empty()) return std::nullopt;
    return std::move(device->name);
}

int DeviceBinding::device_input_channels(ObjectId id) const { return live_device(id) ? 1 : 0; }

std::optional<ObjectId> DeviceBinding::default_input_id() const {
    const auto id = hal_->read_uint32(hal::SYSTEM_OBJECT, hal::SEL_DEFAULT_INPUT);
    if (!id || *id == 0) return std::nullopt;  // 0 is "no object": no default input
    return *id;
}

// ---- seams ----

namespace {

// Both statics are heap-allocated and never deleted, so they are never destroyed at exit and stay
// usable from any thread.
std::mutex& query_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
DeviceQuery& query_slot() {
    static auto* slot = new DeviceQuery;
    return *slot;
}

// An entry is pushed for every index, even when Pa_GetDeviceInfo returns null, so a vector
// position always equals the PortAudio index; such an entry has an empty name and 0 channels and
// is skipped as not an input.
std::vector<PortAudioDevice> portaudio_devices() {
    hal::ensure_portaudio();
    const int count = Pa_GetDeviceCount();
    // A negative count is a PortAudio error code, turned into text for the exception.
    if (count < 0) throw std::runtime_error(fmt::format("Pa_GetDeviceCount failed: {}", Pa_GetErrorText(count)));
    std::vector<PortAudioDevice> out;
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        PortAudioDevice entry;
        if (info && info->name) entry.name = info->name;
        if (info) entry.max_input_channels = info->maxInputChannels;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

std::unique_ptr<DeviceBinding> _resolve_device_binding() {
    return std::make_unique<DeviceBinding>(hal::resolve_device_binding());
}

std::vector<PortAudioDevice> _query_devices() {
    DeviceQuery query;
    {
        std::lock_guard lock(query_mutex());
        // The function is copied under the lock and called after release, so a slow query never
        // blocks a replacement, and a replacement made during the call does not affect it.
        query = query_slot();
    }
    return query ? query() : portaudio_devices();
}

void set_query_devices_for_testing(DeviceQuery query) {
    std::lock_guard lock(query_mutex());
    query_slot() = std::move(query);
}

// ---- reads ----

nlohmann::ordered_json to_json(const DeviceState& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // An unreadable list becomes JSON null, kept distinct from an empty array.
    out["available_uids"] = state.available_uids ? nlohmann::ordered_json(*state.available_uids) : nullptr;
    out["default_uid"] = state.default_uid ? nlohmann::ordered_json(*state.default_uid) : nullptr;
    return out;
}

std::vector<InputDevice> list_input_devices() {
    const auto binding = _resolve_device_binding();
    std::vector<InputDevice> out;
    // An unreadable list counts as no devices here; device_state keeps that distinction.
    for (ObjectId id : binding->list_device_ids().value_or(std::vector<ObjectId>{})) {
        if (binding->device_input_channels(id) <= 0) continue;
        auto uid = binding->device_uid(id);
        if (!uid) continue;
        out.push_back({std::move(*uid), binding->device_name(id)});
    }
    return out;
}

std::optional<std::string> default_input_uid() {
    const auto binding = _resolve_device_binding();
    const auto id = binding->default_input_id();
    if (!id) return std::nullopt;
    return binding->device_uid(*id);
}

std::optional<int> resolve_uid_to_index(const std::string& uid) {
    std::optional<std::string> name;
    bool found = false;
    for (auto& device : list_input_devices()) {
        if (device.uid != uid) continue;
        found = true;
        name = std::move(device.name);
        break;
    }
    // A connected device without a name cannot be matched in PortAudio's list, so it yields none,
    // like an absent UID.
    if (!found || !name) return std::nullopt;
    const auto entries = _query_devices();
    std::optional<int> index;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Example: entries ["Mic" with 0 inputs, "Mic" with 2, "USB" with 1] and the name "Mic"
        // give index 1, because the output-only entry is skipped.
        if (entries[i].max_input_channels <= 0 || entries[i].name != *name) continue;
        if (index) return std::nullopt;  // two inputs share the name: neither can be told apart
        index = static_cast<int>(i);
    }
    return index;
}

DeviceState device_state(const DeviceBinding* binding) {
    std::unique_ptr<DeviceBinding> own;
    if (!binding) {
        own = _resolve_device_binding();
        binding = own.get();
    }
    DeviceState state;
    if (const auto ids = binding->list_device_ids()) {
        // The list is engaged before filtering, so a readable set in which no device passes still
        // reads as an empty array, not null.
        state.available_uids.emplace();
        for (ObjectId id : *ids) {
            if (binding->device_input_channels(id) <= 0) continue;
            if (auto uid = binding->device_uid(id)) state.available_uids->push_back(std::move(*uid));
        }
    }
    // A default id whose device has gone leaves default_uid none.
    if (const auto id = binding->default_input_id()) state.default_uid = binding->device_uid(*id);
    return state;
}

Resolution resolve(const std::optional<std::string>& selected, const std::vector<std::string>& available,
                   const std::optional<std::string>& /*os_default*/) {
    if (!selected) return SENTINEL;
    // Example: "A" with available ["A","B"] returns "A"; "C" returns SENTINEL.
    if (std::find(available.begin(), available.end(), *selected) != available.end()) return *selected;
    return SENTINEL;  // the pinned device is gone
}

std::string uid_tag(const std::optional<std::string>& uid) {
    if (!uid) return "None";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(uid->data(), uid->size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 4)
        return "dev-?";
    // The tag is the first four SHA-256 bytes as eight lowercase hex digits, so a given UID always
    // yields the same tag; a failed digest yields "dev-?".
    return fmt::format("dev-{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

}  // namespace murvex::daemon::capture::devices
