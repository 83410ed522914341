/*
 * Turns standard-error output, exceptions that escape main-thread callbacks and terminating
 * exceptions into log records. Text written to std::cerr, std::clog or the C stderr stream goes
 * through stderr_write, which buffers per thread and emits each complete line through the throttle
 * as a WARNING. The throttle is one mutex-guarded table keyed by failure site: throttled() opens a
 * 60 s window the first time it sees a key and counts repeats until the window expires, then
 * reports that count. Callback exceptions pass through report_callback_exception, and
 * std::terminate is chained to a recorder set by install_appkit_crash_capture.
 */
#include "daemon/mainthread.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <mutex>
#include <streambuf>
#include <unistd.h>

#include "platform/log.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::mainthread {
namespace {

namespace plog = platform::log;

// Every piece of module state is leaked: detached threads may still log or
// write to standard error while static destructors run at exit.
const plog::Logger& log_main() {
    // Logger for this module's own lines: install notices, throttle summaries and repeat counts.
    static const auto* l = new plog::Logger(plog::get_logger("murvex.mainthread"));
    return *l;
}
const plog::Logger& log_stderr() {
    static const auto* l = new plog::Logger(plog::get_logger("murvex.stderr"));
    return *l;
}
const plog::Logger& log_appkit() {
    static const auto* l = new plog::Logger(plog::get_logger("murvex.appkit"));
    return *l;
}

// One throttle window: opened is the clock reading in seconds when the window began, and
// suppressed counts the repeats seen inside it.
struct Entry {
    double opened;
    long suppressed;
};

// Shared state of throttled(); mu guards both table and clock, and an empty clock falls back to
// the steady clock.
struct Throttle {
    std::mutex mu;
    std::map<ThrottleKey, Entry> table;
    std::function<double()> clock;
};

Throttle& throttle() {
    static auto* t = new Throttle;
    return *t;
}

// Steady-clock seconds, so window ages do not jump when the wall clock is changed.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Keeps the table bounded: closed windows go first, then the oldest open one.
void make_room_locked(Throttle& t, double now) {
    // Called with mu held, just before a new key is inserted. Example: at 1024 keys, every entry
    // whose window opened 60 s or more ago is dropped; if none qualifies, the linear scan removes
    // the single earliest-opened entry, leaving 1023, and the insert brings the table back to
    // 1024.
    if (t.table.size() < THROTTLE_MAX_KEYS) return;
    std::erase_if(t.table, [now](const auto& item) { return now - item.second.opened >= THROTTLE_WINDOW_SEC; });
    while (t.table.size() >= THROTTLE_MAX_KEYS) {
        auto oldest = t.table.begin();
        for (auto it = t.table.begin(); it != t.table.end(); ++it)
            if (it->second.opened < oldest->second.opened) oldest = it;
        t.table.erase(oldest);
    }
}

// Set by install_appkit_exception_capture; until then report_callback_exception writes to standard
// error instead of the appkit logger.
std::atomic<bool> g_appkit_capture{false};

// --- standard-error capture -------------------------------------------------

struct ThreadStream {
    // buf holds this thread's partial line, the text after the last newline; writing marks that
    // stderr_write or stderr_flush is already running on this thread, so text produced while a
    // line is being logged counts as re-entrant.
    std::string buf;
    bool writing = false;
};
// Per-thread, so partial lines from different threads never share a buffer.
thread_local ThreadStream t_stream;

// Stays -1 until install, and while it is -1 re-entrant text is dropped.
int g_original_fd = -1;  // the descriptor the process started with, for re-entrant writes

void write_original(const std::string& text) {
    if (g_original_fd < 0) return;
    ssize_t ignored = ::write(g_original_fd, text.data(), text.size());
    (void)ignored;
}

// Trailing whitespace, including a carriage return, is stripped first, so "x \n" and "x\n" share
// one throttle key; blank lines produce no record.
void emit_line(std::string line) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    if (line.empty()) return;
    // The key is ("stderr", line), so an identical line repeated within 60 s is suppressed.
    if (throttled({"stderr", line})) return;
    log_stderr().warning("stderr: {}", line);
}

// Stream buffer put into std::cerr and std::clog. It has no put area, so each single character
// arrives through overflow and each bulk write through xsputn, and both hand the text to
// stderr_write; a flush such as std::endl reaches sync and so stderr_flush, which emits a trailing
// partial line.
class CaptureBuf : public std::streambuf {
protected:
    int_type overflow(int_type ch) override {
        // Called with EOF, overflow carries no character to write; not_eof reports success.
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        const char c = traits_type::to_char_type(ch);
        stderr_write(std::string(1, c));
        return ch;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        stderr_write(std::string(s, static_cast<std::size_t>(n)));
        return n;
    }
    int sync() override {
        stderr_flush();
        return 0;
    }
};

// Write hook of the fopencookie stream that replaces C stderr; it reports every byte as written,
// so stdio sees no short write.
ssize_t cookie_write(void*, const char* data, size_t size) {
    stderr_write(std::string(data, size));
    return static_cast<ssize_t>(size);
}

}  // namespace

// Example: {"stderr", "oops"} becomes ('stderr', 'oops'); quotes inside a field are copied as they
// are.
std::string key_text(const ThrottleKey& key) {
    std::string out = "(";
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i) out += ", ";
        out += "'" + key[i] + "'";
    }
    return out + ")";
}

// A key missing from the table, or whose window opened 60 s or more ago, starts a fresh window and
// returns false, with an INFO summary if the old window had repeats. Example with a test clock: a
// call at 0 returns false, calls at 10 and 30 return true (suppressed 2), and a call at 60 returns
// false and logs "2 further ... suppressed in the last 60s".
bool throttled(const ThrottleKey& key) {
    auto& t = throttle();
    const double now = t.clock ? t.clock() : monotonic_seconds();
    std::lock_guard lock(t.mu);
    auto it = t.table.find(key);
    if (it == t.table.end() || now - it->second.opened >= THROTTLE_WINDOW_SEC) {
        // Read before the entry is reset, so the summary counts the window that just ended.
        const long suppressed = it == t.table.end() ? 0 : it->second.suppressed;
        if (it == t.table.end()) {
            // Room is made only for new keys; reusing an expired entry does not grow the table.
            make_room_locked(t, now);
            t.table.emplace(key, Entry{now, 0});
        } else {
            it->second = Entry{now, 0};
        }
        if (suppressed > 0)
            log_main().info("throttle: {} further {} suppressed in the last {}s", suppressed, key_text(key),
                            fmt::format("{:.0f}", THROTTLE_WINDOW_SEC));
        return false;
    }
    ++it->second.suppressed;
    log_main().debug("throttle: repeat #{} of {}", it->second.suppressed, key_text(key));
    return true;
}

ThrottleKey exception_key(const std::string& type_name, const std::optional<std::string>& file,
                          std::optional<int> line) {
    // Without a file, both location fields are the text "None" even if a line is given; a file
    // without a line gets "None" for the line.
    if (!file) return {type_name, "None", "None"};
    return {type_name, *file, line ? std::to_string(*line) : "None"};
}

std::size_t stderr_write(const std::string& text) {
    auto& state = t_stream;
    // A re-entrant write on this thread goes straight to the saved descriptor, with no buffering,
    // so the capture cannot recurse into itself.
    if (state.writing) {
        write_original(text);
        return text.size();
    }
    state.writing = true;
    // The snapshot lets a throwing emit undo this write: the earlier partial line is restored,
    // writing is cleared and the exception propagates; lines already emitted before the throw stay
    // logged.
    const std::string before = state.buf;
    std::string working = state.buf + text;
    try {
        // Example: buf "ab" plus text "c\nd\ne" emits "abc" and "d" and leaves "e" buffered.
        for (auto nl = working.find('\n'); nl != std::string::npos; nl = working.find('\n')) {
            std::string line = working.substr(0, nl);
            working.erase(0, nl + 1);
            emit_line(std::move(line));
        }
    } catch (...) {
        state.buf = before;
        state.writing = false;
        throw;
    }
    state.buf = std::move(working);
    state.writing = false;
    return text.size();
}

void stderr_flush() {
    auto& state = t_stream;
    // Nothing to do with an empty buffer, or when called from inside an emission on this thread.
    if (state.buf.empty() || state.writing) return;
    std::string pending;
    // The buffer is emptied before emission, so a throwing emit drops the pending text instead of
    // leaving it for the next flush.
    pending.swap(state.buf);
    state.writing = true;
    try {
        emit_line(std::move(pending));
    } catch (...) {
        state.writing = false;
        throw;
    }
    state.writing = false;
}

// call_once keeps the first descriptor and buffer across repeated installs, while the INFO line is
// logged on every call.
void install_stderr_capture() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Duplicated before any stream is redirected, so write_original still reaches the
        // process's real standard error; the new descriptor is at least 3 and close-on-exec.
        g_original_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        static auto* buf = new CaptureBuf;
        std::cerr.rdbuf(buf);
        std::clog.rdbuf(buf);
        cookie_io_functions_t io{};
        io.write = cookie_write;
        // Unbuffered, so each stdio write reaches cookie_write at once; if fopencookie fails, C
        // stderr stays as it was while the C++ streams are still captured.
        if (FILE* stream = ::fopencookie(nullptr, "w", io)) {
            std::setvbuf(stream, nullptr, _IONBF, 0);
            stderr = stream;
        }
    });
    log_main().info("stderr capture installed");
}

void install_appkit_exception_capture() {
    g_appkit_capture = true;
    log_main().info("appkit: reportException: capture installed");
}

// Every exception inside, including from describing or logging, is swallowed to keep the noexcept
// promise.
void report_callback_exception(std::exception_ptr error) noexcept {
    try {
        const auto [type, what] = plog::describe_exception(error);
        if (!g_appkit_capture) {
            // Before capture is installed the text goes to std::cerr, which the standard-error
            // capture, once installed, turns into a WARNING line.
            std::cerr << "main-thread callback raised " << type << ": " << what << std::endl;
            return;
        }
        // Only the type name is in the key, with "None" for the location, so all escapes of one
        // exception type share one window.
        if (throttled(exception_key(type))) return;
        log_appkit().log_exc(plog::Level::ERROR, error, "main-thread callback raised");
    } catch (...) {
    }
}

namespace {
// The recorder lives for the process; a later install replaces what it calls.
std::mutex g_recorder_mu;
// The recorder is copied out under g_recorder_mu by terminate_chain and replaced under it by
// install_appkit_crash_capture.
ExceptionRecorder& recorder_slot() {
    static auto* slot = new ExceptionRecorder;
    return *slot;
}
std::atomic<bool> g_chain_installed{false};
std::terminate_handler g_previous_terminate = nullptr;

// Runs as the terminate handler: it copies the recorder, records the current exception's type and
// message, or "std::terminate" with an empty reason when there is none, then calls the replaced
// handler.
void terminate_chain() {
    try {
        ExceptionRecorder record;
        {
            // A terminate raised while an install holds the lock skips the record rather than wait.
            std::unique_lock lock(g_recorder_mu, std::try_to_lock);
            if (lock) record = recorder_slot();
        }
        if (record) {
            if (auto error = std::current_exception()) {
                const auto [type, what] = plog::describe_exception(error);
                record(type, what);
            } else {
                record("std::terminate", "");
            }
        }
    } catch (...) {
    }
    // abort ends the process even if the previous handler returns or none was set.
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}
}  // namespace

// Later calls only swap the recorder; the terminate handler is set on the first call alone.
void install_appkit_crash_capture(ExceptionRecorder record) {
    try {
        {
            std::lock_guard lock(g_recorder_mu);
            recorder_slot() = std::move(record);
        }
        // Chained once: a second chain would name itself as the handler it replaced.
        if (!g_chain_installed.exchange(true)) g_previous_terminate = std::set_terminate(terminate_chain);
        log_main().info("appkit: _crashOnException: capture installed");
    } catch (...) {
        // Any exception during install is logged as a WARNING and not rethrown.
        log_main().log_exc(plog::Level::WARNING, std::current_exception(),
                           "appkit: _crashOnException: capture unavailable");
    }
}

// fn runs later on the main loop, and the catch-all hands any exception to
// report_callback_exception instead of letting it leave the loop's callback.
void post(std::function<void()> fn) {
    platform::runloop::call_after([fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            report_callback_exception(std::current_exception());
        }
    });
}

// Applies to throttled() calls made after this; an empty function restores the steady clock.
void set_throttle_clock_for_testing(std::function<double()> clock) {
    auto& t = throttle();
    std::lock_guard lock(t.mu);
    t.clock = std::move(clock);
}

// Clears every window but keeps any test clock.
void reset_throttle_for_testing() {
    auto& t = throttle();
    std::lock_guard lock(t.mu);
    t.table.clear();
}

std::size_t throttle_table_size() {
    auto& t = throttle();
    std::lock_guard lock(t.mu);
    return t.table.size();
}

}  // namespace murvex::daemon::mainthread
