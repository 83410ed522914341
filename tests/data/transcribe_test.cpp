/*
 * Tests three transcription helpers: how describe_transcribe_error turns cloud and plain
 * exceptions into stored reason text, how dictation_id_for derives an id from a path hash or makes
 * a fresh one, and how audio_duration_sec measures recordings on disk. A local builder assembles
 * minimal 16-bit mono WAV files byte by byte, so each expected duration follows exactly from a
 * frame count and a rate. Only the duration test needs StoreTest, for its temporary library root
 * and its write helper.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "daemon/transcribing.hpp"
#include "data/audio_encoder.hpp"
#include "data/murvex_cloud.hpp"
#include "data/store_fixture.hpp"
#include "data/transcribe.hpp"

using namespace murvex;
using namespace murvex::data;
using namespace murvex::data::murvex_cloud;
using transcribe::describe_transcribe_error;

namespace {

// Has an empty message and no cloud base class; the table expects it to be described with the
// network reason.
class MysteryTimeoutError : public std::runtime_error {
public:
    MysteryTimeoutError() : std::runtime_error("") {}
};

// Little-endian encoders for the WAV header fields, e.g. le32(16000) gives the bytes 0x80, 0x3E,
// 0x00, 0x00.
std::string le16(int v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)}; }

// A WAV header with the given rate and a data chunk of `frames` 16-bit mono frames.
std::string wav(std::uint32_t rate, std::uint32_t frames, int format = 1) {
    // Zero samples, two bytes per 16-bit frame, so wav(16000, 32000) carries 64000 data bytes.
    std::string data(frames * 2, '\0');
    // RIFF size is 36 plus the data size (64036 in that example); the fmt chunk is 16 bytes:
    // format tag (1 PCM, 3 float), one channel, rate, byte rate rate*2, block align 2 and 16 bits.
    return "RIFF" + le32(36 + frames * 2) + "WAVE" + "fmt " + le32(16) + le16(format) + le16(1) + le32(rate) +
           le32(rate * 2) + le16(2) + le16(16) + "data" + le32(frames * 2) + data;
}

}  // namespace

TEST(DescribeTranscribeError, EveryClassGetsItsReason) {
    const std::string expired = "Murvex session expired - sign in again from Settings.";
    const std::string network = "Network error. Check your connection.";
    // The reason limit is 140 characters: 141 characters become 137 plus "..." (140 in all), while
    // exactly 140 pass through unchanged.
    const std::string c141(141, 'c'), c140(140, 'd');
    struct Case {
        std::string name;
        std::function<std::string()> describe;
        std::string reason;
    } cases[] = {
        {"auth", [] { return describe_transcribe_error(CloudAuthError("Not signed in.")); }, expired},
        {"no access", [] { return describe_transcribe_error(CloudNoAccessError("x", 403, "access_denied")); }, "Access blocked"},
        {"timeout", [] { return describe_transcribe_error(CloudTimeoutError("t")); },
         "Server took too long to answer. The recording is safe - retry it from the transcripts list."},
        {"rate", [] { return describe_transcribe_error(CloudRateLimitError("r", 429)); }, transcribe::_RATE_LIMITED},
        {"503", [] { return describe_transcribe_error(CloudTransientError("s", 503)); },
         "Murvex server error (503). Try again later."},
        {"501", [] { return describe_transcribe_error(CloudTransientError("s", 501)); }, network},
        {"transport", [] { return describe_transcribe_error(CloudTransientError("Couldn't connect")); }, network},
        {"client 141", [&] { return describe_transcribe_error(CloudClientError(c141, 400)); }, std::string(137, 'c') + "..."},
        {"client 140", [&] { return describe_transcribe_error(CloudClientError(c140, 400)); }, c140},
        {"client empty", [] { return describe_transcribe_error(CloudClientError("", 400)); }, "CloudClientError"},
        // Never an empty stored reason: a blank message falls back to the class.
        {"client blank", [] { return describe_transcribe_error(CloudClientError("   ", 400)); }, "CloudClientError"},
        {"client connection", [] { return describe_transcribe_error(CloudClientError("connection refused by rule")); },
         "connection refused by rule"},
        {"empty audio", [] { return describe_transcribe_error(CloudEmptyAudioError("empty recording on disk", 0)); },
         "empty recording on disk"},
        {"other Connection", [] { return describe_transcribe_error(std::runtime_error("Connection reset")); }, network},
        {"other timeout class", [] { return describe_transcribe_error(MysteryTimeoutError()); }, network},
        {"base 401", [] { return describe_transcribe_error(CloudError("", 401)); }, expired},
        {"base 429", [] { return describe_transcribe_error(CloudError("x", 429)); }, transcribe::_RATE_LIMITED},
        {"base 502", [] { return describe_transcribe_error(CloudError("x", 502)); },
         "Murvex server error (502). Try again later."},
        {"other plain", [] { return describe_transcribe_error(std::runtime_error("  disk full  ")); }, "disk full"},
    };
    // The case name is streamed on failure so a mismatch names its row.
    for (const auto& c : cases) EXPECT_EQ(c.describe(), c.reason) << c.name;
    // Characters are code points.
    std::string cyr;
    // Each "ж" is two bytes in UTF-8, so 150 of them are 300 bytes; expecting 137 of them plus
    // "..." shows truncation counts code points and never splits a character.
    for (int i = 0; i < 150; ++i) cyr += "ж";
    std::string want;
    for (int i = 0; i < 137; ++i) want += "ж";
    EXPECT_EQ(describe_transcribe_error(std::runtime_error(cyr)), want + "...");
}

TEST(DictationId, PathHashOrFreshId) {
    // Hashing the same path twice must give the same 32 lowercase hex characters.
    const auto a = transcribe::dictation_id_for("/x/audio/2026-03/20260314-092653.m4a", false);
    EXPECT_EQ(a, transcribe::dictation_id_for("/x/audio/2026-03/20260314-092653.m4a", false));
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
    // SHA-256("") starts e3b0c442...; an empty path is hashed, not random.
    EXPECT_EQ(transcribe::dictation_id_for("", false), "e3b0c44298fc1c149afbf4c8996fb924");
    // A relative and an absolute spelling of one file get different ids, so the path is hashed as
    // given.
    EXPECT_NE(transcribe::dictation_id_for("audio/a.m4a", false), transcribe::dictation_id_for("/h/audio/a.m4a", false));
    // Twenty ids with no path and twenty forced fresh for one path; all 40 being distinct shows
    // the second argument overrides the path hash.
    std::set<std::string> fresh;
    for (int i = 0; i < 20; ++i) {
        fresh.insert(transcribe::dictation_id_for(std::nullopt, false));
        fresh.insert(transcribe::dictation_id_for("/same/path.m4a", true));
    }
    EXPECT_EQ(fresh.size(), 40u);
    // Fresh ids match a version-4 UUID written without dashes: 12 hex digits, a literal 4, then 19
    // more.
    for (const auto& id : fresh) EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{19}"))) << id;
}

// Gives the duration test the temporary library root and the write helper.
class AudioDurationTest : public testkit::StoreTest {};

// Expected values are frames over rate, e.g. 32000 / 16000 = 2.0 and 4000 / 8000 = 0.5; an
// upper-case extension and a file with no extension are still read as WAV, a zero rate yields
// 16000 / 16000 = 1.0, and a float format, empty, text, truncated or bad m4a file yields 0.0.
TEST_F(AudioDurationTest, ReaderChosenByName) {
    const auto dir = library.root();
    struct Case {
        std::string name;
        std::string bytes;
        double seconds;
    } cases[] = {
        {"two.wav", wav(16000, 32000), 2.0},
        {"UPPER.WAV", wav(8000, 4000), 0.5},
        {"noext", wav(16000, 8000), 0.5},
        {"zero-rate.wav", wav(0, 16000), 1.0},
        {"float.wav", wav(16000, 16000, 3), 0.0},
        {"empty.wav", "", 0.0},
        {"text.wav", "hello, this is not audio", 0.0},
        {"truncated.wav", wav(16000, 100).substr(0, 30), 0.0},
        {"broken.m4a", "not an m4a", 0.0},
        {"broken.part.m4a", "still being written", 0.0},
    };
    for (const auto& c : cases) {
        write(dir / c.name, c.bytes);
        EXPECT_DOUBLE_EQ(transcribe::audio_duration_sec((dir / c.name).string()), c.seconds) << c.name;
    }
    // A missing file gives 0.0 rather than an exception.
    EXPECT_EQ(transcribe::audio_duration_sec((dir / "missing.wav").string()), 0.0);

    // A real m4a and a WAV written by the transcription worker.
    std::vector<std::int16_t> tone(24000);
    // A sawtooth of period 40 from -10000 to 9500 (39*500-10000); 24000 samples at 16000 Hz are
    // 1.5 seconds.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>((i % 40) * 500 - 10000);
    const auto m4a = (dir / "real.M4A").string();
    // The encoded m4a is only checked within 0.1 s of 1.5.
    ASSERT_TRUE(audio_encoder::encode_m4a(tone, m4a, 16000));
    EXPECT_NEAR(transcribe::audio_duration_sec(m4a), 1.5, 0.1);
    const auto written = (dir / "worker.wav").string();
    // The exact 1.5 expected for the worker's WAV matches 24000 samples at 16000 Hz.
    daemon::transcribing::write_wav(written, tone);
    EXPECT_DOUBLE_EQ(transcribe::audio_duration_sec(written), 1.5);
}
