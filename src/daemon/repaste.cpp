/*
 * Arms a system hot key whose handler pastes the newest transcript again. register_ probes the
 * desktop bridge once through load_carbon, installs the event handler, then registers the chord,
 * removing the handler if that second step fails, and adds an exit handler that calls unregister.
 * Each hot-key event goes through callback, which logs instrumentation via log_fire and pastes
 * only on a press that the live Control and Command flags back. State is a process-wide singleton;
 * Sources sit behind their own mutex and are copied out before use.
 */
#include "daemon/repaste.hpp"

#include <mutex>

#include <fmt/format.h>

#include "daemon/paste.hpp"
#include "data/config.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::repaste {
namespace {

namespace desktop = platform::desktop;

const platform::log::Logger& logger() {
    static const platform::log::Logger l = platform::log::get_logger("murvex.repaste");
    return l;
}

// Main-thread state, except the sources, which the application sets once.
struct State {
    // Set once the probe in load_carbon finishes; unregister does nothing until it is true.
    bool loaded = false;
    // False when the event kind and time accessors threw Unavailable during the probe.
    bool inspection = true;
    bool handler_installed = false;
    // Both refs are zero when nothing is held; unregister checks the hot-key ref and
    // handler_installed to decide what to release.
    std::uint64_t handler_ref = 0;
    std::uint64_t hotkey_ref = 0;
    bool registered = false;
    // Counts every event that reaches log_fire, pressed or not, and numbers the fire log lines.
    int fire_count = 0;
    // Zero until the first fire, which makes the first logged gap 0.
    double last_fire_at = 0.0;
};
State& state() {
    // Allocated and never deleted, so it is not destroyed at exit and stays usable from the exit
    // handler that calls unregister.
    static auto* s = new State;
    return *s;
}
std::mutex& sources_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
Sources& sources_slot() {
    static auto* s = new Sources;
    return *s;
}
// Returns a copy taken under the lock, so callers run the source functions without holding it.
Sources sources() {
    std::lock_guard lock(sources_mutex());
    return sources_slot();
}

template <typename T, typename F>
T read(F&& fn, T fallback) {
    // Any exception from fn becomes fallback, so one failing read in log_fire does not stop the
    // others.
    try {
        return fn();
    } catch (...) {
        return fallback;
    }
}

// Formats the magnitude in hex with a leading minus for negatives, so SENTINEL prints as "-1" and
// the fire log shows flags=0x-1.
std::string hex(std::int64_t v) { return v < 0 ? fmt::format("-{:x}", -v) : fmt::format("{:x}", v); }

void load_carbon() {
    auto& s = state();
    if (s.loaded) return;
    auto& d = desktop::current();
    // Calling both accessors on a default event is the probe. Only Unavailable is handled here;
    // any other exception leaves loaded false and reaches register_'s catch, so a later register_
    // probes again.
    try {
        d.event_kind(desktop::HotKeyEvent{});
        d.event_time(desktop::HotKeyEvent{});
        s.inspection = true;
    } catch (const desktop::Unavailable&) {
        logger().warning("repaste: Carbon event-inspection symbols unavailable");
        s.inspection = false;
    }
    s.loaded = true;
}

std::pair<std::int64_t, std::int64_t> log_fire(const desktop::HotKeyEvent& event, double now) {
    auto& s = state();
    auto& d = desktop::current();
    const int number = ++s.fire_count;
    // Example: fires at 10.0 and 10.4 log gaps 0.000 and 0.400.
    const double gap = s.last_fire_at != 0.0 ? now - s.last_fire_at : 0.0;
    s.last_fire_at = now;
    const std::int64_t kind = read<std::int64_t>([&] { return static_cast<std::int64_t>(d.event_kind(event)); }, SENTINEL);
    const std::int64_t flags = read<std::int64_t>([&] { return static_cast<std::int64_t>(d.modifier_flags()); }, SENTINEL);
    // Lag is the event's age at the handler's start time; -1 marks a failed read, as it does for
    // v.
    const double lag = read<double>([&] { return now - d.event_time(event); }, -1.0);
    const int v = read<int>([&] { return d.key_state(V_KEYCODE) ? 1 : 0; }, -1);
    logger().info("repaste fire #{} kind={} lag={} gap={} flags=0x{} v={}", number, kind, fmt::format("{:.3f}", lag),
                  fmt::format("{:.3f}", gap), hex(flags), v);
    return {kind, flags};
}

void release_keys() {
    auto& d = desktop::current();
    // Posts a key-up event for each listed key code before the paste.
    for (auto code : PRE_PASTE_KEYCODES) d.post_key_event({code, false, 0});
}

void do_paste() { repaste_last(logger()); }

Chord settings_chord() {
    const auto [keycode, mask] = data::config::repaste_chord();
    return {static_cast<std::uint32_t>(keycode), static_cast<std::uint32_t>(mask)};
}

}  // namespace

void configure(Sources s) {
    std::lock_guard lock(sources_mutex());
    sources_slot() = std::move(s);
}

void repaste_last(const platform::log::Logger& log) {
    auto src = sources();
    // A missing source and a nullopt result are treated alike. An exception from last_text is not
    // caught here.
    std::optional<std::string> text = src.last_text ? src.last_text() : std::nullopt;
    if (!text || text->empty()) {
        log.info("repaste: last_text() empty, nothing to paste");
        return;
    }
    paste::paste_text(*text, log);
}

int callback(const desktop::HotKeyEvent& event) {
    const double started = desktop::steady_seconds();
    std::int64_t kind = SENTINEL;
    std::int64_t flags = SENTINEL;
    try {
        std::tie(kind, flags) = log_fire(event, started);
    } catch (...) {
        // Resetting both to SENTINEL makes the check below refuse the paste when instrumentation
        // failed.
        kind = flags = SENTINEL;
        logger().exception("repaste: fire instrumentation failed");
    }
    // flags >= 0 rejects SENTINEL, so a failed flag read never counts as the chord being held.
    try {
        // A press edge that the live HID state backs with both Control and Command.
        if (kind == KIND_PRESSED && flags >= 0 && (flags & CHORD_MASK) == CHORD_MASK) {
            release_keys();
            do_paste();
        } else {
            logger().info("repaste refused #{} kind={} flags=0x{}", state().fire_count, kind, hex(flags));
        }
    } catch (...) {
        logger().exception("repaste: fire handler crashed");
    }
    logger().info("repaste fire #{} done in {}s", state().fire_count,
                  fmt::format("{:.3f}", desktop::steady_seconds() - started));
    // Zero is returned for every event, whether it pasted or was refused.
    return 0;
}

void register_() {
    auto& s = state();
    // Already armed means nothing is done, so repeated calls do not install a second handler.
    if (s.registered) return;
    try {
        load_carbon();
    } catch (...) {
        logger().exception("repaste: Carbon bridge unavailable, chord not armed");
        return;
    }
    try {
        auto src = sources();
        // A configured chord source wins; otherwise the settings file is read now, at this arming.
        const Chord chord = src.chord ? src.chord() : settings_chord();
        auto& d = desktop::current();
        std::uint64_t handler_ref = 0;
        int status = d.install_hot_key_handler([](const desktop::HotKeyEvent& e) { return callback(e); }, handler_ref);
        if (status != 0) {
            logger().error("repaste: InstallEventHandler failed: {}", status);
            return;
        }
        s.handler_installed = true;
        s.handler_ref = handler_ref;
        std::uint64_t hotkey_ref = 0;
        status = d.register_hot_key(chord.first, chord.second, HOTKEY_SIGNATURE, HOTKEY_ID, hotkey_ref);
        if (status != 0) {
            logger().error("repaste: RegisterEventHotKey failed: {}", status);
            // Rolls back the handler, so a failed arming leaves nothing installed and registered
            // stays false.
            d.remove_hot_key_handler(s.handler_ref);
            s.handler_installed = false;
            s.handler_ref = 0;
            return;
        }
        s.hotkey_ref = hotkey_ref;
        s.registered = true;
        // Added at each successful arming. Later runs after a teardown find nothing held and only
        // clear registered.
        platform::runloop::main_loop().add_exit_handler([] { unregister(); });
        logger().info("repaste armed: keycode={} modifiers=0x{}", chord.first, hex(chord.second));
    } catch (...) {
        logger().exception("repaste: arming failed, chord not registered");
    }
}

void unregister() {
    auto& s = state();
    // Without a probe nothing can be held. loaded is never cleared, so a later register_ skips the
    // probe.
    if (!s.loaded) return;
    try {
        auto& d = desktop::current();
        if (s.hotkey_ref) {
            d.unregister_hot_key(s.hotkey_ref);
            s.hotkey_ref = 0;
        }
        if (s.handler_installed) {
            d.remove_hot_key_handler(s.handler_ref);
            s.handler_ref = 0;
            s.handler_installed = false;
        }
    } catch (...) {
        logger().exception("repaste: teardown failed");
    }
    // Cleared even when teardown threw, so a later register_ tries to arm again.
    s.registered = false;
}

bool registered() { return state().registered; }
int fire_count() { return state().fire_count; }

void reset_for_testing() {
    // Replaces the singleton and the sources without releasing anything the desktop bridge still
    // holds.
    state() = State{};
    configure({});
}

}  // namespace murvex::daemon::repaste
