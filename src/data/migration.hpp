// The user-data layout at every start: the one-time move of the earlier
// layout's folders, the clean-up of its launch agents, the folders of this
// layout and the settings file seeded from the bundle's template.
// Logs on "murvex.migration".
#pragma once

#include <array>
#include <chrono>
#include <string_view>

#include "platform/log.hpp"

namespace murvex::data::migration {

inline constexpr std::array<std::string_view, 4> LEGACY_BUNDLE_IDS = {
    "com.qrn.quillane",
    "com.qrn.quillane.dev",
    "com.qrn.quillane.keepalive",
    "com.qrn.quillane.dev.keepalive",
};

// True when no settings file existed before this start (after the move).
// Throws std::filesystem::filesystem_error when a folder cannot be created or
// the template cannot be copied.
bool bootstrap_user_data();

void migrate_from_legacy();

// Unloads (at most `timeout` each) and deletes the earlier layout's agent files.
void _unload_legacy_launch_agents(const platform::log::Logger& log,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace murvex::data::migration
