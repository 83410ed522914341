// A real capture child (`murvex --capture-child 3 4 5`) over real pipes, with
// deadline reads of its frame and status pipes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "daemon/capture/wire.hpp"
#include "platform/process.hpp"

namespace murvex::testkit {

class CaptureChild {
public:
    // Starts the child with `env` (the virtual microphone's environment, plus
    // any pin). Throws when it cannot start.
    explicit CaptureChild(const platform::process::Environment& env);
    ~CaptureChild();

    // The next status record; none at end of stream or past the deadline.
    std::optional<daemon::capture::wire::StatusMessage> next_status(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next frame message's payload (empty: the cycle-end marker); none at
    // end of stream or past the deadline.
    std::optional<std::string> next_frame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // True when a frame message is waiting now.
    bool frame_waiting();
    // Reads frames up to the cycle-end marker; their samples, concatenated.
    std::vector<std::int16_t> frames_until_cycle_end(std::size_t* frame_count = nullptr);

    void send(std::string_view tag) { control.send_control(tag); }
    // Sends "diag_snapshot" and returns the reply, skipping device events.
    daemon::capture::wire::StatusMessage snapshot();
    // The next "diag" record whose event is `event`, skipping others.
    std::optional<daemon::capture::wire::StatusMessage> next_event(std::string_view event,
                                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

    daemon::capture::wire::Connection frames, control, status;
    platform::process::Child process;
};

// Where the built executable lives.
std::string murvex_executable();

}  // namespace murvex::testkit
