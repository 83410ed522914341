// Launch at login with its one-time migrations, and the start-up gates: the
// Accessibility prompt, the sign-in callback, the deferred setup wizard and
// the identity mirror into error reporting.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/services.hpp"

namespace murvex::daemon {
class MurvexDaemon;
}

namespace murvex::daemon::boot {

// How long the legacy agent's bootout may take before it is killed.
inline constexpr int LAUNCHCTL_TIMEOUT_MS = 10'000;

// Register or unregister a launch agent by plist name; false on any failure.
// Every attempt that reaches the service clears the status cache.
bool sma_register(services::Services& svc, const std::string& plist_name);
bool sma_unregister(services::Services& svc, const std::string& plist_name);

// The one-time steps every application start runs, in this order.
void migrate_legacy_plist(services::Services& svc);
void apply_first_run_defaults(services::Services& svc, bool fresh_install);
void migrate_login_item(services::Services& svc);

// The "RunAtLoad" flag of an XML property list; throws when the text is not
// a property list whose top level is a dictionary.
bool plist_run_at_load(const std::string& text);

// Onboarded start: surfaces the Accessibility prompt when not trusted.
std::optional<bool> ensure_accessibility_prompted(services::Services& svc);

// The custom-scheme route "auth".
void on_auth_callback(services::Services& svc, const std::string& url, const services::UrlParams& params);

// Not-onboarded start: opens the setup wizard at the event loop's first pass.
void bootstrap_onboarding_after_run(MurvexDaemon& daemon);

// The finish of a first completion: launch at login on, then a fresh process.
std::function<void()> onboarding_finish(MurvexDaemon& daemon);

// Mirrors the signed-in uid (never the e-mail) into error reporting.
void wire_sentry_user_context(services::Services& svc);

}  // namespace murvex::daemon::boot
