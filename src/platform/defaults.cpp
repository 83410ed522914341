/*
 * Stores user defaults as one JSON object per bundle identifier and re-reads the whole file on
 * every get, set and remove. Writers in this process are serialized by one mutex. Each set or
 * remove reads the file, changes one key and rewrites the file through fs::atomic_write.
 */
#include "platform/defaults.hpp"

#include <mutex>

#include "platform/bundle.hpp"
#include "platform/fs.hpp"

namespace murvex::platform::defaults {
namespace {
// Allocated and never freed, so the mutex stays usable even while static objects are being
// destroyed at exit. It orders writers in this process only.
std::mutex& write_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
}  // namespace

UserDefaults::UserDefaults(std::string bundle_identifier) : identifier_(std::move(bundle_identifier)) {}

std::filesystem::path UserDefaults::path() const {
    return fs::library_root() / "Preferences" / (identifier_ + ".json");
}

nlohmann::ordered_json UserDefaults::read() const {
    auto text = fs::read_file(path(), 4 << 20);
    if (!text) return nlohmann::ordered_json::object();
    // With exceptions off, bad JSON parses to a discarded value rather than throwing. That value,
    // like any valid non-object document, is replaced by an empty object, so a later set rewrites
    // the file holding only its own key.
    auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    return doc.is_object() ? doc : nlohmann::ordered_json::object();
}

std::optional<nlohmann::json> UserDefaults::get(const std::string& key) const {
    auto doc = read();
    auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    // Converted from the ordered form, so callers get a plain json value.
    return nlohmann::json(*it);
}

bool UserDefaults::set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard lock(write_mutex());
    auto doc = read();
    doc[key] = value;
    return fs::atomic_write(path(), doc.dump(2));
}

bool UserDefaults::remove(const std::string& key) {
    std::lock_guard lock(write_mutex());
    auto doc = read();
    doc.erase(key);
    return fs::atomic_write(path(), doc.dump(2));
}

UserDefaults standard() {
    auto id = bundle::bundle_identifier();
    // An empty bundle identifier falls back to "murvex", giving
    // "<Library>/Preferences/murvex.json".
    return UserDefaults(id.empty() ? "murvex" : id);
}

}  // namespace murvex::platform::defaults
