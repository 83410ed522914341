// test-tsan: yes
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "daemon/capture/wire.hpp"

using namespace murvex::daemon::capture::wire;

namespace {

// Builds a byte string from plain ints, each cast to char, so cases can spell wire bytes above
// 0x7F such as 0xFE without signed-char literals.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Wraps samples in a CaptureFrame so cases can be written as plain initializer lists.
CaptureFrame frame_of(std::vector<std::int16_t> samples) { return CaptureFrame{std::move(samples)}; }

}  // namespace

// Each case pins the exact payload, so any change in byte order or sample width fails here: 1
// becomes 01 00 and -2 becomes FE FF, low byte first.
TEST(WireFrameCodec, EncodesLittleEndianSamplesAndDecodesBack) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> samples;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"extremes", {1, -2, 32767, -32768}, bytes({0x01, 0x00, 0xFE, 0xFF, 0xFF, 0x7F, 0x00, 0x80})},
        {"empty", {}, ""},
        {"zero and minus one", {0, -1}, bytes({0x00, 0x00, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        // All cases share one loop, so the trace names the failing case in the output.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode_frame(frame_of(c.samples)), c.payload);
        const CaptureFrame decoded = read_frame(c.payload);
        EXPECT_EQ(decoded.samples, c.samples);
        EXPECT_EQ(decoded.rows(), c.samples.size());
        // Re-encoding the decoded frame must give back the input, so decode and encode stay
        // inverses on every case, the empty payload included.
        EXPECT_EQ(encode_frame(decoded), c.payload);  // byte for byte
    }
}

// Samples take two bytes each, so a payload of odd length cannot split into samples and read_frame
// must throw instead of dropping the last byte.
TEST(WireFrameCodec, OddPayloadIsNotAFrame) {
    EXPECT_THROW(read_frame(bytes({1, 2, 3})), WireError);
    EXPECT_THROW(read_frame(bytes({1})), WireError);
}

TEST(WireFraming, HeaderIsSignedBigEndianLength) {
    // A full block: 1024 samples, 2048 payload bytes, 2052 on the wire.
    std::vector<std::int16_t> block(BLOCKSIZE, 7);
    const std::string message = frame_message(encode_frame(frame_of(block)));
    EXPECT_EQ(message.size(), 2052u);
    // The header is the payload length with the most significant byte first: 2048 is 0x0800,
    // written 00 00 08 00.
    EXPECT_EQ(message.substr(0, 4), bytes({0x00, 0x00, 0x08, 0x00}));

    const std::string small = frame_message(encode_frame(frame_of({1, -2, 32767, -32768})));
    // Four samples give 8 payload bytes, so the header reads 00 00 00 08 and the message is 4 + 8
    // = 12 bytes.
    EXPECT_EQ(small.substr(0, 4), bytes({0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(small.size(), 12u);
    // An empty payload still gets a full four-byte header of zeros.
    EXPECT_EQ(encode_header(0), bytes({0, 0, 0, 0}));
}

TEST(WireStatus, KeepsTypesAndOrder) {
    StatusMessage record;
    record["kind"] = STATUS_DIAG;
    record["event"] = "snapshot";
    record["latency_ms"] = 12.0;
    record["frame_count"] = 12;
    record["default_uid"] = nullptr;
    // The non-ASCII entry checks that UTF-8 text survives encoding unchanged.
    record["available_uids"] = {"hw:CARD=A,DEV=0", "naïve ✓"};
    record["fire_counts"] = {{"devices_changed", 1}, {"service_restarted", 0}};
    record["stream_active"] = false;

    const StatusMessage back = decode_status(encode_status(record));
    EXPECT_EQ(back, record);
    EXPECT_TRUE(back["latency_ms"].is_number_float());  // a whole real stays a real
    EXPECT_TRUE(back["frame_count"].is_number_integer());
    EXPECT_TRUE(back["default_uid"].is_null());
    std::vector<std::string> keys;
    // If keys came back sorted, "available_uids" would come first, so seeing "kind" first and
    // "stream_active" last shows insertion order is kept.
    for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys.front(), "kind");
    EXPECT_EQ(keys.back(), "stream_active");
    // Malformed JSON must surface as WireError, the same type as other wire failures.
    EXPECT_THROW(decode_status("{not json"), WireError);
}

// Gives each test a fresh pipe, with the read end held by reader and the write end by writer, both
// as Connection objects.
class WireConnection : public ::testing::Test {
protected:
    void SetUp() override {
        // Moving the new ends into the members replaces whatever ends an earlier SetUp call left
        // there.
        auto [r, w] = make_pipe();
        reader = std::move(r);
        writer = std::move(w);
    }
    void write_raw(const std::string& raw) {
        // Writes bytes past the framing layer so tests can feed malformed input; the assertion
        // fails if the pipe takes fewer bytes than given.
        ASSERT_EQ(::write(writer.fd(), raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    }
    Connection reader, writer;
};

// Messages arrive whole and in send order, and the empty send arrives as an empty message,
// distinct from end of stream.
TEST_F(WireConnection, CarriesWholeMessagesThenEndOfStream) {
    writer.send_control(CONTROL_RECORD_START);
    writer.send_bytes("");
    writer.send_frame(frame_of({1, 2, 3}));
    // Closing the writer is what lets the reader see end of stream once the three messages are
    // read.
    writer.close();
    EXPECT_EQ(reader.recv_bytes(), std::string(CONTROL_RECORD_START));
    EXPECT_EQ(reader.recv_bytes(), std::string());
    EXPECT_EQ(read_frame(*reader.recv_bytes()).samples, (std::vector<std::int16_t>{1, 2, 3}));
    // A clean end of stream at a message boundary is std::nullopt, not an exception.
    EXPECT_EQ(reader.recv_bytes(), std::nullopt);
}

// Each truncated input and each out-of-range length must raise ReceiveError. The last case's
// header 0x00100001 is 1,048,577, one more than 0x00100000.
TEST_F(WireConnection, ReceiveErrorsNeverAllocateOrPassAsMessages) {
    struct Case {
        const char* name;
        std::string raw;
    };
    const std::vector<Case> cases = {
        {"ends inside header", bytes({0, 0})},
        {"ends inside payload", bytes({0, 0, 0, 8, 1, 2})},
        {"negative length", bytes({0x80, 0, 0, 0})},
        {"minus one", bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"beyond any real message", bytes({0x7F, 0xFF, 0xFF, 0xFF})},
        {"one past the limit", encode_header(0).replace(0, 4, bytes({0x00, 0x10, 0x00, 0x01}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new pipe, because the previous case closed its writer.
        SetUp();
        write_raw(c.raw);
        // Closing makes the truncated cases hit end of stream mid-message instead of blocking
        // while they wait for more bytes.
        writer.close();
        EXPECT_THROW(reader.recv_bytes(), ReceiveError);
    }
}

// Writing to a pipe whose read end is closed must raise SendError.
TEST_F(WireConnection, VanishedPeerIsAnErrorNotASignal) {
    reader.close();
    EXPECT_THROW(writer.send_bytes("record_stop"), SendError);  // SIGPIPE would end the test program

    // The same rule is checked again for a socket pair, apart from the pipe.
    auto [a, b] = make_socket_pair();
    b.close();
    EXPECT_THROW(a.send_bytes("x"), SendError);
}

TEST_F(WireConnection, ConcurrentWritersNeverInterleave) {
    // Records larger than the pipe's atomic write size, from several threads.
    const std::string big_a(70'000, 'a'), big_b(70'000, 'b');
    // Each thread sends 20 records of 70,000 bytes. Any interleaving would give a message that
    // mixes 'a' and 'b' or has the wrong length, which fails the equality check below.
    std::thread t1([&] { for (int i = 0; i < 20; ++i) writer.send_bytes(big_a); });
    std::thread t2([&] { for (int i = 0; i < 20; ++i) writer.send_bytes(big_b); });
    int seen = 0;
    // The reader drains while the writers run, because records this size can fill the pipe and
    // block them; 40 is 2 threads times 20 records.
    while (seen < 40) {
        const auto msg = reader.recv_bytes();
        ASSERT_TRUE(msg);
        ASSERT_TRUE(*msg == big_a || *msg == big_b);
        ++seen;
    }
    t1.join();
    t2.join();
}

TEST(WireScheduling, RaiseNeverThrows) {
    // No QoS call on Linux: the result is whether the priority could be raised.
    std::thread t([] { (void)set_thread_qos_user_interactive(); });
    t.join();
}

TEST(WireStatus, RecordBuildersUseWireKeysInOrder) {
    DeviceStatus status;
    status.device_requested = "hw:CARD=Gone,DEV=0";
    status.device_fell_back = true;
    // Set to an empty list on purpose: it must encode as an array, not null.
    status.available_uids = std::vector<std::string>{};
    const StatusMessage ready = decode_status(encode_status(open_ready_record(5.0, status)));
    std::vector<std::string> keys;
    for (auto it = ready.begin(); it != ready.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "latency_ms", "device_uid", "device_index",
                                              "device_fell_back", "device_requested", "available_uids"}));
    EXPECT_EQ(ready["kind"], "open_ready");
    // device_uid was never set on status, so it comes out null.
    EXPECT_TRUE(ready["device_uid"].is_null());
    EXPECT_TRUE(ready["available_uids"].is_array());  // an empty list is not null

    const StatusMessage error = open_error_record("PortAudioError('Invalid device', -9996)", 1.5);
    // Only kind plus the two arguments: three keys in all.
    EXPECT_EQ(error.size(), 3u);
    EXPECT_EQ(error["kind"], "open_error");

    const StatusMessage diag = diag_record("sample_rate_changed", {{"value", nullptr}});
    // The dump shows kind and event come before the extra fields, and an extra null value is kept,
    // not dropped.
    EXPECT_EQ(diag.dump(), R"({"kind":"diag","event":"sample_rate_changed","value":null})");
}
