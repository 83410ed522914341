/*
 * Pastes text into the frontmost program by way of the general pasteboard. It saves every
 * representation the pasteboard holds, writes the text, and waits for it to settle. It then probes
 * the paste target, posts Command-V and waits again. Last it puts the saved contents back, unless
 * another program has written to the pasteboard in between. A test hook can replace the waits.
 */
#include "daemon/paste.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <pthread.h>

#include <fmt/format.h>

#include "daemon/paste_target.hpp"
#include "daemon/permissions.hpp"
#include "platform/desktop.hpp"

namespace murvex::daemon::paste {
namespace {

namespace desktop = platform::desktop;

std::mutex& sleep_mutex() {
    // Heap objects reached through never-destroyed static pointers, so they stay usable on threads
    // still running at exit.
    static auto* mu = new std::mutex;
    return *mu;
}
Sleep& sleep_slot() {
    static auto* s = new Sleep;
    return *s;
}

void pause(double seconds) {
    Sleep sleep;
    {
        std::lock_guard lock(sleep_mutex());
        sleep = sleep_slot();
    }
    // The hook is copied under the lock and called outside it, so a slow test sleep does not block
    // `set_sleep_for_testing`.
    if (sleep) sleep(seconds);
    else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long code_points(const std::string& text) {
    long n = 0;
    // Counts every byte that is not a UTF-8 continuation byte: "é" is C3 A9, and A9 & C0 is 0x80,
    // so it counts as 1.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Everything the pasteboard held, and the change count our own write left.
struct Saved {
    desktop::PasteboardItems items;
    long count_after_write = 0;
};

desktop::PasteboardItems save_pasteboard() { return desktop::current().general_pasteboard().items(); }

long write_pasteboard(const std::string& text) {
    auto& pb = desktop::current().general_pasteboard();
    // The count that `clear_contents` returns is what `restore_pasteboard` later compares with the
    // live change count.
    const long count = pb.clear_contents();
    pb.set_string(text);
    return count;
}

// Puts back every representation, unless another program wrote since our
// write: its contents are newer than ours and than what we saved.
void restore_pasteboard(const Saved& saved, const platform::log::Logger& log) {
    // An empty saved pasteboard is not restored, so the pasted text stays on it.
    if (saved.items.empty()) return;
    auto& pb = desktop::current().general_pasteboard();
    if (pb.change_count() != saved.count_after_write) {
        log.info("paste: clipboard changed meanwhile; not restoring");
        return;
    }
    pb.clear_contents();
    for (auto& [type, bytes] : saved.items) pb.set_data(type, bytes);
}

void post_paste_keystroke() {
    auto& d = desktop::current();
    d.post_key_event({desktop::VK_V, true, desktop::FLAG_COMMAND});
    d.post_key_event({desktop::VK_V, false, desktop::FLAG_COMMAND});
}

}  // namespace

void set_sleep_for_testing(Sleep sleep) {
    std::lock_guard lock(sleep_mutex());
    sleep_slot() = std::move(sleep);
}

bool paste_text(const std::string& text, const platform::log::Logger& log, const OnPasted& on_pasted) {
    const auto start = std::chrono::steady_clock::now();
    const std::string thread = thread_name();
    log.info("paste: {} chars thread={}", code_points(text), thread);

    // Checked before the pasteboard is touched; the result steers the probe and is the return
    // value.
    const bool can_paste = permissions::check_accessibility();
    Saved saved;
    saved.items = save_pasteboard();
    saved.count_after_write = write_pasteboard(text);
    pause(WRITE_SETTLE_S);

    const auto probe_start = std::chrono::steady_clock::now();
    const std::string outcome = paste_target::probe(can_paste);
    log.info("paste: probe={}s thread={}", fmt::format("{:.3f}", since(probe_start)), thread);

    // The keystroke is posted whether or not the accessibility check passed.
    post_paste_keystroke();
    if (on_pasted) {
        try {
            on_pasted(outcome);
        } catch (...) {
            log.exception("paste on_pasted callback failed");
        }
    }
    // The wait gives the target time to read our text before the old contents replace it.
    pause(RESTORE_DELAY_S);
    restore_pasteboard(saved, log);
    log.info("paste: done in {}s thread={}", fmt::format("{:.3f}", since(start)), thread);
    // Reports the accessibility check, not whether the text landed.
    return can_paste;
}

}  // namespace murvex::daemon::paste
