// The second half of every dictation: make room on disk, turn the recording
// into one audio file, send it for transcription, then deliver the text (or
// record the failure) and clean up. Runs on the dictation's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "daemon/transcript_io.hpp"
#include "data/murvex_cloud.hpp"

namespace murvex::daemon::transcribing {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr int CHANNELS = 1;
inline constexpr std::uint64_t LOW_DISK_FLOOR_BYTES = 52428800;  // 50 MiB
inline constexpr int TRANSCRIBE_WATCHDOG_SEC = 180;
inline constexpr std::size_t STORED_REASON_MAX_CHARS = 200;

// What the worker reads and writes of the recording state.
class RecordingView {
public:
    virtual ~RecordingView() = default;
    virtual std::int64_t record_seq() const = 0;
    virtual std::string phase() const = 0;
    // "error" also starts the error display deadline.
    virtual void set_phase(const std::string& phase) = 0;
    // The recording was cut short by a capture fault after some audio.
    virtual bool capture_lost() const = 0;
    // Started with persistence off (the setup wizard's practice dictation).
    virtual bool suppress_persist() const = 0;
};

// No newer dictation was admitted since `my_seq`.
inline bool is_current(const RecordingView& state, std::int64_t my_seq) { return state.record_seq() == my_seq; }

// The watchdog's one-way cancel flag: set on its thread, read at safe points.
class CancelToken {
public:
    void set() { set_.store(true); }
    bool is_set() const { return set_.load(); }

private:
    std::atomic<bool> set_{false};
};

class _CancelledError : public std::runtime_error {
public:
    _CancelledError() : std::runtime_error("transcribe watchdog cancelled") {}
};

// AUDIO_DIR/<%Y-%m>/<%Y%m%d-%H%M%S> from one reading of the clock ("-2",
// "-3", ... when taken); creates the month folder. A file-system error
// reaches the caller.
std::string archive_stem();

// The whole second half of one dictation; reports through the overlay,
// alerts and the saved row. Errors of the steps before the guarded section
// (the free-space query, a temporary folder) and of the failure stage reach
// the caller after the clean-up.
// The archive sweep's thread shares `daemon`, so it may end after this call.
void transcribe(std::shared_ptr<transcript_io::Host> daemon, RecordingView& state, std::int64_t my_seq,
                std::span<const std::int16_t> audio, const std::string& account_uid,
                std::shared_ptr<const CancelToken> cancel_token = nullptr,
                const std::optional<std::string>& streamed_path = std::nullopt);

// One upload with the language setting and the current bearer.
data::murvex_cloud::CloudTranscribeResult transcribe_via_murvex(transcript_io::Host& daemon,
                                                                 const std::string& audio_path, double audio_sec,
                                                                 const std::string& dictation_id,
                                                                 const std::optional<std::string>& postproc_prompt);

// Free bytes of the volume holding `dir`; tests script it.
using FreeBytes = std::function<std::uint64_t(const std::string& dir)>;
void set_free_bytes_for_testing(FreeBytes free_bytes);

// Writes 16 kHz mono 16-bit PCM WAV; throws std::system_error on failure.
void write_wav(const std::string& path, std::span<const std::int16_t> audio);

}  // namespace murvex::daemon::transcribing
