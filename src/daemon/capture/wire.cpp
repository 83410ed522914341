/*
 * Implements the capture wire format: frames travel as little-endian 16-bit samples, every message
 * carries a 4-byte big-endian length prefix, and status records are JSON objects tagged by kind. A
 * Connection owns a descriptor behind a mutex, so concurrent senders write whole messages and
 * close waits for any send in progress. recv_bytes reads one framed message or reports a clean end
 * of stream. make_pipe and make_socket_pair create connected pairs, and SIGPIPE is ignored so a
 * closed peer shows up as a send error.
 */
#include "daemon/capture/wire.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/thread.hpp"

namespace murvex::daemon::capture::wire {

// Each sample is written low byte first; the cast to uint16 keeps the two's-complement bits, so -2
// becomes 0xFFFE and is written as FE then FF.
std::string encode_frame(const CaptureFrame& frame) {
    std::string out(frame.samples.size() * 2, '\0');
    for (std::size_t i = 0; i < frame.samples.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(frame.samples[i]);
        out[2 * i] = static_cast<char>(v & 0xFF);
        out[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return out;
}

// Rejects payloads that are not whole rows; if CHANNELS were 2, a 6-byte payload would throw,
// while 8 bytes would give 4 samples.
CaptureFrame read_frame(std::string_view payload) {
    constexpr std::size_t row_bytes = 2 * CHANNELS;
    if (payload.size() % row_bytes != 0)
        throw WireError(fmt::format("frame payload of {} bytes is not whole rows", payload.size()));
    CaptureFrame frame;
    frame.samples.resize(payload.size() / 2);
    for (std::size_t i = 0; i < frame.samples.size(); ++i) {
        const auto lo = static_cast<std::uint8_t>(payload[2 * i]);
        const auto hi = static_cast<std::uint8_t>(payload[2 * i + 1]);
        frame.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return frame;
}

// The same MAX_MESSAGE_BYTES limit is applied on receive; for example, a length of 300 encodes as
// 00 00 01 2C.
std::string encode_header(std::size_t length) {
    if (length > static_cast<std::size_t>(MAX_MESSAGE_BYTES))
        throw SendError(fmt::format("message of {} bytes exceeds the limit", length));
    const auto n = static_cast<std::uint32_t>(length);
    return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                       static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

std::string frame_message(std::string_view payload) {
    std::string message = encode_header(payload.size());
    message.append(payload);
    return message;
}

// Compact output with no indentation; ensure_ascii is off, so valid UTF-8 passes through
// unescaped.
std::string encode_status(const StatusMessage& record) {
    // Replace rather than throw on bad UTF-8: a record must never fail to encode.
    return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parse errors are rethrown as WireError, so callers catch a single protocol error type.
StatusMessage decode_status(std::string_view payload) {
    try {
        return StatusMessage::parse(payload);
    } catch (const nlohmann::json::exception& e) {
        throw WireError(std::string("status record is not JSON: ") + e.what());
    }
}

namespace {

// An absent optional becomes JSON null, so the record always carries every key.
template <typename T>
StatusMessage or_null(const std::optional<T>& value) {
    return value ? StatusMessage(*value) : StatusMessage(nullptr);
}

}  // namespace

StatusMessage open_ready_record(double latency_ms, const DeviceStatus& status) {
    StatusMessage record = StatusMessage::object();
    record["kind"] = STATUS_OPEN_READY;
    record["latency_ms"] = latency_ms;
    record["device_uid"] = or_null(status.device_uid);
    record["device_index"] = or_null(status.device_index);
    record["device_fell_back"] = status.device_fell_back;
    record["device_requested"] = or_null(status.device_requested);
    record["available_uids"] = or_null(status.available_uids);
    return record;
}

StatusMessage open_error_record(std::string_view exc, double latency_ms) {
    StatusMessage record = StatusMessage::object();
    record["kind"] = STATUS_OPEN_ERROR;
    record["exc"] = exc;
    record["latency_ms"] = latency_ms;
    return record;
}

// Fields are merged after kind and event, so a field with either name replaces it; fields that are
// not an object are ignored.
StatusMessage diag_record(std::string_view event, const StatusMessage& fields) {
    StatusMessage record = StatusMessage::object();
    record["kind"] = STATUS_DIAG;
    record["event"] = event;
    if (fields.is_object())
        for (auto it = fields.begin(); it != fields.end(); ++it) record[it.key()] = it.value();
    return record;
}

// ---- Connection ----

struct Connection::State {
    std::mutex send_mu;  // keeps messages of several writers whole; also orders close
    int fd = -1;
};

// A default connection has no state: fd() returns -1, send and receive throw, and close does
// nothing.
Connection::Connection() = default;

// With SIGPIPE ignored, writing to a closed peer fails with an error instead of ending the
// process.
Connection::Connection(int fd) : state_(std::make_unique<State>()) {
    ignore_sigpipe();
    state_->fd = fd;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept = default;

// Closes its own descriptor before taking the other's, so no descriptor is leaked.
Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

int Connection::fd() const { return state_ ? state_->fd : -1; }

void Connection::close() {
    if (!state_) return;
    std::lock_guard lock(state_->send_mu);
    if (state_->fd >= 0) ::close(state_->fd);
    state_->fd = -1;
}

// Hands the descriptor over without closing it; afterwards the connection behaves as closed.
int Connection::release() {
    if (!state_) return -1;
    std::lock_guard lock(state_->send_mu);
    return std::exchange(state_->fd, -1);
}

namespace {

// Loops because write may accept fewer bytes than asked; an interrupted call is retried.
void write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SendError(fmt::format("send failed: {}", std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
}

// Reads exactly `count` bytes; returns how many arrived before the end of the stream.
std::size_t read_exact(int fd, char* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, into + done, count - done);
        // A zero read means end of stream; the returned count tells the caller whether it fell on
        // a message boundary.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ReceiveError(fmt::format("receive failed: {}", std::strerror(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

// The message is built before locking, and header plus payload are written in one lock hold, so
// concurrent senders never interleave.
void Connection::send_bytes(std::string_view payload) {
    const std::string message = frame_message(payload);
    if (!state_) throw SendError("send on a closed connection");
    std::lock_guard lock(state_->send_mu);
    if (state_->fd < 0) throw SendError("send on a closed connection");
    write_all(state_->fd, message);
}

std::optional<std::string> Connection::recv_bytes() {
    // No header bytes at all means the peer closed between messages, returned as nullopt; a
    // partial header or payload throws.
    const int fd = this->fd();
    if (fd < 0) throw ReceiveError("receive on a closed connection");
    char header[HEADER_BYTES];
    const std::size_t got = read_exact(fd, header, HEADER_BYTES);
    if (got == 0) return std::nullopt;
    if (got < HEADER_BYTES) throw ReceiveError("stream ended inside a message header");
    const auto raw = (static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[0])) << 24) |
                     (static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[1])) << 16) |
                     (static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[2])) << 8) |
                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(header[3]));
    // Read as signed, so a header with its top bit set comes out negative and is rejected.
    const auto length = static_cast<std::int32_t>(raw);
    // Checked before any allocation: a corrupt header must not size a buffer.
    if (length < 0 || length > MAX_MESSAGE_BYTES)
        throw ReceiveError(fmt::format("impossible message length {}", length));
    std::string payload(static_cast<std::size_t>(length), '\0');
    if (read_exact(fd, payload.data(), payload.size()) < payload.size())
        throw ReceiveError("stream ended inside a message");
    return payload;
}

// Both ends are close-on-exec, so programs started later do not inherit them; the first connection
// is the read end.
std::pair<Connection, Connection> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw WireError(fmt::format("pipe failed: {}", std::strerror(errno)));
    return {Connection(fds[0]), Connection(fds[1])};
}

std::pair<Connection, Connection> make_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw WireError(fmt::format("socketpair failed: {}", std::strerror(errno)));
    return {Connection(fds[0]), Connection(fds[1])};
}

// The static initializer runs exactly once even with concurrent callers, so the handler is
// installed only the first time.
void ignore_sigpipe() {
    static const bool done = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// Looks up the QoS call at run time and falls back to the platform priority raise when it is
// absent; any exception yields false.
bool set_thread_qos_user_interactive() {
    try {
        using QosFn = int (*)(std::uint32_t, int);
        if (void* sym = ::dlsym(RTLD_DEFAULT, "pthread_set_qos_class_self_np")) {
            reinterpret_cast<QosFn>(sym)(QOS_CLASS_USER_INTERACTIVE, 0);
            return true;
        }
        return platform::raise_thread_priority();
    } catch (...) {
        return false;
    }
}

}  // namespace murvex::daemon::capture::wire
