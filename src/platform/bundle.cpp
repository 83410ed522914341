/*
 * Finds the application bundle the running executable sits in and parses its Contents/Info.json.
 * main_bundle runs detection once and caches the result, none included, in a process-wide slot
 * under a mutex. set_main_bundle_for_testing fills the same slot and marks it loaded, so detection
 * never runs after it. bundle_identifier and resources_dir both read through main_bundle.
 */
#include "platform/bundle.hpp"

#include <mutex>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace murvex::platform::bundle {
namespace {

struct Slot {
    std::mutex mu;
    bool loaded = false;
    std::optional<Bundle> bundle;
};

Slot& slot() {
    // Created once and never destroyed, so the slot outlives static destruction.
    static Slot* s = new Slot;
    return *s;
}

// Example: /A/Murvex.app/Contents/MacOS/murvex loads /A/Murvex.app. An executable whose parent is
// not MacOS, or whose grandparent is not Contents, gives none.
std::optional<Bundle> detect() {
    std::filesystem::path exe = process::self_executable();
    if (exe.empty()) return std::nullopt;
    const auto macos = exe.parent_path();
    const auto contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    return load(contents.parent_path());
}

}  // namespace

std::string Bundle::string_value(const std::string& key) const {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<Bundle> load(const std::filesystem::path& app_path) {
    auto text = fs::read_file(app_path / "Contents" / "Info.json", 1 << 20);
    if (!text) return std::nullopt;
    // With exceptions off, malformed text parses to a discarded value. A valid document that is
    // not an object is rejected too, so every Bundle's info is an object.
    auto info = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (info.is_discarded() || !info.is_object()) return std::nullopt;
    return Bundle{app_path, std::move(info)};
}

const Bundle* main_bundle() {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    if (!s.loaded) {
        s.bundle = detect();
        s.loaded = true;
    }
    // The pointer stays valid until set_main_bundle_for_testing replaces the slot's value.
    return s.bundle ? &*s.bundle : nullptr;
}

std::string bundle_identifier() {
    const Bundle* b = main_bundle();
    return b ? b->identifier() : std::string();
}

std::filesystem::path resources_dir() {
    if (const Bundle* b = main_bundle()) return b->resources();
    return std::filesystem::path(MURVEX_SOURCE_DIR) / "resources" / "bundle";
}

void set_main_bundle_for_testing(std::optional<Bundle> bundle) {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.bundle = std::move(bundle);
    s.loaded = true;
}

}  // namespace murvex::platform::bundle
