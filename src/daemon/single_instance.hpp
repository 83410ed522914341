// One running instance per bundle identifier. The first instance holds a lock
// file and listens on a Unix socket (mode 0600, peers of another user refused);
// a second launch forwards its URL argument, or "reopen", to it and exits 0.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace murvex::daemon::single_instance {

// Where the socket and its lock live: $XDG_RUNTIME_DIR, unless the Library
// root is moved by MURVEX_USER_DATA_DIR or the variable is unset, in which
// case a private folder under the Library root.
std::filesystem::path socket_path(const std::string& bundle_id);

// Handles a message forwarded by a later launch, on the main loop.
using MessageHandler = std::function<void(const std::string& message)>;

// Checks for a running instance of this bundle. Another instance: forwards
// `message`, logs "another instance already running (pid=N); backing off" and
// exits 0. Otherwise this process takes the slot and starts listening; the
// listener is served once the main loop runs. Never throws; a failed check
// logs "single-instance check failed: ..." and lets the start go on.
void exit_if_already_running(const std::string& bundle_id, const std::string& message);

// Where forwarded messages go; messages that arrive first are kept until set.
void set_message_handler(MessageHandler handler);

// A later launch's side, exposed for tests: sends `message` to the instance
// listening at `path` and returns its process id, or none when nobody listens.
std::optional<int> forward(const std::filesystem::path& path, const std::string& message);

// Writes the desktop entry that registers this bundle's URL scheme into the
// bundle's Resources folder, when it is missing or differs. False on failure.
bool install_desktop_entry(const std::filesystem::path& resources_dir, const std::string& bundle_id,
                           const std::string& app_name, const std::string& scheme, const std::filesystem::path& exe);

}  // namespace murvex::daemon::single_instance
