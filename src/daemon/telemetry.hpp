// Error reporting: the set-up (DSN, options, default tags, logging bridge,
// exception bridges), the two scrubbing hooks every event and breadcrumb
// pass, and the fatal and native-crash captures. The everyday calls
// (breadcrumb, set_tag, ...) are the front in data/telemetry.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "daemon/crash_reports.hpp"
#include "data/telemetry.hpp"

namespace murvex::daemon::telemetry {

using Json = nlohmann::ordered_json;

using data::telemetry::breadcrumb;
using data::telemetry::capture_exception;
using data::telemetry::capture_message;
using data::telemetry::capture_wedge;
using data::telemetry::clear_user;
using data::telemetry::flush;
using data::telemetry::set_tag;
using data::telemetry::set_user;

inline constexpr std::string_view SCRUB_KEYS[] = {"transcript", "audio", "refresh_token", "id_token",
                                                 "bearer",     "api_key", "password",     "secret"};
inline constexpr std::string_view SCRUB_BREADCRUMB_CATEGORIES[] = {"murvex.recording"};
inline constexpr std::string_view SCRUB_BREADCRUMB_PREFIXES[] = {"transcript:", "signed in as"};
// Where the client keeps the process's arguments in `extra`.
inline constexpr const char* ARGV_KEY = "sys.argv";

// Starts error reporting once, or leaves it off and says why in one line.
// Never throws.
void init();
bool initialized();

// MURVEX_SENTRY_DSN when set (empty: none), else the build's own DSN.
std::optional<std::string> resolve_dsn();
// The build's DSN: the bundle's Info.json "SentryDSN"; empty when the build has none.
std::string builtin_dsn();
// "murvex-desktop@<version>", or "@unknown" without a version.
std::string resolve_release();
// The settings store's answers (data/version), as the set-up reads them.
std::string app_version();
bool running_in_murvex_bundle();

// Hooks of the client; they edit in place and never throw.
Json& before_send(Json& event);
Json& before_send_breadcrumb(Json& breadcrumb);
Json scrub_value(const std::string& key, const Json& value);
Json scrub_dict(const Json& object);
Json scrub_list(const Json& items);
void scrub_event_text(Json& event);

// A dying exception: writes the sidecar (sent live), sends one fatal event
// and flushes for at most 2 s. Does nothing while reporting is off.
void capture_fatal_exception(const crash_reports::ExceptionInfo& exception);
// One converted crash report of an earlier run, on an isolated scope with
// that run's tags and no breadcrumbs of this one. Does not flush.
void capture_native_crash(const Json& event, const Json& scope_tags);
// The logging bridge stops turning this logger's records into reports.
void ignore_logger(const std::string& name);

// Tests: turns reporting off, removes the bridge and closes the client.
void reset_for_testing();
// Tests: runs inside the event hook after the text scrub, to make it fail.
void set_before_send_probe_for_testing(std::function<void(Json&)> probe);

}  // namespace murvex::daemon::telemetry
