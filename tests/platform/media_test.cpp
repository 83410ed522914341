// test-label: integration
// The m4a writer and reader, checked against Debian's ffprobe and ffmpeg as an
// independent decoder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cmath>
#include <complex>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/media.hpp"
#include "support/ffmpeg_tools.hpp"
#include "support/temp_library.hpp"

using namespace murvex::platform;
using namespace std::chrono_literals;

namespace {

// Sample rate in Hz for every generated and analysed signal.
constexpr int kRate = 16000;

std::vector<float> sine(std::size_t count, double hz, double amplitude) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
    return out;
}

// Opens a writer with default options and writes all samples in one call. The writer is released
// on return, which the live-file test below shows is what finishes the file.
bool write_file(const std::string& path, const std::vector<float>& samples) {
    std::string error;
    auto writer = media::AudioFileWriter::open(path, {}, error);
    if (!writer) return false;
    return writer->write(samples.data(), samples.size(), error);
}

// Frequency (Hz) of the strongest bin of a plain DFT over `window` samples.
double spectral_peak_hz(const std::vector<float>& samples, std::size_t offset, std::size_t window) {
    // Skips bin 0 (DC) and bins at or above half the window. Bin k maps to k*16000/window Hz, so a
    // 2048-sample window has 7.8125 Hz steps and 1000 Hz falls exactly on bin 128.
    double best = 0, best_hz = 0;
    for (std::size_t k = 1; k < window / 2; ++k) {
        std::complex<double> acc;
        for (std::size_t n = 0; n < window; ++n)
            acc += static_cast<double>(samples[offset + n]) * std::polar(1.0, -2 * M_PI * double(k * n) / double(window));
        if (std::abs(acc) > best) {
            best = std::abs(acc);
            best_hz = double(k) * kRate / double(window);
        }
    }
    return best_hz;
}

// Root mean square over [offset, offset+count). A sine of amplitude 0.5 gives 0.5/sqrt(2), about
// 0.354.
double rms(const std::vector<float>& samples, std::size_t offset, std::size_t count) {
    double sum = 0;
    for (std::size_t i = offset; i < offset + count; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

}  // namespace

// For each length, writes a 440 Hz tone, then checks the file both with ffprobe and with the
// project's own read_info.
TEST(Media, RoundTripIsAacMono16kAt32kbpsWithTheExactLength) {
    struct Case {
        std::size_t samples;
    };
    // Whole frames, part frames and a single sample: the container's stored
    // length must drop the encoder's priming and padding exactly.
    const Case cases[] = {{16000}, {160000}, {40000}, {1023}, {1}};
    murvex::testkit::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto path = (dir.path() / ("clip" + std::to_string(c.samples) + ".m4a")).string();
        ASSERT_TRUE(write_file(path, sine(c.samples, 440, 0.5)));

        const auto probe = murvex::testkit::ffprobe(path);
        ASSERT_TRUE(probe);
        const auto& stream = (*probe)["streams"].at(0);
        EXPECT_EQ(stream["codec_name"], "aac");
        EXPECT_EQ(stream["sample_rate"], "16000");
        EXPECT_EQ(stream["channels"], 1);
        // duration_ts counts samples at the 16 kHz timescale, so it must equal the input count
        // exactly, down to a single sample.
        EXPECT_EQ(stream["duration_ts"], c.samples);
        EXPECT_EQ((*probe)["format"]["tags"]["major_brand"], "M4A ");
        if (c.samples >= 160000) {
            // Over ten seconds the average settles near the set rate.
            const double bit_rate = std::stod(stream["bit_rate"].get<std::string>());
            // The measured rate must fall within 32 kbps plus or minus 4 kbps.
            EXPECT_NEAR(bit_rate, 32000, 4000);
        }

        const auto info = media::read_info(path);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->sample_rate, 16000);
        EXPECT_EQ(info->length, static_cast<std::int64_t>(c.samples));
    }
}

TEST(Media, SineSurvivesAnIndependentDecode) {
    murvex::testkit::TempDir dir;
    const auto path = (dir.path() / "tone.m4a").string();
    ASSERT_TRUE(write_file(path, sine(3 * kRate, 1000, 0.5)));

    const auto decoded = murvex::testkit::decode_f32(path);
    // The decoder may return up to 1024 extra samples beyond the input, but never fewer than were
    // written.
    ASSERT_GE(decoded.size(), std::size_t{3 * kRate});
    EXPECT_LE(decoded.size(), std::size_t{3 * kRate + 1024});
    // Away from the edges: the tone's frequency and level come back.
    EXPECT_NEAR(spectral_peak_hz(decoded, kRate, 2048), 1000, 8);
    EXPECT_NEAR(rms(decoded, kRate, kRate), 0.5 / std::sqrt(2.0), 0.05);
}

TEST(Media, FileDoesNotOpenUntilItsWriterIsReleased) {
    murvex::testkit::TempDir dir;
    const auto path = (dir.path() / "live.m4a").string();
    std::string error;
    auto writer = media::AudioFileWriter::open(path, {}, error);
    ASSERT_TRUE(writer) << error;
    const auto tone = sine(2 * kRate, 440, 0.5);
    ASSERT_TRUE(writer->write(tone.data(), tone.size(), error));
    // The encoded audio is already on disk, yet the container is not finished.
    EXPECT_GT(std::filesystem::file_size(path), 4000u);
    EXPECT_FALSE(media::read_info(path));
    EXPECT_FALSE(murvex::testkit::ffprobe(path));

    // Releasing the writer finishes the container, after which the exact length of 32000 samples
    // can be read.
    writer.reset();
    const auto info = media::read_info(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->length, 2 * kRate);
}

TEST(Media, WriterOpenFailsWithAReason) {
    murvex::testkit::TempDir dir;
    std::string error;
    // The parent folder does not exist, so open must return nothing and set `error`.
    EXPECT_FALSE(media::AudioFileWriter::open((dir.path() / "no-such-folder" / "a.m4a").string(), {}, error));
    EXPECT_FALSE(error.empty());
}

TEST(Media, FailedWriteKillsTheWriter) {
    murvex::testkit::TempDir dir;
    const auto path = (dir.path() / "dead.m4a").string();
    std::string error;
    auto writer = media::AudioFileWriter::open(path, {}, error);
    ASSERT_TRUE(writer);
    // The hook makes this write fail with its own message. After the hook is cleared the writer
    // still refuses, so one failed write leaves it unusable.
    media::set_write_hook_for_testing([](std::size_t, std::string& err) {
        err = "device gone";
        return false;
    });
    const auto tone = sine(kRate, 440, 0.5);
    EXPECT_FALSE(writer->write(tone.data(), tone.size(), error));
    EXPECT_EQ(error, "device gone");
    media::set_write_hook_for_testing(nullptr);
    EXPECT_FALSE(writer->write(tone.data(), tone.size(), error));
}

TEST(Media, ReaderRefusesWhatIsNotAFinishedLocalAudioFile) {
    murvex::testkit::TempDir dir;
    const auto text = dir.path() / "notes.m4a";
    std::FILE* f = std::fopen(text.c_str(), "w");
    std::fputs("not audio at all", f);
    std::fclose(f);
    const auto empty = dir.path() / "empty.m4a";
    std::fclose(std::fopen(empty.c_str(), "w"));

    EXPECT_FALSE(media::read_info((dir.path() / "missing.m4a").string()));
    EXPECT_FALSE(media::read_info(text.string()));
    EXPECT_FALSE(media::read_info(empty.string()));
    // A missing file, plain text, an empty file and a directory must each be refused.
    EXPECT_FALSE(media::read_info(dir.path().string()));

    // A path text from the history database is a file name, never a URL.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free loopback port, which getsockname then reads back
    // into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.m4a";
    // read_info runs on another thread with a 10 s wait, so a reader that tried to fetch the URL
    // cannot block the test indefinitely.
    auto read = std::async(std::launch::async, [&] { return media::read_info(url); });
    const bool returned = read.wait_for(10s) == std::future_status::ready;
    pollfd pfd{listener, POLLIN, 0};
    // A zero-timeout poll that finds no pending connection on the listener shows the reader never
    // tried to connect.
    EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "the reader connected to " << url;
    ::close(listener);  // resets a connection a faulty reader would hang on
    EXPECT_TRUE(returned);
    EXPECT_FALSE(read.get());
}

TEST(Media, UnavailableLayerOpensNothing) {
    murvex::testkit::TempDir dir;
    const auto path = (dir.path() / "a.m4a").string();
    ASSERT_TRUE(write_file(path, sine(kRate, 440, 0.5)));
    // With the media layer forced unavailable, read_info refuses even a valid file. Passing
    // nullopt removes the override again.
    media::set_available_for_testing(false);
    EXPECT_FALSE(media::available());
    EXPECT_FALSE(media::read_info(path));
    media::set_available_for_testing(std::nullopt);
    EXPECT_TRUE(media::available());
    EXPECT_TRUE(media::read_info(path));
}
