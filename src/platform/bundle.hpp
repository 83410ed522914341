// The application bundle: `<Name>.app/Contents/` with Info.json, MacOS/,
// Resources/ and Frameworks/. A binary run outside a bundle has none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace murvex::platform::bundle {

struct Bundle {
    std::filesystem::path app_path;  // ".../Murvex.app"
    nlohmann::ordered_json info;     // Contents/Info.json

    std::filesystem::path contents() const { return app_path / "Contents"; }
    std::filesystem::path resources() const { return contents() / "Resources"; }
    std::filesystem::path frameworks() const { return contents() / "Frameworks"; }
    std::filesystem::path executable() const { return contents() / "MacOS" / "murvex"; }
    std::string string_value(const std::string& key) const;
    std::string identifier() const { return string_value("CFBundleIdentifier"); }
    std::string short_version() const { return string_value("CFBundleShortVersionString"); }
    std::string build() const { return string_value("CFBundleVersion"); }
};

// Reads `<app>/Contents/Info.json`; none when it is missing or not an object.
std::optional<Bundle> load(const std::filesystem::path& app_path);

// The bundle this executable runs from, or null outside one.
const Bundle* main_bundle();

// The bundle identifier, or "" outside a bundle.
std::string bundle_identifier();

// The bundle's Resources folder; outside a bundle, the source tree's copy.
std::filesystem::path resources_dir();

// Tests run outside a bundle; they may pretend to be inside one.
void set_main_bundle_for_testing(std::optional<Bundle> bundle);

}  // namespace murvex::platform::bundle
