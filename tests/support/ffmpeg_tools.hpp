// Debian's ffprobe and ffmpeg as independent readers of the audio files the
// system writes: a file counts as written only when they read it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace murvex::testkit {

// ffprobe's streams and format of a file; none when it cannot read it.
std::optional<nlohmann::json> ffprobe(const std::string& path);
// The format's duration in seconds; -1 when the file cannot be read.
double ffprobe_seconds(const std::string& path);

// The file decoded to mono samples, as stored (float) or resampled to `rate` (16-bit).
std::vector<float> decode_f32(const std::string& path);
std::vector<std::int16_t> decode_s16(const std::string& path, int rate);

}  // namespace murvex::testkit
