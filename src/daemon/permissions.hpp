// Privacy permissions: reads, requests and the settings links; local
// notifications; the self-restart; and the one predicate that says whether
// Input Monitoring is a permission of its own on this system.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace murvex::daemon::permissions {

namespace MicStatus {
inline constexpr int NOT_DETERMINED = 0;
inline constexpr int RESTRICTED = 1;
inline constexpr int DENIED = 2;
inline constexpr int GRANTED = 3;
}  // namespace MicStatus

namespace PermissionCategory {
inline constexpr const char* MICROPHONE = "microphone";
inline constexpr const char* ACCESSIBILITY = "accessibility";
inline constexpr const char* INPUT_MONITORING = "input_monitoring";
inline constexpr const char* NOTIFICATIONS = "notifications";
}  // namespace PermissionCategory

// What the running flavour is, as the settings module decides it (a test
// may pretend to be the other flavour).
struct Flavour {
    bool is_dev = false;
    std::filesystem::path config_dir;  // the per-flavour settings folder
    std::string bundle_id;             // "com.murvex.app" or "com.murvex.app.dev"
};
Flavour flavour();
void set_flavour(std::optional<Flavour> flavour);  // none: derive again

// The category-to-deep-link table for the running flavour.
std::map<std::string, std::string> settings_urls();

int check_microphone();
bool microphone_granted();
void request_microphone(std::function<void(bool)> completion = nullptr);
bool check_accessibility();
bool prompt_accessibility();
bool check_input_monitoring();
bool input_monitoring_granted();
bool request_input_monitoring();
bool open_settings(const std::string& category);
bool all_permissions_granted();

// True when Input Monitoring is a separate permission here. Never prompts,
// never throws, reads everything afresh on every call.
bool im_required();

// Notifications.
bool check_notifications();
void register_notifications();
void notify(const std::string& title, const std::string& body);
// A fresh random version-4 UUID in its 36-character form.
std::string new_uuid();

// Self-restart. The relaunch helper waits for `old_pid` to end (at most 100
// checks, 0.1 s apart), then starts `program`. Both travel as arguments of a
// fixed script, never as script text.
std::vector<std::string> relaunch_helper_argv(pid_t old_pid, const std::string& program);
// Starts the helper for this process and the running bundle; throws when it cannot.
bool relaunch_via_new_instance();
// Starts the helper, then ends the application; on a failed start logs and returns.
void restart_self();
// How the application ends (a test replaces it); the main loop's terminate by default.
void set_terminate_for_testing(std::function<void()> terminate);

}  // namespace murvex::daemon::permissions
