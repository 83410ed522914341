/*
 * Keeps one instance per bundle. The first launch takes an exclusive flock on "<socket>.lock",
 * binds a 0600 Unix socket in an owner-only folder and serves it from a main-loop fd watch. A
 * later launch connects, checks the peer's uid, sends one newline-terminated line, reads the "ok
 * <pid>" reply and exits. Each accepted connection is served synchronously: uid check, one line
 * read, reply, then delivery to the handler, or to Listener::pending until set_message_handler
 * drains it. Each poll waits at most IO_TIMEOUT_MS.
 */
#include "daemon/single_instance.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::single_instance {
namespace {

namespace stdfs = std::filesystem;

const platform::log::Logger& log() {
    static const auto* l = new platform::log::Logger(platform::log::get_logger("murvex.single_instance"));
    return *l;
}

constexpr std::size_t MAX_MESSAGE = 8192;
constexpr int IO_TIMEOUT_MS = 2000;

// Process-wide state: mu guards handler and pending, while both fds are set once in
// exit_if_already_running and stay open until the process ends, which keeps the lock held.
struct Listener {
    std::mutex mu;
    int lock_fd = -1;
    int listen_fd = -1;
    MessageHandler handler;
    std::deque<std::string> pending;
};

// Leaked: the slot is held until the process ends.
Listener& listener() {
    static auto* l = new Listener;
    return *l;
}

// Reads errno, so it must be built right after the failing call, before anything else can
// overwrite it.
std::runtime_error sys_error(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

sockaddr_un make_address(const stdfs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path needs room for the terminating NUL, hence >=: on Linux, where sun_path is 108
    // bytes, a 108-character path is rejected and a 107-character one fits.
    if (text.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// Retries when a signal interrupts poll; false on time-out or error, true on any reported event,
// so the following send or recv sees a hang-up or error itself.
bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd pfd{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&pfd, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        return rc > 0;
    }
}

bool send_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        if (!wait_fd(fd, POLLOUT, IO_TIMEOUT_MS)) return false;
        // MSG_NOSIGNAL keeps a peer that closed early from raising SIGPIPE; the failure comes back
        // as an error return instead.
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line, at most MAX_MESSAGE bytes, within the time-out.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char buf[512];
    // The size check runs before each read, so the text can overshoot: with 8190 bytes held, one
    // more 512-byte read still runs, reaching 8702 bytes before the loop gives up with none.
    while (line.size() <= MAX_MESSAGE) {
        if (!wait_fd(fd, POLLIN, IO_TIMEOUT_MS)) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A peer that closes without a newline still gets its partial text returned; a close with
        // nothing read yields none.
        if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
        line.append(buf, static_cast<std::size_t>(n));
        // Bytes after the first newline are dropped.
        if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
    }
    return std::nullopt;
}

std::optional<ucred> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return cred;
}

// The handler is copied under the lock and run after releasing it, so a handler that calls
// set_message_handler does not block on mu.
void deliver(std::string message) {
    auto& l = listener();
    MessageHandler handler;
    {
        std::lock_guard lock(l.mu);
        if (!l.handler) {
            l.pending.push_back(std::move(message));
            return;
        }
        handler = l.handler;
    }
    handler(message);
}

// Serves one connection: only a peer of our own user is heard.
void serve_one(int listen_fd) {
    // The listening socket is nonblocking, so a watch that fires with no connection ready just
    // returns here.
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const auto cred = peer_credentials(fd);
    if (!cred || cred->uid != ::getuid()) {
        log().warning("single-instance: refused a peer of another user");
        ::close(fd);
        return;
    }
    const auto message = read_line(fd);
    // The reply goes out even when the read failed or was empty, so the sender's own read_line
    // returns at once.
    send_all(fd, "ok " + std::to_string(::getpid()) + "\n");
    ::close(fd);
    if (!message || message->empty()) return;
    deliver(*message);
}

// Binds the listening socket; the caller holds the lock file, so a socket
// file left here belongs to a dead instance.
int listen_at(const stdfs::path& path) {
    // The address is built first, so an overlong path throws before the old socket file is
    // removed.
    const sockaddr_un addr = make_address(path);
    ::unlink(path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw sys_error("socket");
    // The umask makes bind create the socket file owner-only from the start; the chmod that
    // follows sets 0600 explicitly.
    const mode_t old_mask = ::umask(0077);
    const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        auto error = sys_error("bind " + path.string());
        ::close(fd);
        throw error;
    }
    return fd;
}

// Creates the folder, then refuses it unless lstat shows a real directory, not a symlink, owned by
// this user; any group or other bits are cleared to 0700.
stdfs::path private_dir(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir.string() + ": " + ec.message());
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        throw std::runtime_error("unsafe runtime folder " + dir.string());
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) throw sys_error("chmod " + dir.string());
    return dir;
}

}  // namespace

// Example: with XDG_RUNTIME_DIR=/run/user/1000 and MURVEX_USER_DATA_DIR unset or empty, bundle
// "a.b" gives /run/user/1000/a.b.sock; otherwise the path is <library root>/Application
// Support/Murvex/.run/a.b.sock.
stdfs::path socket_path(const std::string& bundle_id) {
    const char* moved = std::getenv("MURVEX_USER_DATA_DIR");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if ((!moved || !*moved) && runtime && *runtime) return stdfs::path(runtime) / (bundle_id + ".sock");
    return platform::fs::library_root() / "Application Support" / "Murvex" / ".run" / (bundle_id + ".sock");
}

// Returns none only when connect fails; socket creation failure and a peer of another user throw,
// and send or reply failures are ignored with the pid still returned.
std::optional<int> forward(const stdfs::path& path, const std::string& message) {
    const sockaddr_un addr = make_address(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw sys_error("socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    const auto cred = peer_credentials(fd);
    // A listener of another user is not our instance; never hand it our URL.
    if (!cred || cred->uid != ::getuid()) {
        ::close(fd);
        throw std::runtime_error("socket " + path.string() + " belongs to another user");
    }
    std::string line = message;
    // Newlines become spaces, so the whole message arrives as the one line read_line takes.
    std::replace(line.begin(), line.end(), '\n', ' ');
    send_all(fd, line + "\n");
    read_line(fd);  // the reply only confirms delivery
    ::close(fd);
    // The pid comes from the peer credentials, not from the "ok <pid>" reply text.
    return static_cast<int>(cred->pid);
}

// Order: folder, lock file, flock, then socket; the lock decides ownership, so the holder may
// unlink and rebind the socket file without a live instance losing it.
void exit_if_already_running(const std::string& bundle_id, const std::string& message) {
    std::optional<int> other;
    try {
        if (bundle_id.empty()) return;
        const stdfs::path sock = socket_path(bundle_id);
        private_dir(sock.parent_path());
        stdfs::path lock_path = sock;
        lock_path += ".lock";
        // O_NOFOLLOW refuses to open the lock path through a symlink.
        const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd < 0) throw sys_error("open " + lock_path.string());
        // LOCK_NB makes flock fail at once when another process holds the lock, instead of waiting
        // for it.
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
            auto& l = listener();
            l.lock_fd = lock_fd;
            l.listen_fd = listen_at(sock);
            const int fd = l.listen_fd;
            // serve_one runs each time the main loop reports the listening fd, so nothing is
            // served before the loop runs.
            platform::runloop::main_loop().add_fd_watch(fd, [fd] { serve_one(fd); });
            return;
        }
        ::close(lock_fd);
        // The holder may not be listening yet; give it a moment.
        for (int attempt = 0; attempt < 50 && !other; ++attempt) {
            other = forward(sock, message);
            if (!other) ::usleep(20'000);
        }
        if (!other) throw std::runtime_error("instance holds " + lock_path.string() + " but does not answer");
        log().info("another instance already running (pid={}); backing off", *other);
    } catch (const std::exception& e) {
        log().error("single-instance check failed: {}", e.what());
        return;
    }
    // Reached only after a successful forward; every failure returns from the catch and the start
    // goes on.
    std::exit(0);
}

void set_message_handler(MessageHandler handler) {
    auto& l = listener();
    std::deque<std::string> pending;
    {
        std::lock_guard lock(l.mu);
        l.handler = handler;
        pending.swap(l.pending);
    }
    // Queued messages run in arrival order, outside the lock.
    for (auto& message : pending) handler(message);
}

bool install_desktop_entry(const stdfs::path& resources_dir, const std::string& bundle_id, const std::string& app_name,
                           const std::string& scheme, const stdfs::path& exe) {
    // Exec quoting per the desktop entry rules: the path in double quotes.
    std::string quoted;
    // Example: /opt/a"b becomes /opt/a\"b inside the double quotes.
    for (char c : exe.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    const std::string entry = "[Desktop Entry]\nType=Application\nName=" + app_name + "\nExec=\"" + quoted +
                              "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" + scheme + ";\n";
    const stdfs::path target = resources_dir / (bundle_id + ".desktop");
    // An existing file identical to the entry returns true without writing.
    if (auto current = platform::fs::read_file(target, 1 << 16); current && *current == entry) return true;
    return platform::fs::atomic_write(target, entry, false);
}

}  // namespace murvex::daemon::single_instance
