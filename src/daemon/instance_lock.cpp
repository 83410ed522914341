/*
 * Decides whether a development instance must leave the microphone to a production one, and lets a
 * production instance announce itself. A production instance calls claim_prod_active, which writes
 * its process id into the sentinel file through a temporary file and one rename, then unlinks that
 * file at exit and on SIGTERM or SIGINT. A development instance asks should_defer_capture: the
 * process query answers first (the test override, else a scan of /proc), and only when it cannot
 * answer does the sentinel's process id get probed with signal 0. The override sits in one slot
 * shared under a mutex.
 */
#include "daemon/instance_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "platform/bundle.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"

namespace murvex::daemon::instance_lock {
namespace {

namespace stdfs = std::filesystem;

// Allocated once and never freed, so it outlives static destruction and stays usable when
// release_prod_active runs from atexit.
const platform::log::Logger& log() {
    static const auto* l = new platform::log::Logger(platform::log::get_logger("murvex.instance_lock"));
    return *l;
}

// The sentinel path as a plain C string, so that a signal handler can unlink
// it without allocating. Written once, before the handlers are installed.
char g_sentinel[4096] = {};
// The dispositions replaced for SIGTERM (slot 0) and SIGINT (slot 1), in HANDLED order; on_signal
// picks the slot by signal number.
struct sigaction g_previous[2] = {};
constexpr int HANDLED[2] = {SIGTERM, SIGINT};

// Heap-allocated and never freed, like the logger, so the override slot survives static
// destruction.
std::mutex& query_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
ProdQuery& query_slot() {
    static auto* q = new ProdQuery;
    return *q;
}

// Async-signal-safe: unlink, then honour the disposition this replaced.
void on_signal(int sig, siginfo_t* info, void* context) {
    // unlink and kill may change errno; the interrupted code must see its own value again.
    const int saved_errno = errno;
    // An empty buffer means no sentinel was claimed, or its path did not fit, so there is nothing
    // to remove.
    if (g_sentinel[0]) ::unlink(g_sentinel);
    // Only SIGTERM and SIGINT are installed, so every other number maps to SIGINT's slot.
    const struct sigaction& prev = g_previous[sig == SIGTERM ? 0 : 1];
    // A previous three-argument handler is called with the same signal, info and context.
    if (prev.sa_flags & SA_SIGINFO) {
        if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    } else if (prev.sa_handler == SIG_DFL) {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        ::sigaction(sig, &dfl, nullptr);
        // Unblock it so the re-sent signal ends the process as it would have.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::kill(::getpid(), sig);
    } else if (prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
        prev.sa_handler(sig);
    }
    errno = saved_errno;
}

// Never returns none: it yields the value or throws. Bytes of 0x80 and above are refused, ASCII
// blanks trimmed at both ends, and stol must consume every remaining character; " 4242\n" gives
// 4242, while "42x" stops after 2 of 3 characters and throws.
std::optional<long> parse_pid_text(const std::string& bytes) {
    for (unsigned char c : bytes)
        if (c >= 0x80) throw std::runtime_error("sentinel holds a non-ASCII byte");
    std::size_t i = 0, end = bytes.size();
    while (i < end && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
    while (end > i && std::isspace(static_cast<unsigned char>(bytes[end - 1]))) --end;
    const std::string digits = bytes.substr(i, end - i);
    if (digits.empty()) throw std::runtime_error("sentinel is empty");
    std::size_t used = 0;
    const long value = std::stol(digits, &used, 10);
    if (used != digits.size()) throw std::runtime_error("sentinel is not a decimal integer: " + digits);
    return value;
}

}  // namespace

// None only when /proc cannot be opened; a process whose executable link cannot be read is
// skipped.
std::optional<bool> prod_app_running() {
    // A production instance is a process running the executable of a bundle
    // whose identifier is the production one.
    std::error_code ec;
    stdfs::directory_iterator it("/proc", ec);
    if (ec) return std::nullopt;
    const pid_t self = ::getpid();
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // Only all-digit directory names are processes; the daemon's own process is skipped.
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        if (std::stol(name) == self) continue;
        std::error_code link_ec;
        const auto exe = stdfs::read_symlink(entry.path() / "exe", link_ec);
        if (link_ec) continue;
        const auto macos = exe.parent_path();
        // The executable must sit at <bundle>/Contents/MacOS/<name>; /A/X.app/Contents/MacOS/x
        // yields the bundle /A/X.app.
        if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") continue;
        auto bundle = platform::bundle::load(macos.parent_path().parent_path());
        if (bundle && bundle->identifier() == "com.murvex.app") return true;
    }
    return false;
}

void set_prod_query_for_testing(ProdQuery query) {
    std::lock_guard lock(query_mutex());
    query_slot() = std::move(query);
}

bool should_claim_prod_active(bool is_dev) { return !is_dev; }

void claim_prod_active(const stdfs::path& sentinel) {
    try {
        stdfs::create_directories(sentinel.parent_path());
        stdfs::path tmp = sentinel;
        // "active.pid" becomes "active.pid.tmp"; the later rename replaces the sentinel in one
        // step, so a reader never sees a half-written id.
        tmp.replace_extension(".pid.tmp");
        const std::string digits = std::to_string(::getpid());
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw stdfs::filesystem_error("open", tmp, std::error_code(errno, std::generic_category()));
        const bool written = ::write(fd, digits.data(), digits.size()) == static_cast<ssize_t>(digits.size());
        // Saved before close can change errno: a failed close reports its own error, otherwise the
        // write's.
        const int saved = errno;
        if (::close(fd) != 0 || !written)
            throw stdfs::filesystem_error("write", tmp, std::error_code(written ? errno : saved, std::generic_category()));
        stdfs::rename(tmp, sentinel);
    } catch (const std::exception& e) {
        log().error("could not write {}: {}", sentinel.string(), e.what());
        // After a failure no exit hook or handlers are installed.
        return;
    }
    const std::string text = sentinel.string();
    // A path that cannot fit with its terminator in the 4096-byte buffer leaves the file on disk
    // with no cleanup hooks.
    if (text.size() >= sizeof g_sentinel) return;
    std::memcpy(g_sentinel, text.c_str(), text.size() + 1);
    std::atexit(release_prod_active);
    // The full path is already copied, so a handler firing from here on unlinks the complete name.
    // SA_RESTART lets interrupted system calls resume.
    for (int i = 0; i < 2; ++i) {
        struct sigaction action{};
        action.sa_sigaction = on_signal;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        ::sigaction(HANDLED[i], &action, &g_previous[i]);
    }
}

void release_prod_active() {
    if (!g_sentinel[0]) return;
    // ENOENT is not logged: the file may already be gone, for example when a signal handler
    // removed it first.
    if (::unlink(g_sentinel) != 0 && errno != ENOENT)
        log().error("could not unlink {}: {}", g_sentinel, std::strerror(errno));
}

bool should_defer_to_prod(const stdfs::path& sentinel) {
    // The query is copied under the lock and run outside it, so a slow query never holds the
    // mutex; a throwing query counts as no answer.
    ProdQuery query;
    {
        std::lock_guard lock(query_mutex());
        query = query_slot();
    }
    std::optional<bool> running;
    try {
        running = query ? query() : prod_app_running();
    } catch (...) {
        running.reset();
    }
    // A definite answer from the query wins; the sentinel is only the fallback.
    if (running) return *running;
    try {
        std::error_code ec;
        if (!stdfs::exists(sentinel, ec)) return false;
        auto bytes = platform::fs::read_file(sentinel, 4096);
        if (!bytes) throw std::runtime_error("cannot read " + sentinel.string());
        const long pid = *parse_pid_text(*bytes);
        // Ids up to 0 are refused before kill, where they would address process groups rather than
        // one process.
        if (pid <= 0 || pid > 0x3fffffff) throw std::runtime_error("not a process id: " + std::to_string(pid));
        // Signal 0 only probes: success or EPERM (a process owned by another user) both mean
        // alive. ESRCH means stale, so the file is removed and later calls stop at the existence
        // check.
        if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
        if (errno == EPERM) return true;
        if (errno == ESRCH) {
            stdfs::remove(sentinel, ec);
            return false;
        }
        // Any other failure is logged and answers false, leaving the microphone to this instance.
        throw std::runtime_error(std::string("probe failed: ") + std::strerror(errno));
    } catch (const std::exception&) {
        log().exception("should_defer_to_prod failed");
        return false;
    }
}

bool should_defer_capture(bool is_dev, const stdfs::path& sentinel) {
    // Production never defers.
    if (!is_dev) return false;
    return should_defer_to_prod(sentinel);
}

void warm_capture_if_owned(services::CaptureProvider& provider, bool is_dev, const stdfs::path& sentinel) {
    if (should_defer_capture(is_dev, sentinel)) return;
    provider.warm();
}

// None when the file is missing, unreadable or malformed; unlike should_defer_to_prod no range
// check is applied.
std::optional<long> read_prod_pid(const stdfs::path& sentinel) {
    try {
        auto bytes = platform::fs::read_file(sentinel, 4096);
        if (!bytes) return std::nullopt;
        return parse_pid_text(*bytes);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace murvex::daemon::instance_lock
