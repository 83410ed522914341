#include "daemon/capture/device_resolver.hpp"

#include <chrono>
#include <variant>
#include <vector>

#include "daemon/capture/devices.hpp"
#include "data/config.hpp"
#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace murvex::daemon::capture::device_resolver {

namespace {

const platform::log::Logger& logger() {
    static const auto* log = new platform::log::Logger(platform::log::get_logger("murvex.capture"));
    return *log;
}

std::optional<std::string> text_or_none(const nlohmann::ordered_json& record, const char* key) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// None when the record carries no readable device list.
std::optional<std::vector<std::string>> uid_list(const nlohmann::ordered_json& record) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("available_uids");
    if (it == record.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& uid : *it)
        if (uid.is_string()) out.push_back(uid.get<std::string>());
    return out;
}

// The pin as stored in the settings file, read afresh for every payload.
std::optional<std::string> selected_uid() {
    const auto config = data::config::load_config();
    const bool stored = config.is_object() && config.contains("input_device_uid");
    return data::config::_normalize_input_device_uid(stored ? config["input_device_uid"] : data::config::Json());
}

}  // namespace

// ---- ResolverClock ----

ResolverClock::ResolverClock(double settle_sec, double settle_max_sec)
    : settle_sec_(settle_sec), settle_max_sec_(settle_max_sec) {}

bool ResolverClock::settle(const provider::Event& rearm) const {
    if (settle_sec_ <= 0.0) return rearm.is_set();
    return rearm.wait(settle_sec_);
}

double ResolverClock::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- DeviceResolver ----

DeviceResolver::DeviceResolver(std::shared_ptr<Supervisor> sup, std::shared_ptr<ResolverClock> clock)
    : sup_(std::move(sup)), clock_(clock ? std::move(clock) : std::make_shared<ResolverClock>()) {}

void DeviceResolver::on_event(const ChildPtr& child, const nlohmann::ordered_json& payload) {
    // Events of a fresh child that is not yet current, or of a retired one,
    // are not live device state of the child we record from.
    if (sup_->current_child() != child) return;
    {
        std::lock_guard lock(lock_);
        pending_ = payload;
        newer_.set();
        if (running_) return;  // the running worker takes it
        running_ = true;
    }
    try {
        platform::spawn("device-resolver", [self = shared_from_this()] { self->loop(); });
    } catch (...) {
        // Without this the flag would stay set and no payload would ever be
        // handled again; the next event tries another worker.
        {
            std::lock_guard lock(lock_);
            running_ = false;
        }
        logger().exception("device resolver worker could not start");
    }
}

void DeviceResolver::loop() {
    for (;;) {
        {
            std::lock_guard lock(lock_);
            if (!pending_) {
                running_ = false;
                return;
            }
        }
        newer_.clear();
        // Trailing debounce: go on after a quiet settle time, or once a storm
        // has held the payload for the cap.
        const double started = clock_->now();
        while (clock_->settle(newer_)) {
            newer_.clear();
            if (clock_->now() - started >= clock_->settle_max_sec()) break;
        }
        Payload payload;
        {
            std::lock_guard lock(lock_);
            if (!pending_) continue;
            payload = std::move(*pending_);
            pending_.reset();
        }
        device_events::notify(payload);
        try {
            apply(payload);
        } catch (...) {
            logger().exception("device resolve failed - dropping this payload");
        }
    }
}

void DeviceResolver::apply(const Payload& payload) {
    const auto available = uid_list(payload);
    if (!available) {
        // A passing read failure says nothing about the device set: it must
        // never move the user off a pinned microphone.
        logger().info("device payload carries no readable enumeration - ignored");
        return;
    }
    Target open_target;
    {
        std::lock_guard lock(state_mu_);
        last_payload_ = payload;
        open_target = open_target_;
    }
    if (sup_->shutting_down()) return;

    const auto os_default = text_or_none(payload, "default_uid");
    const auto resolved = devices::resolve(selected_uid(), *available, os_default);
    const std::optional<std::string> effective =
        std::holds_alternative<devices::Sentinel>(resolved) ? os_default : std::get<std::string>(resolved);

    const std::set<std::string> device_set(available->begin(), available->end());
    bool suppressed;
    {
        std::lock_guard lock(state_mu_);
        suppressed = unbindable_ && unbindable_->first == effective && unbindable_->second == device_set;
    }
    if (suppressed) {
        logger().info("device switch suppressed: uid={} proven unbindable under current device set",
                      devices::uid_tag(effective));
        return;
    }
    if (!open_target.seeded) {
        seed();  // the boot baseline never switches
        return;
    }
    if (effective == open_target.uid) return;
    if (sup_->recording()) return;  // the record-end replay applies it
    if (!sup_->retarget("device_event")) return;

    const ChildPtr child = sup_->current_child();
    const provider::DeviceStatus report = child ? child->device_status() : provider::DeviceStatus::object();
    const auto fell_back = report.is_object() ? report.find("device_fell_back") : report.end();
    const auto proven_under = uid_list(report);
    if (fell_back != report.end() && fell_back->is_boolean() && fell_back->get<bool>() && proven_under) {
        std::lock_guard lock(state_mu_);
        unbindable_ = Memo{text_or_none(report, "device_requested"),
                           std::set<std::string>(proven_under->begin(), proven_under->end())};
    }
}

// Seeds the open target from the current child's own report of its open.
// A child swap in between (seen as a new generation) leaves it unseeded for
// the next payload rather than seeding from a child that is no longer live.
void DeviceResolver::seed() {
    std::uint64_t generation;
    {
        std::lock_guard lock(state_mu_);
        if (open_target_.seeded) return;
        generation = generation_;
    }
    const ChildPtr child = sup_->current_child();
    const provider::DeviceStatus report = child ? child->device_status() : provider::DeviceStatus::object();
    if (!report.is_object() || !report.contains("device_uid")) return;
    std::lock_guard lock(state_mu_);
    if (generation_ != generation || open_target_.seeded) return;
    reset_locked(report);
}

void DeviceResolver::reset_target(const provider::DeviceStatus& status) {
    std::lock_guard lock(state_mu_);
    ++generation_;
    reset_locked(status);
}

void DeviceResolver::reset_locked(const provider::DeviceStatus& status) {
    const bool reported = status.is_object() && status.contains("device_uid");
    open_target_ = reported ? Target{true, text_or_none(status, "device_uid")} : Target{};
    if (!status.is_object()) return;
    auto fell_back = status.find("device_fell_back");
    // A clean bind: the pin binds now, or no pin is in play.
    if (fell_back != status.end() && fell_back->is_boolean() && !fell_back->get<bool>()) unbindable_.reset();
}

void DeviceResolver::reevaluate() {
    std::optional<Payload> payload;
    {
        std::lock_guard lock(state_mu_);
        payload = last_payload_;
    }
    if (!payload) return;
    on_event(sup_->current_child(), *payload);
}

bool DeviceResolver::worker_running() {
    std::lock_guard lock(lock_);
    return running_;
}

DeviceResolver::Target DeviceResolver::open_target() {
    std::lock_guard lock(state_mu_);
    return open_target_;
}

std::optional<DeviceResolver::Memo> DeviceResolver::unbindable() {
    std::lock_guard lock(state_mu_);
    return unbindable_;
}

void install() {
    supervisor::set_resolver_factory([](supervisor::SupervisedCaptureProvider& sup) {
        return std::make_shared<DeviceResolver>(std::make_shared<SupervisorLink>(sup));
    });
}

}  // namespace murvex::daemon::capture::device_resolver
