/*
 * Debounces sign-in offers and opens the settings window a moment later, unless the setup wizard
 * or the main window is already showing. offer(daemon) wraps the plugged-in wizard query and the
 * daemon's window services into Surfaces. offer(Surfaces) checks and records the last-offer time,
 * then schedules _open_account_surface on the main loop after _CARD_REVEAL_SEC. The wizard query
 * is guarded by a mutex because it is set by the user interface and read inside the scheduled
 * callback.
 */
#include "daemon/signin_route.hpp"

#include <atomic>
#include <mutex>

#include "daemon/murvex.hpp"
#include "platform/log.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::signin_route {
namespace {

namespace plog = platform::log;
namespace rl = platform::runloop;

const plog::Logger& log() {
    static const auto* l = new plog::Logger(plog::get_logger("murvex.signin_route"));
    return *l;
}

// Main-loop seconds of the last offer that passed the debounce; the initial 0.0 lets the first
// offer through, and reset_for_testing restores it.
std::atomic<double> _last_offer_ts{0.0};

std::mutex query_mu;
std::function<bool()> onboarding_query;

double now_seconds() {
    return std::chrono::duration<double>(rl::main_loop().now().time_since_epoch()).count();
}

}  // namespace

void set_onboarding_visible_query(std::function<bool()> query) {
    std::lock_guard lock(query_mu);
    onboarding_query = std::move(query);
}

void offer(MurvexDaemon& daemon) {
    offer(Surfaces{
        [] {
            std::lock_guard lock(query_mu);
            // An unset query counts as the wizard not being visible.
            return onboarding_query ? onboarding_query() : false;
        },
        [&daemon] { return daemon.svc().is_window_visible(); },
        [&daemon] { daemon.svc().open_window("settings", daemon); },
    });
}

void offer(Surfaces surfaces) {
    const double now = now_seconds();
    // Example: offers at 10.0 s and 14.0 s give 4.0 < 6.0, so the second is dropped and the stored
    // time stays 10.0; an offer at 16.5 s passes.
    if (now - _last_offer_ts.load() < _OFFER_DEBOUNCE_SEC) {
        log().info("sign-in route debounced");
        return;
    }
    _last_offer_ts.store(now);
    rl::main_loop().call_later(rl::seconds(_CARD_REVEAL_SEC),
                               [surfaces = std::move(surfaces)] { _open_account_surface(surfaces); });
}

void _open_account_surface(const Surfaces& surfaces) {
    // Each probe is optional; a missing one never suppresses the route.
    if (surfaces.onboarding_visible && surfaces.onboarding_visible()) {
        log().info("sign-in route suppressed: the setup wizard is on screen");
        return;
    }
    if (surfaces.window_visible && surfaces.window_visible()) {
        log().info("sign-in route suppressed: the window is already open");
        return;
    }
    if (surfaces.open_settings) surfaces.open_settings();
}

void reset_for_testing() { _last_offer_ts.store(0.0); }

}  // namespace murvex::daemon::signin_route
