// The press side of the recording lifecycle: the ordered admission of a key
// press, the start and end cues, one recording worker per dictation, the stop
// signal, and the hold-to-toggle escalation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/recording.hpp"
#include "daemon/services.hpp"

namespace murvex::daemon {
class MurvexDaemon;
}

namespace murvex::daemon::recording_control {

// "murvex"
const platform::log::Logger& logger();

class RecordingController : public services::RecordingController {
public:
    explicit RecordingController(std::shared_ptr<recording::RecordingHost> daemon) : _daemon(std::move(daemon)) {}

    bool recording_begin(const std::string& initial_mode, bool silent_start = false, bool persist = true) override;
    void recording_end(bool transcribe, bool silent) override;
    bool recording_escalate_to_toggle() override;

    recording::RecordingHost& host() { return *_daemon; }

private:
    std::shared_ptr<recording::RecordingHost> _daemon;
};

// The transcription step the application's worker hands each dictation to.
using TranscribeStep = std::function<void(MurvexDaemon& daemon, recording::RecordingState& state, std::int64_t my_seq,
                                          const std::vector<recording::Sample>& audio,
                                          const recording::TranscribeArgs& args)>;
// Installed once at start-up (and by tests) before the first press.
void set_transcribe_step(TranscribeStep step);

// The host over the application object and its services.
std::shared_ptr<recording::RecordingHost> make_daemon_host(MurvexDaemon& daemon);

}  // namespace murvex::daemon::recording_control
