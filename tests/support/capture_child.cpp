/*
 * Runs the built executable as a capture child in its own process and talks to it over three
 * descriptors: a pipe the child writes frames to, a socket pair for control tags, and a pipe it
 * writes status records to. Every read first polls with a deadline, so a stalled child makes the
 * read return none instead of blocking the test. next_event and snapshot build on next_status, and
 * frames_until_cycle_end builds on next_frame. The destructor closes all three ends, then waits
 * for the process, killing it after five seconds.
 */
#include "support/capture_child.hpp"

#include <csignal>
#include <cstring>
#include <poll.h>
#include <stdexcept>

namespace murvex::testkit {

namespace wire = daemon::capture::wire;

namespace {

// True when data or a hang-up is ready within the timeout, since poll reports a closed writer as
// ready and the following read then sees end of stream. False on timeout or a poll error; a zero
// timeout only checks.
bool readable(int fd, std::chrono::milliseconds timeout) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

std::string murvex_executable() { return std::string(MURVEX_BUILD_DIR) + "/murvex"; }

CaptureChild::CaptureChild(const platform::process::Environment& env) {
    auto [frame_read, frame_write] = wire::make_pipe();
    auto [control_ours, control_theirs] = wire::make_socket_pair();
    auto [status_read, status_write] = wire::make_pipe();
    platform::process::SpawnOptions options;
    options.argv = {murvex_executable(), "--capture-child", "3", "4", "5"};
    options.env = env;
    options.pass_fds = {frame_write.fd(), control_theirs.fd(), status_write.fd()};
    options.stderr_mode = platform::process::Stream::Null;  // the sound libraries chatter there
    auto child = platform::process::spawn(options);
    if (!child) throw std::runtime_error("capture child did not start");
    process = std::move(*child);
    // The child has its copies; ours would keep its pipes from ever ending.
    frame_write.close();
    control_theirs.close();
    status_write.close();
    frames = std::move(frame_read);
    control = std::move(control_ours);
    status = std::move(status_read);
}

CaptureChild::~CaptureChild() {
    control.close();
    frames.close();
    status.close();
    // pid() > 0 skips waiting when no process is held. Otherwise the child gets five seconds to
    // exit, then SIGKILL and a wait that reaps it.
    if (process.pid() > 0 && !process.wait_for(std::chrono::seconds(5))) {
        process.kill(SIGKILL);
        process.wait();
    }
}

std::optional<wire::StatusMessage> CaptureChild::next_status(std::chrono::milliseconds timeout) {
    // A missed deadline and a closed pipe both give none, so callers cannot tell them apart.
    if (!readable(status.fd(), timeout)) return std::nullopt;
    auto payload = status.recv_bytes();
    if (!payload) return std::nullopt;
    return wire::decode_status(*payload);
}

std::optional<std::string> CaptureChild::next_frame(std::chrono::milliseconds timeout) {
    if (!readable(frames.fd(), timeout)) return std::nullopt;
    return frames.recv_bytes();
}

bool CaptureChild::frame_waiting() { return readable(frames.fd(), std::chrono::milliseconds(0)); }

// Any missing frame, whether the pipe closed or next_frame's default ten-second wait ran out,
// throws rather than returning a partial cycle.
std::vector<std::int16_t> CaptureChild::frames_until_cycle_end(std::size_t* frame_count) {
    std::vector<std::int16_t> samples;
    std::size_t count = 0;
    for (;;) {
        auto payload = next_frame();
        if (!payload) throw std::runtime_error("frame pipe ended before the cycle-end marker");
        if (wire::is_cycle_end(*payload)) break;
        const auto frame = wire::read_frame(*payload);
        samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
        ++count;
    }
    // frame_count is optional; pass null when only the samples are wanted.
    if (frame_count) *frame_count = count;
    return samples;
}

std::optional<wire::StatusMessage> CaptureChild::next_event(std::string_view event, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed on each pass, so skipped records use up the one overall deadline instead of
        // restarting it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto record = next_status(left);
        if (!record) return std::nullopt;
        // Returns only diag records whose event matches; other kinds and other diag events are
        // dropped.
        if ((*record)["kind"] == wire::STATUS_DIAG && (*record)["event"] == event) return record;
    }
}

wire::StatusMessage CaptureChild::snapshot() {
    // The reply is awaited with next_event's default of ten seconds.
    send(wire::CONTROL_DIAG_SNAPSHOT);
    auto record = next_event("snapshot");
    if (!record) throw std::runtime_error("no snapshot reply");
    return *record;
}

}  // namespace murvex::testkit
