// Stateless helpers around a transcription: the length of a stored
// recording, the dictation id an upload carries, and the short user-facing
// reason for a failure (stored in a failed row and shown in alerts).
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace murvex::data::transcribe {

inline constexpr const char* _RATE_LIMITED = "Too many requests. Try again later.";
inline constexpr std::size_t REASON_MAX_CHARS = 140;
inline constexpr int WAV_FALLBACK_RATE = 16000;

// Seconds of audio in an m4a (by name, any case) or a PCM WAV file; 0.0 when
// the length cannot be read.
double audio_duration_sec(const std::string& path);

// 32 lower-case hex digits: the SHA-256 of the path text as given, or a
// fresh random id when there is no path or `redo` is set.
std::string dictation_id_for(const std::optional<std::string>& audio_path, bool redo);

// At most 140 characters; never empty.
std::string describe_transcribe_error(const std::exception& err);
std::string describe_transcribe_error(std::exception_ptr err);

}  // namespace murvex::data::transcribe
