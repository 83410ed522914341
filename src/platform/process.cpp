/*
 * Starts child processes with posix_spawnp and tracks them afterwards. spawn builds file actions
 * for the three standard streams and any passed descriptors, launches the program, and returns a
 * Child holding the parent's pipe ends and, when the kernel gives one, a pidfd. Child's poll,
 * wait_for and wait share one cached status, so a child is reaped once and later calls return the
 * same value. run_tool adds a deadline to spawn: it reads both output pipes with poll until they
 * close, waits for the exit, and kills the child when time runs out. pid_alive and self_executable
 * read /proc.
 */
#include "platform/process.hpp"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/log.hpp"

// The default environment for children, and the source read by current_environment.
extern char** environ;

namespace murvex::platform::process {
namespace {

const log::Logger& logger() {
    static const log::Logger l = log::get_logger("murvex.process");
    return l;
}

// Reduces a wait status to one number: the exit code, or 128 plus the signal, so SIGKILL (9) gives
// 137; any other status gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Resets to -1 so a second close of the same variable does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

struct Pipe {
    int read = -1, write = -1;
    bool open() {
        int fds[2];
        // Both ends are close-on-exec; the child keeps only the copy that dup2 puts on its
        // standard stream, because dup2 clears that flag on the target.
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close() { close_fd(read); close_fd(write); }
};

}  // namespace

Environment current_environment() {
    Environment env;
    // Entries without '=' are skipped; for a repeated name the first entry wins, since emplace
    // does not overwrite.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

// The member initialisers leave every descriptor at -1 first, so the assignment has nothing of its
// own to close.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Closes this object's pipes and pidfd, then takes the other's and leaves it at -1 so its
// destructor closes nothing; the earlier child is not waited for.
Child& Child::operator=(Child&& other) noexcept {
    if (this == &other) return *this;
    close_pipes();
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    passed_ = other.passed_;
    status_ = other.status_;
    return *this;
}

// Closes descriptors only; the child is neither waited for nor killed.
Child::~Child() {
    close_pipes();
    if (pidfd_ >= 0) ::close(pidfd_);
}

void Child::close_pipes() {
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

void Child::release() {
    close_pipes();
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    pid_ = -1;
}

// Passed descriptors land at 3, 4, ... in order, so two passed descriptors give {3, 4}.
std::vector<int> Child::child_fds() const {
    std::vector<int> fds;
    for (std::size_t i = 0; i < passed_; ++i) fds.push_back(3 + static_cast<int>(i));
    return fds;
}

std::optional<int> Child::poll() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    // WNOHANG returns 0 while the child runs; ECHILD means there is no such child to reap, and -1
    // is cached so the question is not asked again.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) status_ = decode_status(status);
    else if (r < 0 && errno == ECHILD) status_ = -1;
    return status_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto s = poll()) return s;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // The pidfd turns readable when the child exits, so poll sleeps until then or until the
        // deadline; without a pidfd the loop rechecks every 5 ms.
        if (pidfd_ >= 0) {
            pollfd pfd{pidfd_, POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(left.count()));
        } else {
            ::usleep(static_cast<useconds_t>(std::min<long long>(left.count(), 5) * 1000));
        }
    }
}

int Child::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int status = 0;
    // Retries on EINTR; any other waitpid error caches -1.
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return *(status_ = -1);
    }
    status_ = decode_status(status);
    return *status_;
}

bool Child::kill(int sig) {
    // No signal goes to a reaped child, whose pid may already belong to another process.
    if (pid_ <= 0 || status_) return false;
    return ::kill(pid_, sig) == 0;
}

std::optional<Child> spawn(const SpawnOptions& options) {
    if (options.argv.empty()) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    Pipe in, out, err;
    std::vector<int> staged;  // close-on-exec copies above the target range
    // The staged copies are needed only until posix_spawnp has duplicated them into the child.
    auto cleanup = [&] {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        for (int fd : staged) ::close(fd);
    };

    // Null opens /dev/null in the child in the stream's direction; Pipe opens a pipe here and puts
    // the child's end on the target, so stdin gets the read end while stdout and stderr get the
    // write end.
    auto stream = [&](Stream mode, int target, Pipe& pipe, bool child_reads) -> bool {
        switch (mode) {
            case Stream::Inherit: return true;
            case Stream::Null:
                return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0) == 0;
            case Stream::Pipe:
                if (!pipe.open()) return false;
                return posix_spawn_file_actions_adddup2(&actions, child_reads ? pipe.read : pipe.write, target) == 0;
        }
        return false;
    };
    // The chain short-circuits, so no later stream is set up after a failure.
    bool ok = stream(options.stdin_mode, 0, in, true) && stream(options.stdout_mode, 1, out, false) &&
              stream(options.stderr_mode, 2, err, false);

    // Each passed descriptor is first copied above every target number, so
    // that moving one into place can never clobber another.
    const int first_free = 3 + static_cast<int>(options.pass_fds.size());
    for (std::size_t i = 0; ok && i < options.pass_fds.size(); ++i) {
        // Copies land at 64 or above (or at first_free, if higher). With pass_fds {5, 3}, say 5
        // becomes 64 and 3 becomes 65; then 64 moves to 3 and 65 to 4, so placing 5 on 3 does not
        // destroy the 3 that is still needed.
        int copy = ::fcntl(options.pass_fds[i], F_DUPFD_CLOEXEC, std::max(first_free, 64));
        if (copy < 0) { ok = false; break; }
        staged.push_back(copy);
        ok = posix_spawn_file_actions_adddup2(&actions, copy, 3 + static_cast<int>(i)) == 0;
    }
    // The child closes every descriptor from first_free up, including inherited ones and the
    // staged copies; with nothing passed that is everything from 3 up.
    if (ok) ok = posix_spawn_file_actions_addclosefrom_np(&actions, first_free) == 0;

    // The child starts with no blocked signals and with every signal at its default action,
    // whatever this process blocks or ignores.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    // env_strings owns the text and envp points into it, so both must outlive the posix_spawnp
    // call.
    if (options.env) {
        for (auto& [k, v] : *options.env) env_strings.push_back(k + "=" + v);
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
    }
    std::vector<char*> argv;
    // posix_spawnp does not modify the strings; the cast only meets its signature.
    for (auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH when argv[0] has no slash, and returns its error number instead
    // of setting errno.
    int rc = ok ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), options.env ? envp.data() : environ) : errno;
    cleanup();
    if (!ok || rc != 0) {
        logger().error("process: spawn of {} failed: {}", options.argv[0], std::strerror(ok ? rc : errno));
        // Both ends of any pipe opened so far are closed.
        in.close(); out.close(); err.close();
        return std::nullopt;
    }

    Child child;
    child.pid_ = pid;
    // pidfd_open may fail, leaving -1; wait_for then falls back to short sleeps.
    child.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    child.passed_ = options.pass_fds.size();
    // The parent closes the child's ends, so reading stdout or stderr sees EOF once the child
    // closes its own.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    child.stdin_fd_ = in.write;
    child.stdout_fd_ = out.read;
    child.stderr_fd_ = err.read;
    return child;
}

ToolResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, bool capture,
                    std::size_t max_output) {
    ToolResult result;
    SpawnOptions options;
    options.argv = argv;
    options.stdout_mode = capture ? Stream::Pipe : Stream::Null;
    options.stderr_mode = capture ? Stream::Pipe : Stream::Null;
    auto child = spawn(options);
    // A program that could not start yields no exit code and timed_out false.
    if (!child) return result;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::pair<int, std::string*>> open;
    // Without capture, nothing is read and the code goes straight to waiting.
    if (capture) open = {{child->stdout_fd(), &result.out}, {child->stderr_fd(), &result.err}};
    while (!open.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) { result.timed_out = true; break; }
        std::vector<pollfd> fds;
        for (auto& [fd, _] : open) fds.push_back({fd, POLLIN, 0});
        // On EINTR the loop reruns with the time left; any other poll error stops reading and
        // moves on to the wait.
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        // Walks backwards so erasing an entry does not shift the ones still to visit.
        for (std::size_t i = fds.size(); i-- > 0;) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                auto* sink = open[i].second;
                // Bytes past max_output are read and thrown away so the child never blocks on a
                // full pipe: with max_output 10 and 8 stored, a 4096-byte read appends 2.
                sink->append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), max_output - std::min(max_output, sink->size())));
            } else if (n == 0 || errno != EINTR) {
                open.erase(open.begin() + static_cast<long>(i));
            }
        }
    }
    if (!result.timed_out) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The child gets only the time that reading left.
        result.exit_code = child->wait_for(std::max(left, std::chrono::milliseconds(0)));
        if (!result.exit_code) result.timed_out = true;
    }
    // A timed-out child is killed and reaped, and exit_code is cleared even if the child had just
    // exited.
    if (result.timed_out) {
        child->kill(SIGKILL);
        child->wait();
        result.exit_code.reset();
        logger().warning("process: {} timed out", argv.empty() ? "" : argv[0]);
    }
    return result;
}

bool pid_alive(pid_t pid) {
    if (pid <= 0) return false;
    // Signal 0 only tests existence; EPERM means the process exists but belongs to someone else.
    if (::kill(pid, 0) == 0 || errno == EPERM) {
        // A zombie still answers kill(); /proc tells it apart.
        std::error_code ec;
        auto stat = std::filesystem::path("/proc") / std::to_string(pid) / "stat";
        FILE* f = std::fopen(stat.c_str(), "r");
        // An unreadable stat file counts as alive.
        if (!f) return true;
        char buf[512] = {};
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        std::string_view s(buf, n);
        // The command name in parentheses may hold ')' itself, so the state letter is taken two
        // characters after the last ')': in "123 (a) b) Z 1" that is 'Z'.
        auto close_paren = s.rfind(')');
        if (close_paren != std::string_view::npos && close_paren + 2 < s.size()) return s[close_paren + 2] != 'Z';
        return true;
    }
    return false;
}

std::string self_executable() {
    std::error_code ec;
    // Gives an empty string when the link cannot be read.
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : p.string();
}

}  // namespace murvex::platform::process
