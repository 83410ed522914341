// The byte path between the capture child and the application: the capture
// shape, the frame codec, the control tags, the status records and the
// message framing shared by all three pipes. Both sides take every constant of
// the contract from here, so none exists twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace murvex::daemon::capture::wire {

// ---- capture shape ----
inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr int BLOCKSIZE = 1024;  // samples per callback: 64 ms

// N rows of CHANNELS signed 16-bit samples, row by row.
struct CaptureFrame {
    std::vector<std::int16_t> samples;
    std::size_t rows() const { return samples.size() / CHANNELS; }
    friend bool operator==(const CaptureFrame&, const CaptureFrame&) = default;
};

// Cycle end: after a "record_stop" (or a "shutdown" during a cycle) has
// flushed every frame of the cycle, the child writes one empty frame message.
// A reader reads up to it and so knows the cycle's last frame has arrived;
// anything it reads for a cycle before that marker is that cycle's, never the
// next one's. No marker follows a stop without a cycle.
inline bool is_cycle_end(std::string_view frame_payload) { return frame_payload.empty(); }

// ---- control tags, application to child ----
inline constexpr std::string_view CONTROL_RECORD_START = "record_start";
inline constexpr std::string_view CONTROL_RECORD_STOP = "record_stop";
inline constexpr std::string_view CONTROL_SHUTDOWN = "shutdown";
inline constexpr std::string_view CONTROL_DIAG_SNAPSHOT = "diag_snapshot";

// ---- status kinds, child to application ----
inline constexpr std::string_view STATUS_OPEN_READY = "open_ready";
inline constexpr std::string_view STATUS_OPEN_ERROR = "open_error";
inline constexpr std::string_view STATUS_DIAG = "diag";

// The user-interactive quality-of-service class of the scheduling hint.
inline constexpr std::uint32_t QOS_CLASS_USER_INTERACTIVE = 0x21;

// Framing: a signed 32-bit big-endian payload length, then the payload.
inline constexpr std::size_t HEADER_BYTES = 4;
// No real message comes near this (a frame is 2,048 bytes, a status record a
// few kilobytes); a larger announced length means a corrupt or hostile stream.
inline constexpr std::int32_t MAX_MESSAGE_BYTES = 1 << 20;

class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A pipe that ended inside a message, an impossible length or a failed read.
class ReceiveError : public WireError {
public:
    using WireError::WireError;
};
// A write that failed, for example because the peer has gone.
class SendError : public WireError {
public:
    using WireError::WireError;
};

// ---- frame codec ----
// Little-endian 16-bit samples, no header and no shape of its own.
std::string encode_frame(const CaptureFrame& frame);
// The inverse. Throws WireError for a payload that is not whole rows.
CaptureFrame read_frame(std::string_view payload);

// The 4 header bytes of a payload of `length` bytes.
std::string encode_header(std::size_t length);
// A whole message: header and payload.
std::string frame_message(std::string_view payload);

// ---- status records ----
// One map per message: text keys to text, integer, real, boolean, null, list of
// text, and in snapshots maps from text to integer. Members keep their order.
using StatusMessage = nlohmann::ordered_json;

// The device report of a child's one open (the "open_ready" record's keys).
struct DeviceStatus {
    std::optional<std::string> device_uid;       // the UID bound
    std::optional<int> device_index;             // the stream index a pin resolved to
    bool device_fell_back = false;               // a pin was handed over and did not resolve
    std::optional<std::string> device_requested; // the pin as handed over
    std::optional<std::vector<std::string>> available_uids;  // none: the device read failed
};

// The six hardware events a diag record can name, in listener order.
inline constexpr std::string_view HARDWARE_EVENTS[] = {
    "default_input_changed", "devices_changed",     "service_restarted",
    "device_dead",           "sample_rate_changed", "stream_format_changed"};
// The keys of a "snapshot" record after `kind` and `event`, in order.
inline constexpr std::string_view SNAPSHOT_KEYS[] = {
    "device",          "is_still_default_input", "fire_counts", "stream_active",
    "stream_stopped",  "last_callback_monotonic", "frame_count", "sample_count",
    "gap_min",         "gap_max",                "gap_mean",    "cpu_load",
    "callback_sched",  "ring_drops",             "last_status_flags", "device_running_somewhere"};

// Record builders, keys in wire order.
StatusMessage open_ready_record(double latency_ms, const DeviceStatus& status);
StatusMessage open_error_record(std::string_view exc, double latency_ms);
// `kind` "diag", `event`, then the members of `fields` (an object or null) in order.
StatusMessage diag_record(std::string_view event, const StatusMessage& fields = nullptr);

// UTF-8 JSON text; integers and reals stay apart (a real always carries a point).
std::string encode_status(const StatusMessage& record);
// Throws WireError when the payload is not JSON.
StatusMessage decode_status(std::string_view payload);

// ---- one end of a pipe or socket, carrying whole messages ----
class Connection {
public:
    Connection();
    // Takes ownership of `fd`.
    explicit Connection(int fd);
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const;
    bool is_open() const { return fd() >= 0; }
    void close();
    // Gives up the descriptor without closing it.
    int release();

    // Writes one message whole; several threads may send at once and their
    // messages never interleave. Throws SendError (a vanished peer included).
    void send_bytes(std::string_view payload);
    // Reads one whole message; none at the end of the stream before a message.
    // Throws ReceiveError inside a message, for a bad length or a failed read.
    std::optional<std::string> recv_bytes();

    void send_frame(const CaptureFrame& frame) { send_bytes(encode_frame(frame)); }
    void send_status(const StatusMessage& record) { send_bytes(encode_status(record)); }
    void send_control(std::string_view tag) { send_bytes(tag); }

private:
    // Held by pointer so the lock moves with the descriptor it guards.
    struct State;
    std::unique_ptr<State> state_;
};

// A one-way pipe: first the read end, then the write end (both close-on-exec).
std::pair<Connection, Connection> make_pipe();
// A connected pair of local stream sockets (both close-on-exec).
std::pair<Connection, Connection> make_socket_pair();

// A write to a peer that has gone must fail with an error, never end the
// process by a signal. Idempotent; every Connection calls it.
void ignore_sigpipe();

// Raises the calling thread to the user-interactive class, best effort: the
// platform's QoS call when the process has one, else a raised scheduling
// priority. True once a call was made. Never throws.
bool set_thread_qos_user_interactive();

}  // namespace murvex::daemon::capture::wire
