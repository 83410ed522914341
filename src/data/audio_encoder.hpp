// A dictation's audio as 32 kbps mono AAC in an m4a file: streamed while the
// user speaks, or encoded in one pass at key-up. Every entry point answers
// with a verdict (an encoder or none, true or false) instead of failing, so
// the caller can fall back to WAV: losing the archive copy is acceptable,
// losing the dictation is not.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/media.hpp"

namespace murvex::data::audio_encoder {

inline constexpr int BITRATE = 32000;
inline constexpr int BLOCK_FRAMES = 16000;
inline constexpr double FLUSH_INTERVAL_SEC = 1.0;
inline constexpr double TAIL_JOIN_SEC = 2.0;

using Sample = std::int16_t;
// One capture frame: mono signed 16-bit samples.
using Chunk = std::vector<Sample>;

// The recording's capture frames, append-only. One thread appends while
// others read by index without a lock: a reader takes `size()` once and reads
// only chunks below it. Appending never waits for a reader, a counted chunk is
// fully visible, and chunks stay valid and unchanged for the list's lifetime.
class ChunkList {
public:
    ChunkList() = default;
    ~ChunkList();
    ChunkList(const ChunkList&) = delete;
    ChunkList& operator=(const ChunkList&) = delete;

    // Appends a copy of `samples`. Appenders are serialised among themselves only.
    void append(std::span<const Sample> samples);
    std::size_t size() const { return count_.load(std::memory_order_acquire); }
    // Chunk `index`, which must be below a `size()` this thread has read.
    const Chunk& at(std::size_t index) const;
    // The first `count` chunks joined in order: the recording's audio array.
    std::vector<Sample> concat(std::size_t count) const;
    std::vector<Sample> concat() const { return concat(size()); }

    static constexpr std::size_t kSegmentChunks = 1024;
    static constexpr std::size_t kMaxSegments = 4096;  // over 70 hours of 64 ms frames

private:
    struct Segment {
        std::array<std::unique_ptr<const Chunk>, kSegmentChunks> chunks;
    };
    std::array<std::atomic<Segment*>, kMaxSegments> segments_{};
    std::atomic<std::size_t> count_{0};
    std::mutex append_mu_;
};

namespace detail {

// A plain mutex whose lock can also be tried for a bounded time.
class TimedLock {
public:
    void lock();
    bool try_lock_for(std::chrono::nanoseconds timeout);
    void unlock();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
};

}  // namespace detail

// Writes one recording's m4a. The file grows at `<stem>.part.m4a` and gets its
// final name only once it has been reopened as a finished container.
class StreamingEncoder : public std::enable_shared_from_this<StreamingEncoder> {
public:
    // Opens the container for `path` and starts the "m4a-tail" thread that
    // encodes the chunks appended since its previous pass, once a second.
    // None when the container cannot be opened (nothing is then left behind).
    // The thread shares ownership of the encoder and the list, so neither can
    // go away under it.
    static std::shared_ptr<StreamingEncoder> start(std::shared_ptr<const ChunkList> chunks, const std::string& path,
                                                   int sample_rate);

    explicit StreamingEncoder(int sample_rate);
    ~StreamingEncoder();
    StreamingEncoder(const StreamingEncoder&) = delete;
    StreamingEncoder& operator=(const StreamingEncoder&) = delete;

    // Creates the writer on the staging file beside `path`; its folder must exist.
    bool open(const std::string& path);
    // Encodes the blocks in list order as one run of samples. False when the
    // container is dead or no longer open; nothing more may then be fed to it.
    bool write(const std::vector<std::span<const Sample>>& blocks);
    // Ends the tail thread, waiting at most TAIL_JOIN_SEC for it.
    void stop();
    // Encodes what the tail thread did not reach, finishes the container,
    // proves it by reopening it and renames it to `path`. True once the
    // finished file lies at `path`.
    bool finalize(std::span<const Sample> audio);
    // Drops the writer and deletes the staging file. Never fails; a file that
    // `finalize` moved into place is left alone.
    void abandon() noexcept;

    const std::string& path() const { return path_; }
    const std::string& staging() const { return staging_; }
    std::int64_t written() const;
    bool failed() const;
    bool tail_running() const;

private:
    void tail(std::shared_ptr<const ChunkList> chunks);
    bool wait_stop_for(double seconds);

    std::string path_;
    int sample_rate_;
    std::string staging_;
    std::unique_ptr<platform::media::AudioFileWriter> writer_;
    std::vector<float> buf_;  // BLOCK_FRAMES floats, reused for every piece
    detail::TimedLock lock_;

    // The one-shot stop event and the tail thread's "ended" flag.
    mutable std::mutex event_mu_;
    std::condition_variable event_cv_;
    bool stop_ = false;
    bool has_thread_ = false;
    bool thread_done_ = false;

    // Changed only by `write` under lock_; read by `finalize` once no write can run.
    std::atomic<std::int64_t> written_{0};
    std::atomic<bool> failed_{false};
};

// Encodes a whole recording into `out_path` (ending in ".m4a"). True only once
// the finished file has been moved to `out_path`; on false nothing is left there.
bool encode_m4a(std::span<const Sample> audio, const std::string& out_path, int sample_rate);

// Pays the encoder's first-use cost with a throwaway file in a temporary folder.
void warm();

// The file's length in seconds; none when it does not open for reading or
// reports a sample rate of zero. A container still being written does not open.
std::optional<double> read_duration_sec(const std::string& path);

}  // namespace murvex::data::audio_encoder
