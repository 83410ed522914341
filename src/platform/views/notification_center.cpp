/*
 * Keeps a flat list of observer entries, each with its own sequential id, and delivers a posted
 * notice to every entry whose name matches and whose object is null or equals the sender.
 * add_observer returns a closure that erases by id, so detaching works wherever the entry has
 * since moved in the list. post first snapshots the matching ids, then looks each one up again
 * before calling it, so observers may detach themselves or others during delivery.
 */
#include "platform/views/notification_center.hpp"

#include <algorithm>
#include <exception>

#include "platform/log.hpp"

namespace murvex::platform::views {

NotificationCenter& NotificationCenter::default_center() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Detach NotificationCenter::add_observer(const std::string& name, const void* object,
                                                            Observer fn) {
    const auto id = next_id_++;
    entries_.push_back({id, name, object, std::move(fn)});
    return [this, id] {
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; }),
                       entries_.end());
    };
}

void NotificationCenter::post(const std::string& name, const void* object,
                              std::map<std::string, std::string> user_info) {
    const Notification note{name, object, std::move(user_info)};
    // Observers may detach themselves or others while the notice is delivered.
    std::vector<std::uint64_t> ids;
    for (const auto& e : entries_)
        if (e.name == name && (e.object == nullptr || e.object == object)) ids.push_back(e.id);
    for (auto id : ids) {
        auto it = std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.id == id; });
        if (it == entries_.end()) continue;
        // The function is copied before the call so it stays alive even if the observer erases its
        // own entry, which would otherwise destroy the stored function while it runs.
        Observer fn = it->fn;
        try {
            fn(note);
        } catch (...) {
            log::get_logger("murvex.views").exception("notice observer failed: {}", name);
        }
    }
}

std::size_t NotificationCenter::observer_count(const std::string& name) const {
    return std::size_t(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; }));
}

}  // namespace murvex::platform::views
