// The re-paste chord (Control+Command+V by default): a system hot key that
// pastes the newest transcript again into whatever has focus. Everything here
// runs on the main thread; every failure is logged and swallowed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/desktop.hpp"
#include "platform/log.hpp"

namespace murvex::daemon::repaste {

inline constexpr std::uint32_t EVENT_CLASS_KEYBOARD = 1801812322;  // "keyb"
inline constexpr std::int64_t KIND_PRESSED = 5;
inline constexpr std::int64_t KIND_RELEASED = 6;
inline constexpr std::uint16_t V_KEYCODE = 9;
inline constexpr std::array<std::uint16_t, 5> PRE_PASTE_KEYCODES{9, 55, 54, 59, 62};
inline constexpr std::int64_t CHORD_MASK = 0x40000 | 0x100000;
inline constexpr std::int64_t SENTINEL = -1;
inline constexpr std::uint32_t HOTKEY_SIGNATURE = ('M' << 24) | ('R' << 16) | ('V' << 8) | 'X';
inline constexpr std::uint32_t HOTKEY_ID = 1;
inline constexpr double MENU_PASTE_DELAY_S = 0.15;

// (virtual key code, hot-key modifier mask).
using Chord = std::pair<std::uint32_t, std::uint32_t>;
inline constexpr Chord REPASTE_CHORD_DEFAULT{9, 0x1100};

// Where the chord setting and the newest transcript come from. Without a
// chord source the settings file's `repaste_chord` is read at every arming;
// the history database's newest transcript is wired here by the application.
struct Sources {
    std::function<Chord()> chord;                              // read at every arming
    std::function<std::optional<std::string>()> last_text;   // may throw (a database error)
};
void configure(Sources sources);

void register_();   // arms the chord; idempotent; never throws
void unregister();  // disarms; idempotent; never throws
// Pastes the newest transcript on the caller's thread, or logs that there is none.
void repaste_last(const platform::log::Logger& logger);

// The hot-key handler (main thread). Returns the success status for every event.
int callback(const platform::desktop::HotKeyEvent& event);

bool registered();
int fire_count();
void reset_for_testing();

}  // namespace murvex::daemon::repaste
