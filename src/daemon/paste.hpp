// Delivers a text into the focused application: the pasteboard, a synthetic
// Command+V, and the pasteboard put back as it was.
#pragma once

#include <functional>
#include <string>

#include "platform/log.hpp"

namespace murvex::daemon::paste {

inline constexpr double WRITE_SETTLE_S = 0.15;  // pasteboard write -> focus probe
inline constexpr double RESTORE_DELAY_S = 0.5;  // keystroke -> restore

using OnPasted = std::function<void(const std::string& outcome)>;

// Blocks for at least 0.65 s. Returns the Accessibility grant read at the
// start: false means the keystroke was dropped by the system.
bool paste_text(const std::string& text, const platform::log::Logger& log, const OnPasted& on_pasted = nullptr);

// The two waits go through here; a test scripts them (none: real sleeps).
using Sleep = std::function<void(double seconds)>;
void set_sleep_for_testing(Sleep sleep);

}  // namespace murvex::daemon::paste
