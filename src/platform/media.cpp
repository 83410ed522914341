/*
 * Wraps FFmpeg to write mono AAC audio into an m4a container and to read back the format and
 * length of such files. AudioFileWriter hands each write to an AacWriter, which packs samples into
 * fixed-size float frames, sends each full frame to the encoder and writes the packets that come
 * out. The container trailer is written only by AacWriter::finish, which its destructor runs. One
 * FFmpeg log callback is installed once, before the first encoder or reader use. Test overrides
 * for availability and for a per-write hook are process-wide, held in an atomic and in a
 * mutex-guarded slot.
 */
#include "platform/media.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "platform/log.hpp"

namespace murvex::platform::media {
namespace {

constexpr const char* kEncoderName = "aac";  // FFmpeg's own encoder, always built in
constexpr const char* kMuxerName = "ipod";   // m4a: chosen by name, never guessed from the file name
// Passed as format_whitelist in read_info; available() only checks for the mov demuxer.
constexpr const char* kDemuxers = "mov,wav";

// Read on every available() call, so a test override takes effect even after the real answer has
// been cached.
std::atomic<int> g_available_override{-1};  // -1 real answer, 0 unavailable, 1 available

// Both objects are heap-allocated and never destroyed, so a write made during static destruction
// still finds a live mutex and hook.
std::mutex& hook_mutex() {
    static auto* mu = new std::mutex;
    return *mu;
}
WriteHook& hook_slot() {
    static auto* hook = new WriteHook;
    return *hook;
}

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// FFmpeg's own chatter (such as "moov atom not found" for an unfinished
// file, which is an expected answer here) goes to our log at DEBUG instead of
// stderr.
void forward_ffmpeg_log(void* avcl, int level, const char* fmt, va_list args) {
    // FFmpeg levels grow less severe as they rise, so this keeps fatal, error and warning messages
    // and drops info, verbose and debug output.
    if (level > AV_LOG_WARNING) return;
    static const auto logger = log::get_logger("murvex.media");
    // Formatting is skipped entirely unless DEBUG logging is on.
    if (!logger.enabled_for(log::Level::DEBUG)) return;
    char line[512];
    // A print_prefix of 1 lets av_log_format_line2 prepend the context tag; lines longer than the
    // 512-byte buffer are truncated.
    int print_prefix = 1;
    av_log_format_line2(avcl, level, fmt, args, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A message that was nothing but line endings is dropped.
    if (!text.empty()) logger.debug("ffmpeg: {}", text);
}

// The callback is process-wide in FFmpeg; call_once installs it a single time, whichever of
// available, open or read_info gets here first.
void init_once() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward_ffmpeg_log); });
}

}  // namespace

bool available() {
    const int forced = g_available_override.load();
    if (forced >= 0) return forced == 1;
    // The probe runs once per process and is cached; it checks the encoder, the ipod muxer and the
    // mov demuxer.
    static const bool present = [] {
        init_once();
        return avcodec_find_encoder_by_name(kEncoderName) && av_guess_format(kMuxerName, nullptr, nullptr) &&
               av_find_input_format("mov");
    }();
    return present;
}

// nullopt maps to -1, false to 0 and true to 1.
void set_available_for_testing(std::optional<bool> value) {
    g_available_override.store(value ? (*value ? 1 : 0) : -1);
}

// AudioFileWriter::write takes the same mutex only long enough to copy the hook.
void set_write_hook_for_testing(WriteHook hook) {
    std::lock_guard lock(hook_mutex());
    hook_slot() = std::move(hook);
}

// The FFmpeg side of the writer: one AAC encoder feeding one m4a muxer.
class AacWriter {
public:
    // Destruction is the only path to the trailer, so releasing the writer is what finishes the
    // file.
    ~AacWriter() { finish(); }

    // Each failure goes through fail, which marks the writer dead; whatever was allocated before
    // it is closed and freed by finish when the object is destroyed.
    bool open(const std::string& path, const WriterSettings& settings, std::string& error) {
        init_once();
        const AVCodec* codec = avcodec_find_encoder_by_name(kEncoderName);
        const AVOutputFormat* muxer = av_guess_format(kMuxerName, nullptr, nullptr);
        if (!codec || !muxer) return fail(error, "AAC encoder or m4a muxer missing");
        // Rejected here because the rate becomes the time base denominator and the movie
        // timescale.
        if (settings.sample_rate <= 0) return fail(error, "invalid sample rate");

        int rc = avformat_alloc_output_context2(&fmt_, muxer, nullptr, path.c_str());
        if (rc < 0) return fail(error, av_error_text(rc));

        enc_ = avcodec_alloc_context3(codec);
        if (!enc_) return fail(error, "cannot allocate the encoder");
        enc_->sample_fmt = AV_SAMPLE_FMT_FLTP;
        enc_->sample_rate = settings.sample_rate;
        enc_->bit_rate = settings.bit_rate;
        // One tick per sample, so pts counts samples: at 16000 Hz with 1024-sample frames, the
        // second frame has pts 1024.
        enc_->time_base = AVRational{1, settings.sample_rate};
        av_channel_layout_default(&enc_->ch_layout, 1);
        // Muxers that declare AVFMT_GLOBALHEADER need the encoder's setup data in the container
        // header, which this flag requests.
        if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        rc = avcodec_open2(enc_, codec, nullptr);
        if (rc < 0) return fail(error, av_error_text(rc));

        stream_ = avformat_new_stream(fmt_, nullptr);
        if (!stream_) return fail(error, "cannot add the audio track");
        stream_->time_base = enc_->time_base;
        rc = avcodec_parameters_from_context(stream_->codecpar, enc_);
        if (rc < 0) return fail(error, av_error_text(rc));

        // An encoder that reports 0 has no fixed frame size; 1024, the AAC frame length, is used
        // then.
        frame_size_ = enc_->frame_size > 0 ? enc_->frame_size : 1024;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return fail(error, "cannot allocate frame buffers");
        frame_->format = enc_->sample_fmt;
        frame_->sample_rate = enc_->sample_rate;
        frame_->nb_samples = frame_size_;
        av_channel_layout_copy(&frame_->ch_layout, &enc_->ch_layout);
        // Allocates planar float storage for frame_size_ samples; with one channel, data[0] holds
        // all of them, which write relies on.
        rc = av_frame_get_buffer(frame_, 0);
        if (rc < 0) return fail(error, av_error_text(rc));

        // avio_open creates the file but never its folder.
        rc = avio_open(&fmt_->pb, path.c_str(), AVIO_FLAG_WRITE);
        if (rc < 0) return fail(error, av_error_text(rc));
        // The edit list that trims the encoder's priming is timed in the movie
        // timescale; at the sample rate the stored length is exact to a sample.
        AVDictionary* options = nullptr;
        av_dict_set_int(&options, "movie_timescale", settings.sample_rate, 0);
        rc = avformat_write_header(fmt_, &options);
        av_dict_free(&options);
        if (rc < 0) return fail(error, av_error_text(rc));
        // finish writes a trailer only once this is set.
        header_written_ = true;
        avio_flush(fmt_->pb);
        return true;
    }

    // Samples accumulate in frame_ across calls; a partial frame waits in filled_. With
    // frame_size_ 1024, writing 1500 samples sends one frame and keeps 476; writing 600 more then
    // sends a second frame after 548 and keeps 52.
    bool write(const float* samples, std::size_t count, std::string& error) {
        if (dead_) return fail(error, "the writer failed earlier");
        std::size_t pos = 0;
        while (pos < count) {
            if (filled_ == 0) {
                // The encoder may still hold a reference to the last frame's data.
                const int rc = av_frame_make_writable(frame_);
                if (rc < 0) return fail(error, av_error_text(rc));
            }
            // Takes no more than the input has left and no more than the frame has room for.
            const std::size_t take = std::min<std::size_t>(count - pos, static_cast<std::size_t>(frame_size_ - filled_));
            auto* dst = reinterpret_cast<float*>(frame_->data[0]) + filled_;
            std::copy(samples + pos, samples + pos + take, dst);
            filled_ += static_cast<int>(take);
            pos += take;
            if (filled_ == frame_size_ && !send_frame(frame_size_, error)) return false;
        }
        // The flush puts the encoded bytes in the file before returning, and any write error
        // recorded on the I/O context is reported here.
        avio_flush(fmt_->pb);
        if (fmt_->pb->error < 0) return fail(error, av_error_text(fmt_->pb->error));
        return true;
    }

    // Encodes what is left, writes the index and closes the file. Failures
    // here leave an unfinished file, which the reader then refuses.
    void finish() {
        // Runs at most once.
        if (finished_) return;
        finished_ = true;
        // A dead writer, or one whose header was never written, gets no trailer, so read_info
        // refuses its file.
        if (header_written_ && !dead_) {
            std::string ignored;
            // A short final frame carries only the filled samples; a null frame then flushes the
            // encoder's delayed packets.
            bool ok = filled_ == 0 || send_frame(filled_, ignored);
            if (ok) ok = drain(nullptr, ignored);
            if (ok) av_write_trailer(fmt_);
        }
        // The output I/O context must be closed on its own, because avformat_free_context does not
        // close it.
        if (fmt_ && fmt_->pb) avio_closep(&fmt_->pb);
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&enc_);
        avformat_free_context(fmt_);
        fmt_ = nullptr;
    }

    void mark_dead() { dead_ = true; }
    int sample_rate() const { return enc_ ? enc_->sample_rate : 0; }

private:
    // Records the reason and marks the writer dead, so every later write fails at once.
    bool fail(std::string& error, const std::string& reason) {
        error = reason;
        dead_ = true;
        return false;
    }

    // pts advances by the samples actually sent, so a short last frame does not stretch the
    // timeline; nb_samples is restored so the next full frame uses the whole buffer.
    bool send_frame(int samples, std::string& error) {
        frame_->nb_samples = samples;
        frame_->pts = next_pts_;
        next_pts_ += samples;
        filled_ = 0;
        const bool ok = drain(frame_, error);
        frame_->nb_samples = frame_size_;
        return ok;
    }

    // Sends one frame (none: end of stream) and writes every packet that comes out.
    bool drain(const AVFrame* frame, std::string& error) {
        // A null frame puts the encoder into draining, after which receive returns AVERROR_EOF
        // once it is empty.
        int rc = avcodec_send_frame(enc_, frame);
        if (rc < 0) return fail(error, av_error_text(rc));
        while (true) {
            rc = avcodec_receive_packet(enc_, packet_);
            // EAGAIN means the encoder wants more input; both it and EOF end the loop as success.
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return fail(error, av_error_text(rc));
            packet_->stream_index = stream_->index;
            // Writing the header may change the stream's time base, so packet times are converted
            // from the encoder's.
            av_packet_rescale_ts(packet_, enc_->time_base, stream_->time_base);
            rc = av_write_frame(fmt_, packet_);
            av_packet_unref(packet_);
            if (rc < 0) return fail(error, av_error_text(rc));
        }
    }

    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* enc_ = nullptr;
    AVStream* stream_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int frame_size_ = 0;
    // Samples already copied into frame_ that wait for a full frame.
    int filled_ = 0;
    // Running sample count, used as the next frame's pts.
    std::int64_t next_pts_ = 0;
    bool header_written_ = false;
    bool dead_ = false;
    bool finished_ = false;
};

AudioFileWriter::AudioFileWriter(std::unique_ptr<AacWriter> impl) : impl_(std::move(impl)) {}

AudioFileWriter::~AudioFileWriter() = default;

std::unique_ptr<AudioFileWriter> AudioFileWriter::open(const std::string& path, const WriterSettings& settings,
                                                       std::string& error) {
    // A writer is returned only after the header is written; on failure the AacWriter is destroyed
    // here, and its finish closes and frees what open allocated.
    auto impl = std::make_unique<AacWriter>();
    if (!impl->open(path, settings, error)) return nullptr;
    return std::unique_ptr<AudioFileWriter>(new AudioFileWriter(std::move(impl)));
}

bool AudioFileWriter::write(const float* samples, std::size_t count, std::string& error) {
    // The hook is copied under the lock and called after it is released, so a hook never runs
    // while holding the mutex.
    WriteHook hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    // A rejected write kills the writer just as an encoding failure would.
    if (hook && !hook(count, error)) {
        impl_->mark_dead();
        return false;
    }
    return impl_->write(samples, count, error);
}

int AudioFileWriter::sample_rate() const { return impl_->sample_rate(); }

std::optional<AudioFileInfo> read_info(const std::string& path) {
    if (!available()) return std::nullopt;
    init_once();
    // Only local files, only the containers we write: a path from the history
    // database must never reach FFmpeg's network protocols or playlist demuxers.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kDemuxers, 0);
    AVFormatContext* ctx = nullptr;
    // The explicit file: prefix stops a path that contains a colon from being read as another
    // protocol's URL.
    const std::string url = "file:" + path;
    const int rc = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    // An m4a whose writer never wrote its trailer fails to open here.
    if (rc < 0) return std::nullopt;

    std::optional<AudioFileInfo> info;
    const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A file with no audio stream leaves info empty; a stream whose rate is not positive keeps
    // length 0.
    if (index >= 0) {
        const AVStream* st = ctx->streams[index];
        info.emplace();
        info->sample_rate = st->codecpar->sample_rate;
        const int rate = st->codecpar->sample_rate;
        if (rate > 0) {
            // Converts the stream duration from its own time base to sample frames: at 16000 Hz, a
            // duration of 2000 in a 1/1000 time base becomes 32000.
            if (st->duration != AV_NOPTS_VALUE && st->duration >= 0) {
                info->length = av_rescale_q(st->duration, st->time_base, AVRational{1, rate});
            } else if (ctx->duration != AV_NOPTS_VALUE && ctx->duration >= 0) {
                info->length = av_rescale_q(ctx->duration, AV_TIME_BASE_Q, AVRational{1, rate});
            }
        }
    }
    avformat_close_input(&ctx);
    return info;
}

}  // namespace murvex::platform::media
