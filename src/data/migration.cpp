/*
 * Prepares the user-data layout at each start. The earlier layout's data and logs folders are
 * renamed to their new places only when the new folder is absent, its launch agents are unloaded
 * and their files deleted, and then every folder of this layout is created and a missing settings
 * file is copied from the template. Failures to move or to remove an agent are logged and start-up
 * continues, while failures to create a folder or copy the template are thrown.
 */
#include "data/migration.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "data/config.hpp"
#include "platform/process.hpp"

namespace murvex::data::migration {
namespace stdfs = std::filesystem;

namespace {

// The move happens only while the new folder is absent: folders are never
// merged, since a merge could overwrite newer data.
void move_folder(const platform::log::Logger& log, const stdfs::path& from, const stdfs::path& to,
                 std::string_view done_line, std::string_view failed_line) {
    std::error_code ec;
    // The error_code overloads do not throw; a check that fails reports false, so an unreadable
    // source is skipped, and a target whose existence cannot be checked does not block the move.
    if (!stdfs::exists(from, ec) || stdfs::exists(to, ec)) return;
    try {
        stdfs::create_directories(to.parent_path());
        stdfs::rename(from, to);
        log.info(done_line, from.string(), to.string());
    } catch (const stdfs::filesystem_error& e) {
        // Logged rather than rethrown, so a failed rename leaves the start going with the new
        // folder still absent.
        log.error(failed_line, e.what());
    }
}

// A missing tool is not worth a child process (nor the log line of a failed start).
bool on_path(const std::string& tool) {
    // Walks PATH split on ':', skipping empty entries: with "/usr/bin:/bin" it tests
    // "/usr/bin/launchctl", then "/bin/launchctl", and the first executable hit wins.
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        auto dir = rest.substr(0, colon);
        if (!dir.empty() && ::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

void _unload_legacy_launch_agents(const platform::log::Logger& log, std::chrono::milliseconds timeout) {
    const auto agents = config::LAUNCH_AGENTS_DIR();
    std::error_code ec;
    if (!stdfs::exists(agents, ec)) return;
    const bool have_launchctl = on_path("launchctl");
    for (auto label : LEGACY_BUNDLE_IDS) {
        const auto plist = agents / (std::string(label) + ".plist");
        if (!stdfs::exists(plist, ec)) continue;
        if (have_launchctl) {
            try {
                // Unload failures are ignored so that the plist is still deleted below.
                platform::process::run_tool({"launchctl", "unload", plist.string()}, timeout, true);
            } catch (...) {
            }
        }
        // remove reports false with no error when the file has already vanished, so only a real
        // failure is logged.
        if (stdfs::remove(plist, ec)) {
            log.info("removed legacy LaunchAgent {}", plist.string());
        } else if (ec) {
            log.error("could not remove legacy plist {}: {}", plist.string(), ec.message());
        }
    }
}

void migrate_from_legacy() {
    const auto log = platform::log::get_logger("murvex.migration");
    move_folder(log, config::LEGACY_DATA_DIR(), config::USER_DATA_DIR(), "migrated user data {} -> {}",
                "user data migration failed: {}");
    move_folder(log, config::LEGACY_LOGS_DIR(), config::USER_LOGS_DIR(), "migrated logs {} -> {}",
                "logs migration failed: {}");
    _unload_legacy_launch_agents(log);
}

bool bootstrap_user_data() {
    // Must run before the folders below are created; otherwise the new folders would already exist
    // and move_folder would skip the move.
    migrate_from_legacy();
    const auto config_path = config::CONFIG_PATH();
    for (const auto& dir : {config::USER_DATA_DIR(), config_path.parent_path(), config::USER_LOGS_DIR(),
                            config::SOUNDS_DIR(), config::AUDIO_DIR()})
        stdfs::create_directories(dir);
    // Taken before the copy, so the result is true even when the template is missing and no
    // settings file gets written.
    const bool fresh = !stdfs::exists(config_path);
    const auto template_path = config::DEFAULT_CONFIG_PATH();
    // A plain copy: the language stays unset so that it is derived at every read.
    if (fresh && stdfs::exists(template_path)) stdfs::copy_file(template_path, config_path);
    return fresh;
}

}  // namespace murvex::data::migration
