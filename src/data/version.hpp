// Which build is running: the version string and the update channel. Nothing
// is cached; every call reads the bundle, the VERSION file or the user
// defaults again, and none of them throws.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace murvex::data::version {

inline constexpr std::string_view ALLOWED_CHANNELS_KEY = "SUAllowedChannels";
inline constexpr std::string_view BETA_CHANNEL = "beta";
inline constexpr std::string_view STABLE_CHANNEL = "stable";

// Inside the application's own bundle (either flavour).
bool running_in_murvex_bundle() noexcept;
// The bundle's short version inside the own bundle, else the source tree's
// VERSION file trimmed, else "".
std::string app_version() noexcept;
std::set<std::string> allowed_update_channels() noexcept;
// "beta" or "stable".
std::string update_channel() noexcept;

// The source tree's VERSION file (fixed when the program is built).
std::filesystem::path version_file();
void set_version_file_for_testing(std::optional<std::filesystem::path> path);

}  // namespace murvex::data::version
