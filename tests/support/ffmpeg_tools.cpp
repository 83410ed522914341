/*
 * Runs ffprobe and ffmpeg as child tools with a twenty-second limit each. Probe output is parsed
 * as JSON; decoder output is raw little-endian mono samples on standard output, copied into a
 * typed vector. A failed tool gives an empty result instead of an exception.
 */
#include "support/ffmpeg_tools.hpp"

#include <chrono>
#include <cstring>

#include "platform/process.hpp"

namespace murvex::testkit {
namespace {

using namespace std::chrono_literals;

// Raw samples of type T that ffmpeg writes to its standard output.
template <typename T>
std::vector<T> decode(std::vector<std::string> argv) {
    auto result = platform::process::run_tool(argv, 20s, true, 64 << 20);
    if (!result.ok()) return {};
    // Integer division drops a trailing partial sample: 10 bytes of output give two floats, and
    // only 8 bytes are copied.
    std::vector<T> out(result.out.size() / sizeof(T));
    std::memcpy(out.data(), result.out.data(), out.size() * sizeof(T));
    return out;
}

}  // namespace

std::optional<nlohmann::json> ffprobe(const std::string& path) {
    auto result = platform::process::run_tool(
        {"ffprobe", "-v", "error", "-print_format", "json", "-show_streams", "-show_format", path}, 20s);
    if (!result.ok()) return std::nullopt;
    // With exceptions off, invalid JSON yields nlohmann's discarded value instead of throwing.
    // ffprobe_seconds then finds no "format" key and returns -1.
    return nlohmann::json::parse(result.out, nullptr, false);
}

double ffprobe_seconds(const std::string& path) {
    const auto probe = ffprobe(path);
    if (!probe || !probe->contains("format")) return -1.0;
    return std::stod((*probe)["format"].value("duration", "-1"));
}

std::vector<float> decode_f32(const std::string& path) {
    return decode<float>({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "f32le", "-ac", "1", "-"});
}

std::vector<std::int16_t> decode_s16(const std::string& path, int rate) {
    return decode<std::int16_t>({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar",
                                 std::to_string(rate), "-"});
}

}  // namespace murvex::testkit
