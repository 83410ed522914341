/*
 * Encodes a recording's 16-bit mono samples into an m4a through the platform writer, either
 * streamed by a background thread or in one pass. Capture appends chunks to a ChunkList, and
 * StreamingEncoder::start spawns a tail thread that, once a second, hands every chunk appended
 * since its last pass to write. write converts the samples to floats and feeds the writer pieces
 * of at most BLOCK_FRAMES under lock_. At the end the caller calls stop, then finalize with the
 * whole recording, which writes the frames past written_, closes the writer, checks that the file
 * reopens and renames it from its staging name. abandon undoes any of this.
 */
#include "data/audio_encoder.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

#include "platform/log.hpp"
#include "platform/thread.hpp"

namespace murvex::data::audio_encoder {
namespace {

namespace stdfs = std::filesystem;

const platform::log::Logger& logger() {
    static const auto instance = platform::log::get_logger("murvex.audio_encoder");
    return instance;
}

// Converts a seconds count for the chrono waits, e.g. FLUSH_INTERVAL_SEC 1.0 becomes 1,000,000,000
// ns.
std::chrono::nanoseconds seconds(double value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

// `text` without its last four characters (code points, not bytes).
std::string drop_last_four_chars(const std::string& text) {
    // Each pass steps back one code point by skipping UTF-8 continuation bytes (10xxxxxx). For
    // "rec.m4a" it drops ".m4a" and keeps "rec", which open turns into "rec.part.m4a"; text of
    // four or fewer characters gives an empty string.
    std::size_t end = text.size();
    for (int dropped = 0; dropped < 4 && end > 0; ++dropped) {
        do {
            --end;
        } while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80);
    }
    return text.substr(0, end);
}

}  // namespace

// ---------------------------------------------------------------- ChunkList

ChunkList::~ChunkList() {
    // Deleting a segment frees its chunks through their unique_ptrs; unused slots hold null, and
    // deleting null does nothing.
    for (auto& slot : segments_) delete slot.load(std::memory_order_relaxed);
}

void ChunkList::append(std::span<const Sample> samples) {
    // The copy is made before the lock is taken, so its allocation never delays another appender.
    auto chunk = std::make_unique<const Chunk>(samples.begin(), samples.end());
    std::lock_guard lock(append_mu_);
    const std::size_t index = count_.load(std::memory_order_relaxed);
    // Index 2050 lands in segment 2, slot 2. The list holds at most kSegmentChunks × kMaxSegments
    // = 4,194,304 chunks and throws length_error past that.
    const std::size_t seg = index / kSegmentChunks;
    if (seg >= kMaxSegments) throw std::length_error("chunk list is full");
    Segment* segment = segments_[seg].load(std::memory_order_relaxed);
    // Segments are created on the first chunk that falls into them. A relaxed store is enough
    // because readers reach the pointer only after the release store of count_ below.
    if (!segment) {
        segment = new Segment;
        segments_[seg].store(segment, std::memory_order_relaxed);
    }
    segment->chunks[index % kSegmentChunks] = std::move(chunk);
    // Publishing the count makes the chunk (and its segment) visible to readers.
    count_.store(index + 1, std::memory_order_release);
}

const Chunk& ChunkList::at(std::size_t index) const {
    // There is no bounds or null check: an index not below an acquired size() may reach a segment
    // that does not exist yet.
    return *segments_[index / kSegmentChunks].load(std::memory_order_relaxed)->chunks[index % kSegmentChunks];
}

std::vector<Sample> ChunkList::concat(std::size_t count) const {
    // Two passes, so the output is reserved once at its exact length.
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += at(i).size();
    std::vector<Sample> out;
    out.reserve(total);
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), at(i).begin(), at(i).end());
    return out;
}

// ---------------------------------------------------------------- TimedLock

void detail::TimedLock::lock() {
    // Built on a condition variable rather than a bare std::mutex, so try_lock_for can give up
    // after a bounded wait.
    std::unique_lock guard(mu_);
    cv_.wait(guard, [this] { return !held_; });
    held_ = true;
}

bool detail::TimedLock::try_lock_for(std::chrono::nanoseconds timeout) {
    std::unique_lock guard(mu_);
    if (!cv_.wait_for(guard, timeout, [this] { return !held_; })) return false;
    held_ = true;
    return true;
}

void detail::TimedLock::unlock() {
    {
        std::lock_guard guard(mu_);
        held_ = false;
    }
    // The notify comes after mu_ is released, so the woken waiter does not block on it again.
    cv_.notify_one();
}

// --------------------------------------------------------- StreamingEncoder

StreamingEncoder::StreamingEncoder(int sample_rate) : sample_rate_(sample_rate) {}

StreamingEncoder::~StreamingEncoder() = default;

std::shared_ptr<StreamingEncoder> StreamingEncoder::start(std::shared_ptr<const ChunkList> chunks,
                                                          const std::string& path, int sample_rate) {
    // If open fails, abandon deletes whatever staging file the failed open left, and no thread is
    // started.
    auto encoder = std::make_shared<StreamingEncoder>(sample_rate);
    if (!encoder->open(path)) {
        encoder->abandon();
        return nullptr;
    }
    {
        std::lock_guard lock(encoder->event_mu_);
        // Set before the thread exists, so any later stop knows it must wait for thread_done_.
        encoder->has_thread_ = true;
    }
    // The thread holds the encoder and the list: a write that outlasts `stop`
    // and `abandon` still finds both alive, and the writer is released by
    // whichever side lets go last.
    platform::spawn("m4a-tail", [encoder, chunks = std::move(chunks)]() mutable {
        // Its destructor marks the thread ended and wakes stop when tail returns.
        struct MarkDone {
            StreamingEncoder& self;
            ~MarkDone() {
                std::lock_guard lock(self.event_mu_);
                self.thread_done_ = true;
                self.event_cv_.notify_all();
            }
        } mark{*encoder};
        encoder->tail(std::move(chunks));
    });
    return encoder;
}

bool StreamingEncoder::open(const std::string& path) {
    if (!platform::media::available()) {
        logger().warning("AVFoundation unavailable; no m4a encode");
        return false;
    }
    // path_ and staging_ are recorded before the writer opens, so abandon after a failed open
    // still knows which staging file to delete.
    path_ = path;
    staging_ = drop_last_four_chars(path) + ".part.m4a";
    std::string error;
    auto writer = platform::media::AudioFileWriter::open(staging_, {.sample_rate = sample_rate_, .bit_rate = BITRATE},
                                                         error);
    if (!writer) {
        logger().warning("m4a writer did not open: {}", error);
        return false;
    }
    // The buffer is allocated before lock_ is taken, and writer and buffer are published together
    // under it, so write never sees a writer without its buffer.
    std::vector<float> buf;
    try {
        buf.resize(BLOCK_FRAMES);
    } catch (const std::bad_alloc&) {
        logger().warning("m4a buffer did not allocate");
        return false;  // the writer is released here and finishes what it created
    }
    std::lock_guard lock(lock_);
    writer_ = std::move(writer);
    buf_ = std::move(buf);
    return true;
}

bool StreamingEncoder::write(const std::vector<std::span<const Sample>>& blocks) {
    if (blocks.empty()) return true;
    std::vector<Sample> joined;
    std::span<const Sample> samples;
    // A single block is used in place. Several blocks are joined so pieces are cut from one run
    // whatever the chunk boundaries, e.g. 40,000 samples go out as 16,000, 16,000 and 8,000.
    if (blocks.size() == 1) {
        samples = blocks.front();
    } else {
        std::size_t size = 0;
        for (const auto& block : blocks) size += block.size();
        joined.reserve(size);
        for (const auto& block : blocks) joined.insert(joined.end(), block.begin(), block.end());
        samples = joined;
    }
    const std::size_t total = samples.size();

    std::lock_guard lock(lock_);
    if (!writer_ || failed_.load()) return false;  // a dead container takes nothing more
    std::size_t pos = 0;
    while (pos < total) {
        const std::size_t n = std::min<std::size_t>(BLOCK_FRAMES, total - pos);
        // n never exceeds BLOCK_FRAMES, so this throws only when buf_ is smaller than open made
        // it.
        if (n > buf_.size()) {
            throw std::logic_error("encode block " + std::to_string(n) + " frames over capacity " +
                                   std::to_string(buf_.size()));
        }
        // Scales int16 into floats in [-1, 1): -32768 becomes -1.0 and 32767 about 0.99997.
        for (std::size_t i = 0; i < n; ++i) buf_[i] = static_cast<float>(samples[pos + i]) / 32768.0f;
        std::string error;
        if (!writer_->write(buf_.data(), n, error)) {
            logger().warning("m4a write failed at frame {}: {}", written_.load(), error);
            // Once failed_ is set, every later write and finalize returns false.
            failed_.store(true);
            return false;
        }
        pos += n;
        // written_ advances only after a piece is accepted, so it counts exactly the frames in the
        // container; finalize resumes from it.
        written_.fetch_add(static_cast<std::int64_t>(n));
    }
    return true;
}

bool StreamingEncoder::wait_stop_for(double secs) {
    std::unique_lock lock(event_mu_);
    // Returns true as soon as stop_ is set and false on timeout; the predicate also catches a stop
    // that came before the wait began.
    return event_cv_.wait_for(lock, seconds(secs), [this] { return stop_; });
}

void StreamingEncoder::tail(std::shared_ptr<const ChunkList> chunks) {
    std::size_t i = 0;
    // Each pass reads size() once and encodes chunks i to n-1. After stop no last pass runs, and
    // finalize writes the rest from written_ onward.
    while (!wait_stop_for(FLUSH_INTERVAL_SEC)) {
        const std::size_t n = chunks->size();
        if (n > i) {
            std::vector<std::span<const Sample>> blocks;
            blocks.reserve(n - i);
            for (std::size_t k = i; k < n; ++k) blocks.emplace_back(chunks->at(k));
            // A failed write ends the thread, and failed_ stays set for finalize.
            if (!write(blocks)) return;
        }
        i = n;
    }
}

void StreamingEncoder::stop() {
    std::unique_lock lock(event_mu_);
    stop_ = true;
    event_cv_.notify_all();
    // wait_for releases event_mu_ while it waits, which lets MarkDone take it. After TAIL_JOIN_SEC
    // stop returns even if the thread is still inside a write.
    if (has_thread_) event_cv_.wait_for(lock, seconds(TAIL_JOIN_SEC), [this] { return thread_done_; });
}

bool StreamingEncoder::tail_running() const {
    std::lock_guard lock(event_mu_);
    return has_thread_ && !thread_done_;
}

std::int64_t StreamingEncoder::written() const { return written_.load(); }
bool StreamingEncoder::failed() const { return failed_.load(); }

bool StreamingEncoder::finalize(std::span<const Sample> audio) {
    // While the thread may still write, written_ is not a settled offset, so the streamed file is
    // given up and the caller can fall back.
    if (tail_running()) {
        logger().warning("m4a tail thread still writing; no streamed file");
        return false;
    }
    if (failed_.load()) return false;
    const auto done = static_cast<std::size_t>(written_.load());
    // E.g. 50,000 samples with 48,000 written sends the last 2,000. At or past the end, an empty
    // span is written, which only checks that the writer is still open and healthy.
    const auto rest = audio.size() > done ? audio.subspan(done) : std::span<const Sample>();
    if (!write({rest})) return false;

    std::unique_ptr<platform::media::AudioFileWriter> writer;
    {
        std::lock_guard lock(lock_);
        // The writer is taken out under lock_ so no write can still use it, and buf_ is released
        // along with it.
        writer = std::move(writer_);
        buf_ = {};
    }
    writer.reset();  // finishes the container, outside the lock

    // Reopening proves the container was finished, because read_duration_sec does not open a file
    // still being written.
    if (!read_duration_sec(staging_)) {
        logger().warning("m4a did not finalize: {}", staging_);
        return false;
    }
    std::error_code ec;
    stdfs::rename(staging_, path_, ec);
    if (ec) {
        logger().warning("m4a rename failed: {}", ec.message());
        return false;
    }
    // With staging_ cleared, a later abandon deletes nothing, since the file now lives at path_.
    staging_.clear();
    return true;
}

void StreamingEncoder::abandon() noexcept {
    try {
        {
            std::lock_guard lock(event_mu_);
            stop_ = true;
            event_cv_.notify_all();
        }
        std::unique_ptr<platform::media::AudioFileWriter> writer;
        // The bounded wait keeps abandon from hanging behind a stuck write. If the lock is not
        // won, the writer stays on the encoder and is destroyed with it.
        if (lock_.try_lock_for(seconds(TAIL_JOIN_SEC))) {
            writer = std::move(writer_);
            buf_ = {};
            lock_.unlock();
        }
        writer.reset();
        // An empty staging_ means open never set it or finalize already renamed the file.
        if (!staging_.empty()) ::unlink(staging_.c_str());
    } catch (...) {
        // Never fails: a lost staging file is reclaimed by the archive sweep.
    }
}

// ------------------------------------------------------------ module calls

bool encode_m4a(std::span<const Sample> audio, const std::string& out_path, int sample_rate) {
    StreamingEncoder encoder(sample_rate);
    // There is no tail thread here, so finalize sees written_ equal to audio.size() and writes an
    // empty remainder. The && chain stops at the first false.
    const bool ok = encoder.open(out_path) && encoder.write({audio}) && encoder.finalize(audio);
    if (!ok) encoder.abandon();
    return ok;
}

void warm() {
    std::error_code ec;
    const auto base = stdfs::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (base / "murvex-warm-XXXXXX").string();
    // mkdtemp replaces the XXXXXX to create a new, uniquely named folder.
    if (!::mkdtemp(pattern.data())) return;
    const stdfs::path dir = pattern;
    {
        StreamingEncoder encoder(16000);
        // open's result is ignored: the point is the writer's first-use cost, and abandon plus
        // remove_all clean up either way.
        encoder.open((dir / "warm.m4a").string());
        encoder.abandon();
    }
    stdfs::remove_all(dir, ec);
}

std::optional<double> read_duration_sec(const std::string& path) {
    const auto info = platform::media::read_info(path);
    // A zero rate would divide by zero; otherwise, e.g., a length of 48,000 at 16,000 gives 3.0.
    if (!info || info->sample_rate == 0) return std::nullopt;
    return static_cast<double>(info->length) / info->sample_rate;
}

}  // namespace murvex::data::audio_encoder
