/*
 * Lists ALSA capture devices and watches them for changes behind the AudioHal interface, which
 * callers query by numeric object id and selector. A process-wide registry gives each device UID a
 * stable object id, so a listener registered on an id keeps matching the same UID. AlsaHal
 * rebuilds its device list on every read from the sound cards and the ALSA configuration, and
 * follows the default PCM to a listed device. Its first listener starts a watcher thread that
 * compares snapshots and calls the matching listeners. resolve_device_binding returns a test
 * factory's HAL when one is set, else an ALSA one.
 */
#include "platform/audio_devices.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <alsa/asoundlib.h>
#include <fmt/format.h>
#include <libudev.h>
#include <poll.h>
#include <portaudio.h>

#include "platform/thread.hpp"

namespace murvex::platform::audio_devices {

namespace {

// Drops the one registration matching all three; -1 when there is none.
template <typename Registration>
int erase_registration(std::vector<Registration>& list, ObjectId object, Selector selector, const ListenerProc& proc) {
    // Procs are compared as shared_ptr identity, so removal needs the same ListenerProc handle
    // that was added; an equal but separate function does not match.
    auto it = std::find_if(list.begin(), list.end(), [&](const Registration& r) {
        return r.object == object && r.selector == selector && r.proc == proc;
    });
    if (it == list.end()) return -1;
    // Only the first match is removed, so a proc registered twice needs two removals.
    list.erase(it);
    return 0;
}

}  // namespace

// ---- object numbering ----

namespace {

struct Registry {
    std::mutex mu;
    std::map<std::string, ObjectId> ids;
    std::map<ObjectId, std::string> uids;
    // Numbering starts at 2 and only grows. 0 and 1 are never handed out, read_uint32 uses 0 for
    // "no device", and ids are never reused or forgotten.
    ObjectId next = 2;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

ObjectId object_id_for(const std::string& uid) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // try_emplace inserts only for a new UID. For example, the first UID gets 2 and the next new
    // one gets 3, while a repeat of the first returns 2 without advancing next.
    auto [it, inserted] = r.ids.try_emplace(uid, r.next);
    if (inserted) r.uids[r.next++] = uid;
    return it->second;
}

// Only ids handed out by object_id_for resolve; any other id gives none.
std::optional<std::string> uid_for_object(ObjectId object) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.uids.find(object);
    if (it == r.uids.end()) return std::nullopt;
    return it->second;
}

ListenerProc AudioHal::make_listener(std::function<void(ObjectId)> fn) {
    // The wrapper logs exceptions to stderr instead of letting them escape into the watcher thread
    // or fire(). The shared_ptr it returns is the identity that remove_listener matches on.
    return std::make_shared<const std::function<void(ObjectId)>>([fn = std::move(fn)](ObjectId object) {
        try {
            fn(object);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "audio device listener failed: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "audio device listener failed\n");
        }
    });
}

// ---- ALSA reads ----

namespace {

// PCMs of the ALSA configuration that are sound services, converters or
// building blocks rather than devices a user would pick.
const std::set<std::string> kServiceTypes = {"null",   "pulse", "jack", "oss",    "rate",     "speex",
                                             "upmix",  "vdownmix", "pipewire", "empty", "lavrate",
                                             "samplerate", "speexrate"};
// These names are skipped by the configuration scan; "default" is followed separately by
// resolve_default.
const std::set<std::string> kReservedNames = {"default", "sysdefault", "cards"};

struct AlsaConfig {
    snd_config_t* top = nullptr;
    AlsaConfig() {
        // A failed update leaves top null, which input_devices reports as an unreadable list. The
        // held reference keeps the tree alive while it is walked.
        if (snd_config_update_ref(&top) < 0) top = nullptr;
    }
    ~AlsaConfig() {
        if (top) snd_config_unref(top);
    }
    AlsaConfig(const AlsaConfig&) = delete;
    AlsaConfig& operator=(const AlsaConfig&) = delete;
};

std::optional<std::string> config_string(snd_config_t* node, const char* key) {
    snd_config_t* child = nullptr;
    if (snd_config_search(node, key, &child) < 0) return std::nullopt;
    const char* text = nullptr;
    if (snd_config_get_string(child, &text) < 0 || !text) return std::nullopt;
    return std::string(text);
}

void append_card_devices(std::vector<InputDevice>& out) {
    int card = -1;
    // snd_card_next starts from -1 and sets card to -1 after the last card, which ends the loop.
    while (snd_card_next(&card) == 0 && card >= 0) {
        snd_ctl_t* ctl = nullptr;
        // A card whose control device cannot be opened is skipped without notice.
        if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
        snd_ctl_card_info_t* card_info = nullptr;
        snd_ctl_card_info_alloca(&card_info);
        if (snd_ctl_card_info(ctl, card_info) == 0) {
            const std::string card_id = snd_ctl_card_info_get_id(card_info);
            const std::string card_name = snd_ctl_card_info_get_name(card_info);
            int dev = -1;
            while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
                snd_pcm_info_t* info = nullptr;
                snd_pcm_info_alloca(&info);
                snd_pcm_info_set_device(info, static_cast<unsigned>(dev));
                snd_pcm_info_set_subdevice(info, 0);
                snd_pcm_info_set_stream(info, SND_PCM_STREAM_CAPTURE);
                if (snd_ctl_pcm_info(ctl, info) < 0) continue;  // no capture side
                // The same shape PortAudio's ALSA host gives hardware devices.
                out.push_back({fmt::format("hw:CARD={},DEV={}", card_id, dev),
                               fmt::format("{}: {} (hw:{},{})", card_name, snd_pcm_info_get_name(info), card, dev)});
            }
        }
        // Closed whether or not the card info could be read.
        snd_ctl_close(ctl);
    }
}

void append_config_devices(snd_config_t* top, std::vector<InputDevice>& out) {
    snd_config_t* pcms = nullptr;
    // With no pcm section, only the hardware devices are listed.
    if (snd_config_search(top, "pcm", &pcms) < 0) return;
    snd_config_iterator_t it, next;
    snd_config_for_each(it, next, pcms) {
        snd_config_t* node = snd_config_iterator_entry(it);
        const char* id = nullptr;
        if (snd_config_get_id(node, &id) < 0 || !id) continue;
        // Only compound definitions are candidates; string aliases and reserved names are left
        // out.
        if (kReservedNames.count(id) || snd_config_get_type(node) != SND_CONFIG_TYPE_COMPOUND) continue;
        snd_config_t* args = nullptr;
        if (snd_config_search(node, "@args", &args) == 0) continue;  // a template, not a device
        const auto type = config_string(node, "type");
        // A PCM with no type string is skipped as well.
        if (!type || kServiceTypes.count(*type)) continue;
        out.push_back({id, id});  // PortAudio lists configured PCMs under their own name
    }
}

// The device the "default" PCM opens, followed through aliases and the usual
// one-slave plugins; none when it leads nowhere we list.
std::optional<std::string> resolve_default(snd_config_t* top, const std::vector<InputDevice>& devices) {
    auto listed = [&](const std::string& uid) {
        return std::any_of(devices.begin(), devices.end(), [&](const InputDevice& d) { return d.uid == uid; });
    };
    std::string name = "default";
    // At most eight hops, which also stops alias cycles. Example: default is a compound with
    // slave.pcm "hw:CARD=PCH,DEV=0", so at depth 1 that name is listed and is returned.
    for (int depth = 0; depth < 8; ++depth) {
        // Depth 0 is excluded so the literal "default" never answers for itself.
        if (depth > 0 && listed(name)) return name;
        snd_config_t* node = nullptr;
        // A name with no pcm entry, such as a raw hw string, ends the walk, and the card fallback
        // below decides.
        if (snd_config_search(top, ("pcm." + name).c_str(), &node) < 0) break;
        const char* alias = nullptr;
        if (snd_config_get_type(node) == SND_CONFIG_TYPE_STRING && snd_config_get_string(node, &alias) == 0) {
            name = alias;
            continue;
        }
        // The capture slave is preferred over a general slave, because only the capture side
        // matters here.
        std::optional<std::string> slave = config_string(node, "capture.pcm");
        if (!slave) slave = config_string(node, "slave.pcm");
        if (!slave) break;
        name = *slave;
    }
    // The card the configuration names as default, else the first card.
    long card = 0;
    // card stays 0 unless set. An integer setting is used directly, and a string one is turned
    // into an index by snd_card_get_index.
    snd_config_t* card_node = nullptr;
    if (snd_config_search(top, "defaults.pcm.card", &card_node) == 0) {
        const char* card_text = nullptr;
        if (snd_config_get_integer(card_node, &card) < 0 && snd_config_get_string(card_node, &card_text) == 0)
            card = snd_card_get_index(card_text);
    }
    for (const auto& d : devices) {
        if (!d.uid.starts_with("hw:CARD=")) continue;
        // This matches the "(hw:N," part of names built in append_card_devices, and the first
        // device of that card wins. The comma keeps card 1 from matching "(hw:10,".
        if (d.name.find(fmt::format("(hw:{},", card)) != std::string::npos) return d.uid;
    }
    return std::nullopt;
}

std::optional<std::string> read_proc_line(const std::string& path, std::string_view prefix) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return std::nullopt;
}

// /proc/asound path of a hardware UID's capture substream 0.
std::optional<std::string> proc_capture_dir(const std::string& uid) {
    // Only UIDs shaped like hw:CARD=id,DEV=n map. For example, hw:CARD=PCH,DEV=0 gives
    // /proc/asound/PCH/pcm0c/sub0/; configured PCM UIDs have no CARD= and give none.
    const auto card_at = uid.find("CARD="), dev_at = uid.find(",DEV=");
    if (!uid.starts_with("hw:") || card_at == std::string::npos || dev_at == std::string::npos) return std::nullopt;
    const std::string card = uid.substr(card_at + 5, dev_at - card_at - 5);
    const std::string dev = uid.substr(dev_at + 5);
    return fmt::format("/proc/asound/{}/pcm{}c/sub0/", card, dev);
}

class AlsaHal : public AudioHal {
public:
    explicit AlsaHal(std::chrono::milliseconds poll_interval) : interval_(poll_interval) {}
    // stopping_ is set under the lock before notifying so the watcher's wait predicate sees it. In
    // udev mode the join can wait up to one poll interval.
    ~AlsaHal() override {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (watcher_.joinable()) watcher_.join();
    }

    int add_listener(ObjectId object, Selector selector, ListenerProc proc) override {
        // An empty proc is refused with -1 and is not stored.
        if (!proc) return -1;
        std::lock_guard lock(mu_);
        listeners_.push_back({object, selector, std::move(proc)});
        // The watcher starts lazily on the first listener and is never restarted. Removing every
        // listener leaves it running until destruction.
        if (!watcher_.joinable()) start_watcher_locked();
        return 0;
    }

    int remove_listener(ObjectId object, Selector selector, const ListenerProc& proc) override {
        std::lock_guard lock(mu_);
        return erase_registration(listeners_, object, selector, proc);
    }

    std::optional<std::uint32_t> read_uint32(ObjectId object, Selector selector) override {
        // The default input reads as the object id of the resolved UID, or 0 when no default
        // resolves. A failed device list gives none.
        if (object == SYSTEM_OBJECT && selector == SEL_DEFAULT_INPUT) {
            auto devices = input_devices();
            if (!devices) return std::nullopt;
            const auto uid = default_of(*devices);
            // Reading the default registers its UID in the id registry as a side effect.
            return uid ? object_id_for(*uid) : 0u;
        }
        // Other selectors need an id already handed out by object_id_for.
        const auto uid = uid_for_object(object);
        if (!uid) return std::nullopt;
        if (selector == SEL_DEVICE_IS_ALIVE) {
            auto devices = input_devices();
            if (!devices) return std::nullopt;
            return std::any_of(devices->begin(), devices->end(), [&](const auto& d) { return d.uid == *uid; }) ? 1u : 0u;
        }
        if (selector == SEL_RUNNING_SOMEWHERE) {
            const auto dir = proc_capture_dir(*uid);
            if (!dir) return std::nullopt;
            std::ifstream in(*dir + "status");
            std::string first;
            if (!std::getline(in, first)) return std::nullopt;
            // A first line starting with "closed" means no stream holds the substream; any other
            // first line counts as running. Configured PCMs have no proc path and give none.
            return first.starts_with("closed") ? 0u : 1u;
        }
        return std::nullopt;
    }

    std::optional<double> read_float64(ObjectId object, Selector selector) override {
        // Only the nominal rate is served, taken from the substream's hw_params. A file with no
        // rate line gives none.
        if (selector != SEL_NOMINAL_RATE) return std::nullopt;
        const auto uid = uid_for_object(object);
        const auto dir = uid ? proc_capture_dir(*uid) : std::nullopt;
        if (!dir) return std::nullopt;
        const auto rate = read_proc_line(*dir + "hw_params", "rate: ");
        if (!rate) return std::nullopt;
        try {
            return std::stod(*rate);
        } catch (...) {
            // Text that stod cannot parse gives none instead of throwing.
            return std::nullopt;
        }
    }

    std::optional<std::vector<InputDevice>> input_devices() override {
        // A fresh configuration reference is taken on each call, so configuration edits show up on
        // the next read. Hardware devices come first, then configured PCMs.
        AlsaConfig config;
        if (!config.top) return std::nullopt;
        std::vector<InputDevice> out;
        append_card_devices(out);
        append_config_devices(config.top, out);
        return out;
    }

    std::optional<std::string> default_input_uid() override {
        auto devices = input_devices();
        if (!devices) return std::nullopt;
        return default_of(*devices);
    }

private:
    struct Registration {
        ObjectId object;
        Selector selector;
        ListenerProc proc;
    };
    struct Picture {
        std::vector<std::string> uids;
        std::optional<std::string> default_uid;
    };

    // Takes its own configuration reference, separate from the one input_devices used.
    std::optional<std::string> default_of(const std::vector<InputDevice>& devices) {
        AlsaConfig config;
        return config.top ? resolve_default(config.top, devices) : std::nullopt;
    }

    // A snapshot of the UIDs in listing order plus the default; none when the list cannot be read.
    std::optional<Picture> picture() {
        auto devices = input_devices();
        if (!devices) return std::nullopt;
        Picture p;
        for (const auto& d : *devices) p.uids.push_back(d.uid);
        p.default_uid = default_of(*devices);
        return p;
    }

    // picture() runs on the caller's thread while mu_ is held, which works because it never takes
    // mu_.
    void start_watcher_locked() {
        // The baseline is taken now, so a change right after registration is
        // noticed. Joined by the destructor: it never outlives the HAL.
        watcher_ = platform::spawn("audio-devices", [this, baseline = picture()] { watch(baseline); }, true);
    }

    void notify(ObjectId object, Selector selector) {
        // Matching procs are copied under the lock and called after it is released, so a listener
        // can add or remove listeners without deadlock.
        std::vector<ListenerProc> procs;
        {
            std::lock_guard lock(mu_);
            for (const auto& r : listeners_)
                if (r.object == object && r.selector == selector) procs.push_back(r.proc);
        }
        for (const auto& proc : procs) (*proc)(object);
    }

    void watch(std::optional<Picture> last) {
        // udev wakes us at once on sound hardware changes; the timed re-read
        // also catches configuration changes, which have no event.
        udev* dev = udev_new();
        // Without a working udev monitor, the loop falls back to a timed wait on the condition
        // variable.
        udev_monitor* monitor = dev ? udev_monitor_new_from_netlink(dev, "udev") : nullptr;
        if (monitor) {
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "sound", nullptr);
            if (udev_monitor_enable_receiving(monitor) < 0) {
                udev_monitor_unref(monitor);
                monitor = nullptr;
            }
        }
        for (;;) {
            if (monitor) {
                pollfd pfd{udev_monitor_get_fd(monitor), POLLIN, 0};
                // Either a sound event or the timeout ends the wait. The event is drained and
                // discarded because every wake re-reads the whole picture. The poll does not wake
                // on shutdown.
                if (::poll(&pfd, 1, static_cast<int>(interval_.count())) > 0)
                    if (udev_device* d = udev_monitor_receive_device(monitor)) udev_device_unref(d);
            } else {
                std::unique_lock lock(mu_);
                cv_.wait_for(lock, interval_, [this] { return stopping_; });
            }
            {
                std::lock_guard lock(mu_);
                // Checked after each wait and before reading, so no listener runs once shutdown
                // has been seen.
                if (stopping_) break;
            }
            auto now = picture();
            // A failed read on either side only replaces the baseline, and no notice is sent for
            // that transition.
            if (!now || !last) {
                last = now;
                continue;
            }
            // This comparison is order-sensitive, so a reordering alone still sends the devices
            // notice. The per-UID notices below come only from the set difference.
            if (now->uids != last->uids) {
                notify(SYSTEM_OBJECT, SEL_DEVICES);
                std::set<std::string> before(last->uids.begin(), last->uids.end());
                std::set<std::string> after(now->uids.begin(), now->uids.end());
                for (const auto& uid : before)
                    if (!after.count(uid)) notify(object_id_for(uid), SEL_DEVICE_IS_ALIVE);
                for (const auto& uid : after)
                    if (!before.count(uid)) notify(object_id_for(uid), SEL_DEVICE_IS_ALIVE);
            }
            // The default change is checked on its own and sent after any device notices.
            if (now->default_uid != last->default_uid) notify(SYSTEM_OBJECT, SEL_DEFAULT_INPUT);
            last = std::move(now);
        }
        if (monitor) udev_monitor_unref(monitor);
        if (dev) udev_unref(dev);
    }

    std::chrono::milliseconds interval_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::vector<Registration> listeners_;
    std::thread watcher_;
};

std::mutex& factory_mutex() {
    // Never freed, so the mutex and factory stay usable during static destruction.
    static auto* mu = new std::mutex;
    return *mu;
}
HalFactory& factory_slot() {
    static auto* f = new HalFactory;
    return *f;
}

}  // namespace

std::shared_ptr<AudioHal> make_alsa_hal(std::chrono::milliseconds poll_interval) {
    return std::make_shared<AlsaHal>(poll_interval);
}

std::shared_ptr<AudioHal> resolve_device_binding() {
    // The factory is copied under the lock and called outside it, so a factory may itself call
    // set_hal_factory.
    HalFactory factory;
    {
        std::lock_guard lock(factory_mutex());
        factory = factory_slot();
    }
    if (factory) return factory();
    return make_alsa_hal();
}

void set_hal_factory(HalFactory factory) {
    std::lock_guard lock(factory_mutex());
    // An empty factory makes resolve_device_binding build the ALSA HAL again.
    factory_slot() = std::move(factory);
}

void ensure_portaudio() {
    static std::mutex mu;
    static bool ready = false;
    std::lock_guard lock(mu);
    // Pa_Initialize runs once per process on success. A failure throws and leaves ready false, so
    // the next call tries again.
    if (ready) return;
    const PaError err = Pa_Initialize();
    if (err != paNoError) throw std::runtime_error(fmt::format("Pa_Initialize failed: {} ({})", Pa_GetErrorText(err), static_cast<int>(err)));
    ready = true;
}

bool raise_audio_thread_priority() { return platform::raise_thread_priority(); }

// ---- FakeAudioHal ----

int FakeAudioHal::add_listener(ObjectId object, Selector selector, ListenerProc proc) {
    std::lock_guard lock(mu_);
    listeners_.push_back({object, selector, std::move(proc)});
    // The registration is stored even when -1 is returned for object 0, and an empty proc is not
    // rejected.
    return object == 0 ? -1 : 0;  // object 0 is "no device": the platform refuses it
}

int FakeAudioHal::remove_listener(ObjectId object, Selector selector, const ListenerProc& proc) {
    std::lock_guard lock(mu_);
    return erase_registration(listeners_, object, selector, proc);
}

std::optional<std::uint32_t> FakeAudioHal::read_uint32(ObjectId object, Selector selector) {
    std::lock_guard lock(mu_);
    if (object == SYSTEM_OBJECT && selector == SEL_DEFAULT_INPUT) {
        if (default_fails_) return std::nullopt;
        // As in AlsaHal, the default reads as its registered id, or 0 when unset.
        return default_uid_ ? object_id_for(*default_uid_) : 0u;
    }
    const auto uid = uid_for_object(object);
    if (!uid) return std::nullopt;
    const bool live = std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) { return d.uid == *uid; });
    if (selector == SEL_DEVICE_IS_ALIVE) return live ? 1u : 0u;
    // Running-somewhere never reads as 1: a listed device gives 0, and any other gives none.
    if (selector == SEL_RUNNING_SOMEWHERE) return live ? std::optional<std::uint32_t>(0u) : std::nullopt;
    return std::nullopt;
}

std::optional<double> FakeAudioHal::read_float64(ObjectId, Selector selector) {
    std::lock_guard lock(mu_);
    // The rate is the same for every object.
    return selector == SEL_NOMINAL_RATE ? rate_ : std::nullopt;
}

std::optional<std::vector<InputDevice>> FakeAudioHal::input_devices() {
    std::lock_guard lock(mu_);
    if (list_fails_) return std::nullopt;
    return devices_;
}

std::optional<std::string> FakeAudioHal::default_input_uid() {
    std::lock_guard lock(mu_);
    return default_fails_ ? std::nullopt : default_uid_;
}

void FakeAudioHal::set_devices(std::vector<InputDevice> devices) {
    std::lock_guard lock(mu_);
    devices_ = std::move(devices);
}
void FakeAudioHal::set_default(std::optional<std::string> uid) {
    std::lock_guard lock(mu_);
    default_uid_ = std::move(uid);
}
void FakeAudioHal::set_list_fails(bool fails) {
    std::lock_guard lock(mu_);
    list_fails_ = fails;
}
void FakeAudioHal::set_default_read_fails(bool fails) {
    std::lock_guard lock(mu_);
    default_fails_ = fails;
}
void FakeAudioHal::set_sample_rate(std::optional<double> rate) {
    std::lock_guard lock(mu_);
    rate_ = rate;
}

// Works like AlsaHal's notify: procs are collected under the lock and called outside it.
void FakeAudioHal::fire(ObjectId object, Selector selector) {
    std::vector<ListenerProc> procs;
    {
        std::lock_guard lock(mu_);
        for (const auto& r : listeners_)
            if (r.object == object && r.selector == selector) procs.push_back(r.proc);
    }
    for (const auto& proc : procs) (*proc)(object);
}

// Pairs come in registration order with duplicates kept; the procs themselves are not exposed.
std::vector<std::pair<ObjectId, Selector>> FakeAudioHal::registrations() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<ObjectId, Selector>> out;
    for (const auto& r : listeners_) out.emplace_back(r.object, r.selector);
    return out;
}

}  // namespace murvex::platform::audio_devices
