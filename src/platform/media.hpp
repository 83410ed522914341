// AAC audio files in an m4a container: a writer that finishes its file only
// when it is released, and a reader that measures a finished file.
//
// The writer behaves like the platform audio-file object the recorder was
// designed around: there is no close call, the container's index is written
// when the writer object is destroyed, and until then the file does not open
// for reading. That refusal is what callers use to prove a file finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace murvex::platform::media {

// True when the AAC encoder, the m4a muxer and the demuxer are all present.
bool available();
// Tests only: force `available()` to a value; none restores the real answer.
void set_available_for_testing(std::optional<bool> value);

struct WriterSettings {
    int sample_rate = 16000;  // Hz; the file's rate and the rate of the samples given to `write`
    int bit_rate = 32000;     // AAC bit rate, bits per second
};

class AacWriter;

// Writes mono AAC into an m4a ("ipod") container. Not safe for concurrent use.
class AudioFileWriter {
public:
    // Creates the file at `path` (its folder must exist) and writes the
    // container header. None with the reason in `error` when it cannot.
    static std::unique_ptr<AudioFileWriter> open(const std::string& path, const WriterSettings& settings,
                                                 std::string& error);
    // Drains the encoder, writes the container index and closes the file.
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Encodes `count` mono float samples in [-1, 1] at the writer's rate. The
    // encoded bytes are handed to the file before it returns. False with the
    // reason in `error` when encoding or writing fails; the writer is then
    // dead and every later call fails too.
    bool write(const float* samples, std::size_t count, std::string& error);

    // The format `write` takes: 32-bit float, one channel, at this rate.
    int sample_rate() const;

private:
    explicit AudioFileWriter(std::unique_ptr<AacWriter> impl);
    std::unique_ptr<AacWriter> impl_;
};

struct AudioFileInfo {
    double sample_rate = 0;    // of the file's own format
    std::int64_t length = 0;   // in sample frames, encoder priming and padding excluded
};

// Opens `path` for reading and reads its format and length. None when the file
// does not open as audio: missing, not audio, or a container whose writer has
// not finished it.
std::optional<AudioFileInfo> read_info(const std::string& path);

// Tests only: called at the start of every `AudioFileWriter::write` with the
// sample count; returning false fails that write with `error` as a device
// error would. An empty hook removes it.
using WriteHook = std::function<bool(std::size_t samples, std::string& error)>;
void set_write_hook_for_testing(WriteHook hook);

}  // namespace murvex::platform::media
