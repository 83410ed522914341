// Failures the platform would otherwise lose land in the log: standard error
// becomes log records, escapes from main-thread callbacks are logged with one
// process-wide throttle, and a dying exception is recorded before the
// terminate handler it replaced runs.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace murvex::daemon::mainthread {

inline constexpr double THROTTLE_WINDOW_SEC = 60.0;
// The table keeps at most this many keys; the oldest window goes first.
inline constexpr std::size_t THROTTLE_MAX_KEYS = 1024;

// A throttle key: its fields name the failure site.
using ThrottleKey = std::vector<std::string>;

// False: report this failure in full now. True: a repeat inside the key's
// 60 s window (logged at DEBUG); the caller reports nothing more.
bool throttled(const ThrottleKey& key);

// (type name, innermost file, line); file and line are empty without a location.
ThrottleKey exception_key(const std::string& type_name, const std::optional<std::string>& file = std::nullopt,
                          std::optional<int> line = std::nullopt);

// The key's text form in the throttle's own lines: ('a', 'b').
std::string key_text(const ThrottleKey& key);

// Standard error (std::cerr, std::clog and the C stderr stream) becomes
// WARNING records "stderr: <line>" on "murvex.stderr". Descriptor 2 is left alone.
void install_stderr_capture();

// Escapes from main-thread callbacks posted through `post` or fired by shell
// timers are logged as ERROR "main-thread callback raised" on "murvex.appkit",
// throttled by exception type. Before this, they are written to standard error.
void install_appkit_exception_capture();

// Chains std::terminate: records the dying exception through `record`, then
// runs the terminate handler it replaced.
using ExceptionRecorder = std::function<void(const std::string& name, const std::string& reason)>;
void install_appkit_crash_capture(ExceptionRecorder record);

// Reports an exception that escaped a main-thread callback (see above).
void report_callback_exception(std::exception_ptr error) noexcept;

// Posts `fn` to the main loop; an escape goes to report_callback_exception.
void post(std::function<void()> fn);

// The per-thread line splitter behind the standard-error capture, exposed for tests.
std::size_t stderr_write(const std::string& text);
void stderr_flush();

// Tests drive the throttle with their own clock (seconds) and start from an empty table.
void set_throttle_clock_for_testing(std::function<double()> clock);
void reset_throttle_for_testing();
std::size_t throttle_table_size();

}  // namespace murvex::daemon::mainthread
