// The way out of a press refused because nobody is signed in: the main
// window opens on Settings (whose first card signs in) a moment after the
// signed-out card has shown, at most once per _OFFER_DEBOUNCE_SEC, and never
// over the setup wizard or an open main window.
#pragma once

#include <functional>

namespace murvex::daemon {
class MurvexDaemon;
}

namespace murvex::daemon::signin_route {

inline constexpr double _OFFER_DEBOUNCE_SEC = 6.0;
inline constexpr double _CARD_REVEAL_SEC = 0.35;

// What the route looks at and opens, all on the main thread.
struct Surfaces {
    std::function<bool()> onboarding_visible;
    std::function<bool()> window_visible;
    std::function<void()> open_settings;
};

// From the thread of the refused press; returns at once.
void offer(MurvexDaemon& daemon);
void offer(Surfaces surfaces);

// The setup wizard's visibility, plugged in by the user interface.
void set_onboarding_visible_query(std::function<bool()> query);

void _open_account_surface(const Surfaces& surfaces);

void reset_for_testing();

}  // namespace murvex::daemon::signin_route
