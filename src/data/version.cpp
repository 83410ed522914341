/*
 * Reports which build is running and which update channel it follows. The version comes from the
 * bundle's short version when the process runs inside the application's own bundle, and otherwise
 * from the trimmed VERSION file. The channel is beta only when the user defaults list beta among
 * the allowed channels. The VERSION path lives in a mutex-guarded slot so tests can point it
 * elsewhere. The noexcept functions swallow every exception and fall back to an empty or default
 * value.
 */
#include "data/version.hpp"

#include <mutex>

#include "data/text.hpp"
#include "platform/bundle.hpp"
#include "platform/defaults.hpp"
#include "platform/fs.hpp"

namespace murvex::data::version {
namespace {

constexpr std::string_view kBundlePrefix = "com.murvex.app";

struct VersionFile {
    std::mutex mu;
    std::optional<std::filesystem::path> override_path;
};

VersionFile& version_file_slot() {
    // Allocated and never freed, so the slot stays usable even while static objects are being
    // destroyed at exit.
    static auto* slot = new VersionFile;
    return *slot;
}

// Python-like text of a stored element: texts as they are, other values as JSON.
std::string element_text(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    // Booleans print as True or False, so an array element true is stored as the channel "True".
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.dump();
}

// Splits UTF-8 text into its characters (code points).
std::set<std::string> characters(const std::string& text) {
    std::set<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        // The length comes from the lead byte: 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. A
        // continuation or invalid lead byte counts as one character, and substr clamps a truncated
        // final sequence.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
        out.insert(text.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

bool running_in_murvex_bundle() noexcept {
    try {
        std::string id = platform::bundle::bundle_identifier();
        // This is a prefix match, so any identifier that starts with the prefix counts.
        return !id.empty() && id.starts_with(kBundlePrefix);
    } catch (...) {
        return false;
    }
}

std::filesystem::path version_file() {
    auto& slot = version_file_slot();
    std::lock_guard lock(slot.mu);
    if (slot.override_path) return *slot.override_path;
    // MURVEX_SOURCE_DIR is fixed at build time, so without an override this always points into the
    // source tree.
    return std::filesystem::path(MURVEX_SOURCE_DIR) / "VERSION";
}

void set_version_file_for_testing(std::optional<std::filesystem::path> path) {
    auto& slot = version_file_slot();
    std::lock_guard lock(slot.mu);
    slot.override_path = std::move(path);
}

std::string app_version() noexcept {
    try {
        if (running_in_murvex_bundle()) {
            if (const auto* bundle = platform::bundle::main_bundle()) {
                std::string short_version = bundle->short_version();
                if (!short_version.empty()) return short_version;
            }
        }
    } catch (...) {
    }
    try {
        // The read is capped at 1 << 16 bytes. A missing file, an unreadable file or one that is
        // only whitespace falls through to "".
        if (auto text = platform::fs::read_file(version_file(), 1 << 16)) {
            std::string trimmed = text::trim(*text);
            if (!trimmed.empty()) return trimmed;
        }
    } catch (...) {
    }
    return "";
}

std::set<std::string> allowed_update_channels() noexcept {
    try {
        auto stored = platform::defaults::standard().get(std::string(ALLOWED_CHANNELS_KEY));
        // A missing key gives an empty set, which update_channel maps to stable.
        if (!stored) return {};
        std::set<std::string> channels;
        if (stored->is_array()) {
            for (const auto& element : *stored) channels.insert(element_text(element));
        } else if (stored->is_object()) {
            // For a dictionary only the keys count; the values are ignored.
            for (const auto& [key, value] : stored->items()) channels.insert(key);
        } else if (stored->is_string()) {
            // A plain string becomes its set of single characters, so "beta" gives
            // {"a","b","e","t"}.
            channels = characters(stored->get<std::string>());
        }
        return channels;
    } catch (...) {
        return {};
    }
}

std::string update_channel() noexcept {
    try {
        // Beta only when the set holds exactly "beta". Any other content, or any failure, yields
        // stable.
        if (allowed_update_channels().count(std::string(BETA_CHANNEL))) return std::string(BETA_CHANNEL);
    } catch (...) {
    }
    return std::string(STABLE_CHANNEL);
}

}  // namespace murvex::data::version
