// Re-transcribe from the transcripts list: a Retry of a failed row under its
// first dictation id, or a fresh transcription of a delivered row. Each
// request runs on its own background thread; a request for a row whose
// retry is still running is dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/transcript_io.hpp"

namespace murvex::daemon::transcript_retry {

// Subscribes to "transcripts.retry_requested" for the life of the process.
// The host must live as long as the process.
void register_(std::shared_ptr<transcript_io::Host> daemon);

void _on_retry_requested(std::shared_ptr<transcript_io::Host> daemon, std::int64_t row_id);
void _handle_retry(transcript_io::Host& daemon, std::int64_t row_id);
void _fail(transcript_io::Host& daemon, std::int64_t row_id, const std::string& reason, bool redo);

}  // namespace murvex::daemon::transcript_retry
