// test-label: integration
// test-tsan: yes
// The streaming and one-pass m4a encoder on real files, checked by reopening
// them and by Debian's ffprobe; a real child process is killed mid-encode.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "data/audio_encoder.hpp"
#include "platform/log.hpp"
#include "platform/media.hpp"
#include "platform/process.hpp"
#include "support/ffmpeg_tools.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

using namespace murvex;
using namespace murvex::data::audio_encoder;
using namespace std::chrono_literals;
namespace media = murvex::platform::media;
namespace plog = murvex::platform::log;
namespace stdfs = std::filesystem;

namespace {

// Sample rate for every tone, encoder and duration check here. One second is 16000 samples, which
// is also the largest piece the writer is handed in WriteHandsTheWriterPiecesOfAtMostOneSecond.
constexpr int kRate = 16000;
// When this variable is set, the test binary acts as the encoder child. Its value is the output
// path, and the global environment's SetUp never returns to the tests.
constexpr const char* kChildEnv = "MURVEX_TEST_ENCODER_CHILD";

// Builds `count` samples of a sine at `hz` with amplitude 12000. `phase` offsets the sample index
// so that consecutive calls continue one waveform; for example, tone(1024, 440, 1024) picks up
// where tone(1024) ended.
std::vector<Sample> tone(std::size_t count, double hz = 440, std::size_t phase = 0) {
    std::vector<Sample> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<Sample>(12000 * std::sin(2 * M_PI * hz * double(i + phase) / kRate));
    return out;
}

// Appends `seconds` of tone to `chunks` as 1024-sample capture frames.
void append_frames(ChunkList& chunks, std::size_t samples) {
    // Steps in 1024-sample frames, and the last frame is shorter when `samples` is not a multiple
    // of 1024. For example, 5000 samples give four frames of 1024 and one of 904.
    for (std::size_t done = 0; done < samples; done += 1024) {
        // Passing `done` as the phase keeps the tone continuous across chunk boundaries.
        const auto frame = tone(std::min<std::size_t>(1024, samples - done), 440, done);
        chunks.append(frame);
    }
}

// Reads the whole file as raw bytes so that two encodes can be compared byte for byte.
std::string slurp(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The child half of the kill test: stream a recording, say "ready" once the
// tail thread has put audio on disk, then wait to be killed.
[[noreturn]] void run_encoder_child(const std::string& path) {
    // The chunk list is shared with the encoder's tail thread, which reads whatever this process
    // appends.
    auto chunks = std::make_shared<ChunkList>();
    auto encoder = StreamingEncoder::start(chunks, path, kRate);
    // Exit codes 3, 4 and 5 tell which step the child stopped at if the parent never sees "ready".
    if (!encoder) std::_Exit(3);
    append_frames(*chunks, 3 * kRate);
    const auto appended = static_cast<std::int64_t>(chunks->concat().size());
    // Waits until the encoder reports every appended sample as written. This way all three seconds
    // have gone through the writer before the parent kills the process.
    if (!testkit::wait_until([&] { return encoder->written() >= appended; }, 20s)) std::_Exit(4);
    const char ready[] = "ready\n";
    // Writes straight to fd 1 with no stdio buffering, so the parent's pipe read sees the line at
    // once and no buffered copy is lost when the child is killed.
    if (::write(1, ready, sizeof ready - 1) < 0) std::_Exit(5);
    while (true) ::pause();
}

// Global environments run SetUp before any test, so the child process diverts here before gtest
// runs a single case.
class ChildEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Only the spawned child has the variable set; in a normal run this does nothing.
        if (const char* path = std::getenv(kChildEnv)) run_encoder_child(path);
    }
};
// Registering during static initialization makes the environment exist before main runs the tests,
// and gtest owns the pointer from then on.
[[maybe_unused]] const auto* const child_environment = ::testing::AddGlobalTestEnvironment(new ChildEnvironment);

// Keeps only records from the encoder's logger, so each test can assert the exact lines the
// encoder logged.
struct LogCapture : plog::Handler {
    void emit(const plog::Record& r) override {
        if (r.logger != "murvex.audio_encoder") return;
        // emit can be called from the tail thread while the test reads messages, which is why it
        // takes the mutex.
        std::lock_guard lock(mu);
        records.push_back(r);
    }
    // Copies the message texts under the lock, so callers compare a snapshot without racing emit.
    std::vector<std::string> messages() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.message);
        return out;
    }
    std::mutex mu;
    std::vector<plog::Record> records;
};

// Records the sample count of every writer call; can fail or stall chosen calls.
struct WriterCalls {
    // Guards `sizes`, which the write hook appends to from whichever thread calls the writer.
    std::mutex mu;
    std::vector<std::size_t> sizes;
    // Returns a copy, so the test never reads the vector while the hook is growing it.
    std::vector<std::size_t> calls() {
        std::lock_guard lock(mu);
        return sizes;
    }
};

class EncoderTest : public ::testing::Test {
protected:
    // Every test starts from a fresh logging setup at DEBUG, so no handler or level from an
    // earlier test leaks in.
    void SetUp() override {
        plog::reset_for_testing();
        plog::set_root_level(plog::Level::DEBUG);
        plog::add_handler(logs);
        // The default hook records each call's size and succeeds. Tests that need failures or
        // stalls call record_calls again to replace it.
        record_calls([](std::size_t, std::string&) { return true; });
    }
    void TearDown() override {
        // Removes the hook and the availability override so the next test sees the media layer as
        // it really is.
        media::set_write_hook_for_testing(nullptr);
        media::set_available_for_testing(std::nullopt);
        plog::reset_for_testing();
    }
    // Installs a write hook that records each sample count and then asks `then` with the 1-based
    // call number. This lets a test fail, for instance, only the second call.
    void record_calls(std::function<bool(std::size_t call, std::string& error)> then) {
        media::set_write_hook_for_testing([this, then](std::size_t samples, std::string& error) {
            std::size_t call;
            {
                std::lock_guard lock(writer->mu);
                writer->sizes.push_back(samples);
                // The call number is taken inside the lock, so concurrent calls get distinct
                // numbers.
                call = writer->sizes.size();
            }
            // `then` runs outside the lock, so a callback that stalls does not block calls() on
            // the test thread.
            return then(call, error);
        });
    }
    std::string file(const std::string& name) const { return (dir.path() / name).string(); }
    // Returns the sorted file names in the temp folder, so tests can assert exactly which final or
    // staging files remain.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    testkit::TempDir dir;
    std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
    std::shared_ptr<WriterCalls> writer = std::make_shared<WriterCalls>();
};

}  // namespace

// The staging name is the final path with its last four characters replaced by ".part.m4a". The
// staging file exists as soon as open succeeds, and abandon deletes it.
TEST_F(EncoderTest, OpenStagesBesideTheFinalPath) {
    struct Case {
        std::string name, staging;
    };
    // The last four characters give way whatever they are, counted as characters.
    const Case cases[] = {
        {"20240105-103000.m4a", "20240105-103000.part.m4a"},
        {"take.wav1", "take..part.m4a"},
        {"r\xC3\xA9" "c\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", "r\xC3\xA9" "c.part.m4a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh encoder, and abandon must remove its staging file so that the
        // closing leftovers check finds nothing.
        StreamingEncoder encoder(kRate);
        ASSERT_TRUE(encoder.open(file(c.name)));
        EXPECT_EQ(encoder.path(), file(c.name));
        EXPECT_EQ(encoder.staging(), file(c.staging));
        EXPECT_TRUE(stdfs::is_regular_file(encoder.staging()));
        encoder.abandon();
        EXPECT_FALSE(stdfs::exists(file(c.staging)));
    }
    // open alone never creates the final file.
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(EncoderTest, WriteHandsTheWriterPiecesOfAtMostOneSecond) {
    struct Case {
        std::vector<std::size_t> blocks;
        std::vector<std::size_t> calls;
    };
    // 16001 samples give a full second and then 1. Blocks of 1024, 1024 and 20000 total 22048 and
    // arrive as 16000 and 6048, so pieces are cut from the blocks taken together, not block by
    // block.
    const Case cases[] = {
        {{}, {}},
        {{0}, {}},
        {{16000}, {16000}},
        {{16001}, {16000, 1}},
        {{40000}, {16000, 16000, 8000}},
        {{1024, 1024, 20000}, {16000, 6048}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.blocks));
        // Cleared for each case because the fixture's hook keeps appending across encoders.
        writer->sizes.clear();
        StreamingEncoder encoder(kRate);
        ASSERT_TRUE(encoder.open(file("a.m4a")));
        std::vector<std::vector<Sample>> owned;
        std::vector<std::span<const Sample>> blocks;
        std::size_t total = 0;
        // Using `total` as the phase keeps all blocks one continuous tone.
        for (auto n : c.blocks) owned.push_back(tone(n, 440, total)), total += n;
        // The spans point into `owned`, which must stay alive until write returns.
        for (const auto& b : owned) blocks.emplace_back(b);
        EXPECT_TRUE(encoder.write(blocks));
        EXPECT_EQ(writer->calls(), c.calls);
        // `written` counts samples regardless of how they were split into pieces.
        EXPECT_EQ(encoder.written(), static_cast<std::int64_t>(total));
        encoder.abandon();
    }
}

TEST_F(EncoderTest, SeveralBlocksEncodeExactlyAsOneBlock) {
    const auto whole = tone(50000);
    const std::span<const Sample> all(whole);
    // Each encode finalizes with the full audio, so the runs differ only in how the blocks were
    // split or ordered.
    auto encode = [&](const std::string& name, std::vector<std::span<const Sample>> blocks) {
        StreamingEncoder encoder(kRate);
        EXPECT_TRUE(encoder.open(file(name)));
        EXPECT_TRUE(encoder.write(blocks));
        EXPECT_TRUE(encoder.finalize(all));
        return slurp(file(name));
    };
    const auto one = encode("one.m4a", {all});
    // 1000 + 30000 + 19000 = 50000 samples in their original order.
    const auto three = encode("three.m4a", {all.subspan(0, 1000), all.subspan(1000, 30000), all.subspan(31000)});
    // The same samples out of order must give a different file, which shows write feeds blocks in
    // the order given.
    const auto swapped = encode("swapped.m4a", {all.subspan(31000), all.subspan(0, 31000)});
    EXPECT_GT(one.size(), 1000u);
    EXPECT_EQ(one, three);
    EXPECT_NE(one, swapped);
}

TEST_F(EncoderTest, FailedPieceKillsTheContainer) {
    record_calls([](std::size_t call, std::string& error) {
        error = "device gone";
        // The error text is set on every call, but only call 2 reports failure.
        return call != 2;
    });
    StreamingEncoder encoder(kRate);
    ASSERT_TRUE(encoder.open(file("a.m4a")));
    const auto audio = tone(40000);
    EXPECT_FALSE(encoder.write({audio}));
    EXPECT_TRUE(encoder.failed());
    // 40000 samples would go out as 16000, 16000 and 8000. The second piece fails, so `written`
    // stops at 16000 and the third piece is never tried.
    EXPECT_EQ(encoder.written(), 16000);
    EXPECT_EQ(logs->messages(), std::vector<std::string>{"m4a write failed at frame 16000: device gone"});

    // Dead: nothing more is fed, finalize refuses without a second line.
    EXPECT_FALSE(encoder.write({audio}));
    EXPECT_FALSE(encoder.finalize(audio));
    // Still only two calls: after the failure, neither write nor finalize reaches the writer.
    EXPECT_EQ(writer->calls().size(), 2u);
    EXPECT_EQ(logs->messages().size(), 1u);
    encoder.abandon();
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(EncoderTest, WriteWithoutAWriterRefusesQuietly) {
    const auto audio = tone(kRate);
    // Runs once ending in finalize and once in abandon; in both cases the writer is closed
    // afterward.
    for (const bool via_finalize : {true, false}) {
        SCOPED_TRACE(via_finalize ? "after finalize" : "after abandon");
        StreamingEncoder encoder(kRate);
        ASSERT_TRUE(encoder.open(file("a.m4a")));
        ASSERT_TRUE(encoder.write({audio}));
        if (via_finalize) ASSERT_TRUE(encoder.finalize(audio));
        else encoder.abandon();
        EXPECT_FALSE(encoder.write({audio}));
        // Refusing after close is not a failure and logs nothing.
        EXPECT_FALSE(encoder.failed());
        encoder.abandon();
        // Removes the finished file so the next iteration starts clean.
        stdfs::remove(file("a.m4a"));
    }
    EXPECT_TRUE(logs->messages().empty());
}

TEST_F(EncoderTest, FinalizeFlushesTheRestProvesAndRenames) {
    const auto audio = tone(36000);
    StreamingEncoder encoder(kRate);
    ASSERT_TRUE(encoder.open(file("take.m4a")));
    // The first write of 20000 samples goes out as 16000 and 4000. finalize then gets all 36000
    // and writes only the 16000 not yet written, giving calls of 16000, 4000 and 16000.
    ASSERT_TRUE(encoder.write({std::span<const Sample>(audio).subspan(0, 20000)}));
    ASSERT_TRUE(encoder.finalize(audio));
    EXPECT_EQ(encoder.written(), 36000);
    EXPECT_EQ(writer->calls(), (std::vector<std::size_t>{16000, 4000, 16000}));
    // The rename leaves only the final file; the staging name is gone.
    EXPECT_EQ(leftovers(), std::vector<std::string>{"take.m4a"});
    // 36000 / 16000 = 2.25 seconds, read back from the finished file.
    EXPECT_EQ(read_duration_sec(file("take.m4a")), 36000.0 / kRate);

    // A second finalize refuses and abandon never touches the finished file.
    EXPECT_FALSE(encoder.finalize(audio));
    encoder.abandon();
    // A second abandon must be harmless.
    encoder.abandon();
    EXPECT_EQ(leftovers(), std::vector<std::string>{"take.m4a"});
    EXPECT_TRUE(logs->messages().empty());
}

TEST_F(EncoderTest, FinalizeWithNothingLeftStillFinishesTheFile) {
    const auto audio = tone(kRate);
    StreamingEncoder encoder(kRate);
    ASSERT_TRUE(encoder.open(file("take.m4a")));
    ASSERT_TRUE(encoder.write({audio}));
    ASSERT_TRUE(encoder.finalize(audio));
    // The whole second was already written, so finalize makes no further writer call yet still
    // produces a file that reads as 1.0 seconds.
    EXPECT_EQ(writer->calls().size(), 1u);
    EXPECT_EQ(read_duration_sec(file("take.m4a")), 1.0);
}

TEST_F(EncoderTest, FinalizeRefusesWhenOpenFailed) {
    StreamingEncoder encoder(kRate);
    // A missing parent folder makes open fail, with exactly one log line.
    EXPECT_FALSE(encoder.open(file("no-such-folder/a.m4a")));
    const auto lines = logs->messages();
    ASSERT_EQ(lines.size(), 1u);
    // rfind at position 0 is a prefix test, since the detail after the colon can vary.
    EXPECT_EQ(lines[0].rfind("m4a writer did not open: ", 0), 0u) << lines[0];
    EXPECT_FALSE(encoder.finalize(tone(100)));
    encoder.abandon();
    EXPECT_TRUE(leftovers().empty());
    EXPECT_FALSE(StreamingEncoder::start(std::make_shared<ChunkList>(), file("no-such-folder/a.m4a"), kRate));
}

TEST_F(EncoderTest, UnavailableLayerGivesEveryCallerTheFallback) {
    const auto audio = tone(kRate);
    testkit::TempDir fake_tmp;
    // TMPDIR is saved so it can be restored after warm has been pointed at a scratch folder.
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved = old_tmp ? old_tmp : "";
    // Forces the media layer to report unavailable until the override is cleared further down.
    media::set_available_for_testing(false);

    StreamingEncoder encoder(kRate);
    EXPECT_FALSE(encoder.open(file("a.m4a")));
    // When the layer is unavailable, open sets neither the path nor the staging path.
    EXPECT_TRUE(encoder.path().empty());
    EXPECT_TRUE(encoder.staging().empty());
    encoder.abandon();
    EXPECT_FALSE(StreamingEncoder::start(std::make_shared<ChunkList>(), file("a.m4a"), kRate));
    EXPECT_FALSE(encode_m4a(audio, file("b.m4a"), kRate));
    ::setenv("TMPDIR", fake_tmp.path().c_str(), 1);
    // warm must also give up without creating anything in the scratch TMPDIR.
    warm();
    if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    media::set_available_for_testing(std::nullopt);

    EXPECT_TRUE(leftovers().empty());
    EXPECT_TRUE(stdfs::is_empty(fake_tmp.path()));
    const auto lines = logs->messages();
    // Four identical lines are logged across the calls above, each naming the unavailable layer.
    EXPECT_EQ(lines.size(), 4u);
    for (const auto& line : lines) EXPECT_EQ(line, "AVFoundation unavailable; no m4a encode");
}

TEST_F(EncoderTest, StreamedRecordingMatchesEverySampleCaptured) {
    auto chunks = std::make_shared<ChunkList>();
    // start opens the staging file and launches a tail thread that reads from `chunks`.
    auto encoder = StreamingEncoder::start(chunks, file("20240105-103000.m4a"), kRate);
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(stdfs::is_regular_file(file("20240105-103000.part.m4a")));

    // The tail thread takes what was captured while the user speaks ...
    append_frames(*chunks, 3 * kRate);
    // concat returns everything captured so far: 48000 samples.
    const auto first = static_cast<std::int64_t>(chunks->concat().size());
    // Waits for the tail thread to catch up with all captured audio.
    ASSERT_TRUE(testkit::wait_until([&] { return encoder->written() == first; }));
    const auto calls_after_pass = writer->calls().size();
    // 48000 samples need at least three pieces of at most 16000.
    EXPECT_GE(calls_after_pass, 3u);
    // ... and the staging file grows as it does.
    EXPECT_GT(stdfs::file_size(file("20240105-103000.part.m4a")), 8000u);

    // These 5000 samples may or may not reach the tail thread before stop.
    append_frames(*chunks, 5000);
    // After stop the tail thread is finished, so later frames are seen only by finalize.
    encoder->stop();
    EXPECT_FALSE(encoder->tail_running());
    append_frames(*chunks, 3000);  // frames that arrive after key-up
    const auto audio = chunks->concat();
    // finalize receives all audio and writes whatever the tail thread did not, including the 3000
    // late samples.
    ASSERT_TRUE(encoder->finalize(audio));
    // abandon after a successful finalize must leave the finished file alone.
    encoder->abandon();

    EXPECT_EQ(leftovers(), std::vector<std::string>{"20240105-103000.m4a"});
    const auto probe = testkit::ffprobe(file("20240105-103000.m4a"));
    ASSERT_TRUE(probe);
    const auto& stream = (*probe)["streams"].at(0);
    EXPECT_EQ(stream["codec_name"], "aac");
    EXPECT_EQ(stream["channels"], 1);
    // ffprobe reports the sample rate as a string, not a number.
    EXPECT_EQ(stream["sample_rate"], "16000");
    // The duration in stream ticks must equal the 48000 + 5000 + 3000 = 56000 samples captured, so
    // nothing is dropped or padded.
    EXPECT_EQ(stream["duration_ts"], audio.size());
    EXPECT_TRUE(logs->messages().empty());
}

TEST_F(EncoderTest, FailedTailWriteEndsTheThreadAndTheStream) {
    record_calls([](std::size_t, std::string& error) {
        error = "disk full";
        // Every writer call fails, starting with the first.
        return false;
    });
    auto chunks = std::make_shared<ChunkList>();
    auto encoder = StreamingEncoder::start(chunks, file("a.m4a"), kRate);
    ASSERT_TRUE(encoder);
    append_frames(*chunks, kRate);
    // The tail thread ends on its own after the failure, without stop being called.
    ASSERT_TRUE(testkit::wait_until([&] { return !encoder->tail_running(); }));
    EXPECT_TRUE(encoder->failed());
    append_frames(*chunks, kRate);
    encoder->stop();
    // After a tail failure, finalize refuses even when given all the audio.
    EXPECT_FALSE(encoder->finalize(chunks->concat()));
    encoder->abandon();
    EXPECT_TRUE(leftovers().empty());
    // The failure happened at frame 0 because the very first piece failed.
    EXPECT_EQ(logs->messages(), std::vector<std::string>{"m4a write failed at frame 0: disk full"});
}

TEST_F(EncoderTest, StalledTailWriteNeitherBlocksTheWorkerNorOutlivesTheEncoder) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    // The hook blocks until the test sets `release`, simulating a writer that hangs.
    record_calls([&](std::size_t, std::string&) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return true;
    });
    auto chunks = std::make_shared<ChunkList>();
    auto encoder = StreamingEncoder::start(chunks, file("a.m4a"), kRate);
    ASSERT_TRUE(encoder);
    append_frames(*chunks, kRate);
    {
        std::unique_lock lock(mu);
        // Ensures the tail thread is inside the writer before stop is called.
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
    }

    // Each call gives up after its bounded wait; the stream is lost, not the dictation.
    encoder->stop();
    // stop returned even though the thread is still blocked, so its wait is bounded.
    EXPECT_TRUE(encoder->tail_running());
    EXPECT_FALSE(encoder->finalize(chunks->concat()));
    encoder->abandon();
    // The staging file is removed even while the thread is still inside the writer.
    EXPECT_FALSE(stdfs::exists(file("a.part.m4a")));
    EXPECT_EQ(logs->messages(), std::vector<std::string>{"m4a tail thread still writing; no streamed file"});

    // The worker lets go first; the thread keeps what it uses alive and ends.
    std::weak_ptr<StreamingEncoder> alive = encoder;
    encoder.reset();
    chunks.reset();
    // Dropping the test's references does not destroy the encoder, because the tail thread still
    // holds one.
    EXPECT_FALSE(alive.expired());
    {
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // Once released, the thread finishes and the last reference goes away.
    EXPECT_TRUE(testkit::wait_until([&] { return alive.expired(); }));
    std::lock_guard done(mu);  // orders the thread's last use of this frame before we leave it
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(EncoderTest, OnePassEncodeMeasuresItsSamples) {
    // One sample checks the smallest input the one-pass encoder accepts.
    for (const std::size_t n : {std::size_t{16000}, std::size_t{40000}, std::size_t{1}}) {
        SCOPED_TRACE(n);
        const auto out = file("clip" + std::to_string(n) + ".m4a");
        ASSERT_TRUE(encode_m4a(tone(n), out, kRate));
        // The duration is n / 16000; for example, 40000 samples read back as 2.5 seconds.
        EXPECT_EQ(read_duration_sec(out), double(n) / kRate);
        // One-pass encoding also stages and renames, leaving no staging file behind.
        EXPECT_FALSE(stdfs::exists(file("clip" + std::to_string(n) + ".part.m4a")));
    }
    EXPECT_TRUE(logs->messages().empty());
}

TEST_F(EncoderTest, OnePassEncodeThatCannotRenameLeavesNothing) {
    // A folder in the way of the final name makes the rename fail.
    stdfs::create_directories(file("take.m4a/keep"));
    EXPECT_FALSE(encode_m4a(tone(kRate), file("take.m4a"), kRate));
    EXPECT_FALSE(stdfs::exists(file("take.part.m4a")));
    // The failed rename leaves the folder that was in the way untouched.
    EXPECT_TRUE(stdfs::is_directory(file("take.m4a/keep")));
    const auto lines = logs->messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("m4a rename failed: ", 0), 0u) << lines[0];
}

TEST_F(EncoderTest, WarmLeavesNothingBehind) {
    const char* old_tmp = std::getenv("TMPDIR");
    const std::string saved = old_tmp ? old_tmp : "";
    testkit::TempDir fake_tmp;
    // Runs once with an existing folder and once with a path that does not exist.
    for (const auto& tmp : {fake_tmp.path(), fake_tmp.path() / "missing"}) {
        SCOPED_TRACE(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        writer->sizes.clear();
        warm();
        // warm must remove whatever it creates and must not create the missing folder.
        EXPECT_TRUE(stdfs::is_empty(fake_tmp.path()));
    }
    if (old_tmp) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    EXPECT_TRUE(logs->messages().empty());
}

TEST_F(EncoderTest, DurationReadIsTheFinishingGate) {
    // A missing file gives an empty optional rather than a duration.
    EXPECT_FALSE(read_duration_sec(file("missing.m4a")));
    StreamingEncoder encoder(kRate);
    ASSERT_TRUE(encoder.open(file("a.m4a")));
    const auto audio = tone(kRate);
    ASSERT_TRUE(encoder.write({audio}));
    // A staging file in the middle of a stream has no readable duration, so a readable duration
    // shows the container was finished.
    EXPECT_FALSE(read_duration_sec(encoder.staging()));
    ASSERT_TRUE(encoder.finalize(audio));
    EXPECT_EQ(read_duration_sec(file("a.m4a")), 1.0);
}

TEST_F(EncoderTest, RecordingKilledMidEncodeDoesNotOpen) {
    platform::process::SpawnOptions options;
    // The child is this same test binary; the environment variable makes it run run_encoder_child.
    options.argv = {platform::process::self_executable()};
    auto env = platform::process::current_environment();
    env[kChildEnv] = file("20240105-103000.m4a");
    options.env = env;
    options.stdout_mode = platform::process::Stream::Pipe;
    auto child = platform::process::spawn(options);
    ASSERT_TRUE(child);
    std::string out;
    char buf[64];
    // Reads until "ready\n" appears or the pipe closes, whichever comes first.
    for (ssize_t n; out.find("ready\n") == std::string::npos && (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    // SIGKILL gives the child no chance to finish the container.
    ASSERT_TRUE(child->kill(SIGKILL));
    // A process ended by a signal reports 128 plus the signal number here, so SIGKILL (9) gives
    // 137.
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
    // This is checked only after the kill, so the child is reaped even when "ready" never arrived.
    ASSERT_NE(out.find("ready\n"), std::string::npos) << out;

    // Three seconds of audio lie on disk, but the container was never finished.
    const auto staging = file("20240105-103000.part.m4a");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"20240105-103000.part.m4a"});
    // The size shows the tail thread put audio on disk before the kill.
    EXPECT_GT(stdfs::file_size(staging), 8000u);
    // The unfinished container cannot be read by this code or by ffprobe.
    EXPECT_FALSE(read_duration_sec(staging));
    EXPECT_FALSE(testkit::ffprobe(staging));
}

TEST(ChunkList, ReaderSeesEveryCountedChunkWhileOneIsAppending) {
    constexpr std::size_t kChunks = 5000;  // several segments
    ChunkList chunks;
    std::thread appender([&] {
        for (std::size_t i = 0; i < kChunks; ++i) {
            // Chunk i holds 1 + i % 7 copies of i, so a reader can spot a chunk that is torn or in
            // the wrong place.
            const std::vector<Sample> frame(1 + i % 7, static_cast<Sample>(i));
            chunks.append(frame);
        }
    });
    std::size_t checked = 0;
    // Spins on size() and checks only the chunks counted so far, each one exactly once.
    while (checked < kChunks) {
        const std::size_t n = chunks.size();
        for (; checked < n; ++checked) {
            // Any index below the size just read must already be fully readable.
            const auto& c = chunks.at(checked);
            ASSERT_EQ(c.size(), 1 + checked % 7);
            ASSERT_EQ(c.front(), static_cast<Sample>(checked));
            ASSERT_EQ(c.back(), static_cast<Sample>(checked));
        }
    }
    appender.join();
    const auto all = chunks.concat();
    std::size_t expected = 0;
    // Sums the same 1 + i % 7 lengths that the appender used.
    for (std::size_t i = 0; i < kChunks; ++i) expected += 1 + i % 7;
    EXPECT_EQ(all.size(), expected);
    EXPECT_EQ(all.back(), static_cast<Sample>(kChunks - 1));
}
