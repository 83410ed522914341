// test-tsan: yes
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include "daemon/output_keepalive.hpp"
#include "log_capture.hpp"
#include "support/sound_output.hpp"
#include "support/wait.hpp"

using namespace murvex;
using namespace murvex::daemon::output_keepalive;
namespace out = murvex::platform::audio_output;

namespace {

// A scripted Player that counts start and stop calls. Setting dies makes each start leave
// is_playing false, so the keepalive finds the stream down on its next tick. The fields are
// atomics because the thread test reads them while another thread drives the player.
struct FakePlayer : Player {
    std::atomic<int> starts{0}, stops{0};
    std::atomic<bool> playing{false};
    std::atomic<bool> dies{false};  // a start that never keeps playing
    void start() override {
        starts++;
        playing = !dies.load();
    }
    void stop() override {
        stops++;
        playing = false;
    }
    bool is_playing() override { return playing.load(); }
};

// The answers live in static fields, so a test can change the device or transport while a window
// is open and every binding the factory made sees it. reads counts default_output_id calls to show
// when the gate asks.
struct FakeBinding : OutputBinding {
    static inline std::atomic<int> reads{0};
    static inline std::optional<unsigned> device{7};
    static inline std::optional<unsigned> transport{TRANSPORT_BUILTIN};
    std::optional<unsigned> default_output_id() override {
        reads++;
        return device;
    }
    // The device argument is ignored: every device reports the same transport.
    std::optional<unsigned> transport_type(unsigned) override { return transport; }
};

struct Rig {
    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
    // Members are built before the constructor body runs, so KeepAlive exists before the factory
    // is set. The tests pass only because the binding is looked up when a window opens.
    KeepAlive ka{player};
    Rig() {
        // The statics are reset here, so no case inherits another case's device, transport or read
        // count.
        FakeBinding::reads = 0;
        FakeBinding::device = 7;
        FakeBinding::transport = TRANSPORT_BUILTIN;
        set_binding_factory([] { return std::make_unique<FakeBinding>(); });
    }
    ~Rig() { set_binding_factory(nullptr); }
};

}  // namespace

TEST(OutputKeepAlive, WindowOpensHoldsAndStopsOnce) {
    Rig r;
    r.ka.hold_until(100.0);
    r.ka.tick(100.0);  // a deadline already reached changes nothing
    EXPECT_EQ(r.ka.state(), IDLE);
    // The binding was never read, so the gate is asked only when a window actually opens.
    EXPECT_EQ(FakeBinding::reads.load(), 0);

    r.ka.hold_until(104.0);
    r.ka.tick(100.0);
    EXPECT_EQ(r.ka.state(), HOLDING);
    // The ceiling is measured from the tick that opened the window, 100, not from the deadline.
    EXPECT_EQ(r.ka.ceiling(), 100.0 + CEILING_SEC);
    EXPECT_EQ(r.player->starts.load(), 1);
    r.ka.tick(103.5);
    EXPECT_EQ(r.ka.state(), HOLDING);
    r.ka.tick(104.0);  // exactly the deadline counts as passed
    EXPECT_EQ(r.ka.state(), IDLE);
    EXPECT_EQ(r.player->stops.load(), 1);
    // Once idle, later ticks do not stop the player again, so stops stays 1.
    r.ka.tick(105.0);
    EXPECT_EQ(r.player->stops.load(), 1);
}

TEST(OutputKeepAlive, GateRefusesNonBuiltInOutputs) {
    struct Case {
        const char* name;
        std::optional<unsigned> device, transport;
    };
    const Case cases[] = {
        {"bluetooth", 7u, 1651275109u /* "blue" */},
        {"read failed", std::nullopt, TRANSPORT_BUILTIN},
        {"device 0", 0u, TRANSPORT_BUILTIN},
        {"transport unreadable", 7u, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Rig resets the statics in its constructor, so the case's overrides must come
        // after it.
        Rig r;
        FakeBinding::device = c.device;
        FakeBinding::transport = c.transport;
        r.ka.hold_until(10.0);
        r.ka.tick(1.0);
        EXPECT_EQ(r.ka.state(), CLOSED);
        r.ka.tick(2.0);
        EXPECT_EQ(r.ka.state(), CLOSED);
        r.ka.tick(10.0);
        // A refused window stays CLOSED until a tick reaches the deadline of 10.0, then returns to
        // IDLE.
        EXPECT_EQ(r.ka.state(), IDLE);
        // A refused window touches the player in neither direction, so the sum is 0.
        EXPECT_EQ(r.player->starts.load() + r.player->stops.load(), 0);
    }
}

TEST(OutputKeepAlive, RestartsThreeTimesThenCloses) {
    Rig r;
    testkit::LogCapture logs;
    r.player->dies = true;
    r.ka.hold_until(100.0);
    // The opening start leaves playing false because dies is set, so every later tick finds the
    // stream down.
    r.ka.tick(1.0);
    for (int i = 1; i <= 3; ++i) {
        // Ticks at 2, 3 and 4 each restart the player, so restarts becomes 1, 2, 3 and starts 2,
        // 3, 4 while the window stays HOLDING.
        r.ka.tick(1.0 + i);
        EXPECT_EQ(r.ka.restarts(), i);
        EXPECT_EQ(r.ka.state(), HOLDING);
    }
    // The fourth failed check goes past the three allowed restarts, so the window closes with a
    // single stop. starts is 4: the opening start plus 3 restarts.
    r.ka.tick(5.0);
    EXPECT_EQ(r.ka.state(), CLOSED);
    EXPECT_EQ(r.player->starts.load(), 4);
    EXPECT_EQ(r.player->stops.load(), 1);
    EXPECT_TRUE(logs.contains("output keepalive: silent stream would not stay up after 3 restarts, window closed"));

    // The route leaving the speaker closes the next window at its first stop.
    r.ka.tick(100.0);
    // The tick at 100 reaches the old deadline of 100.0. The window opened at 101 counts restarts
    // again from 0.
    r.player->dies = false;
    r.ka.hold_until(200.0);
    r.ka.tick(101.0);
    EXPECT_EQ(r.ka.restarts(), 0);
    // A drop and a route change together make the tick at 102 ask the gate again, and the
    // non-built-in answer closes the window.
    r.player->playing = false;
    FakeBinding::transport = 1651275109u;
    r.ka.tick(102.0);
    EXPECT_EQ(r.ka.state(), CLOSED);
    EXPECT_TRUE(logs.contains("output keepalive: default output left the built-in speaker, window closed"));
}

TEST(OutputKeepAlive, CeilingClosesUntilThePushesStop) {
    Rig r;
    testkit::LogCapture logs;
    // The deadline lies far past the ceiling, so only the ceiling can end this window.
    r.ka.hold_until(1e6);
    r.ka.tick(0.0);
    // The window opened at 0, so its ceiling is CEILING_SEC. A tick exactly at the ceiling closes
    // the window and stops the player once.
    r.ka.tick(static_cast<double>(CEILING_SEC));
    EXPECT_EQ(r.ka.state(), CLOSED);
    EXPECT_EQ(r.player->stops.load(), 1);
    EXPECT_TRUE(logs.contains("output keepalive: window hit the 7200s ceiling and is closed until the pushes stop"));
}

TEST(OutputKeepAlive, ThreadFollowsPushesAndRetires) {
    Rig r;
    hold_until(1.0);  // nothing installed yet: no effect
    install(r.player);
    // Deadlines are built from steady_clock seconds so they line up with the time the installed
    // keepalive ticks with.
    const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    hold_until(now + 30.0);
    // The start happens on the keepalive's own thread, so the test polls for it and does not check
    // right away.
    ASSERT_TRUE(testkit::wait_until([&] { return r.player->starts.load() == 1; }));
    hold_until(now - 1.0);  // the latest push wins, even an earlier one
    ASSERT_TRUE(testkit::wait_until([&] { return r.player->stops.load() == 1; }));

    // A second install retires the first; the new one starts idle.
    auto second = std::make_shared<FakePlayer>();
    // After the second install, the first player's starts stays at 1 to the end, which shows later
    // pushes reach only the new player.
    install(second);
    hold_until(now + 30.0);
    ASSERT_TRUE(testkit::wait_until([&] { return second->starts.load() == 1; }));
    shutdown();
    // shutdown stops the player that is holding, so its stops reaches 1.
    ASSERT_TRUE(testkit::wait_until([&] { return second->stops.load() == 1; }));
    EXPECT_EQ(r.player->starts.load(), 1);
}

// The Linux binding over a card number we choose and a sysfs tree that says
// what the card is: only the built-in speaker opens a window.
TEST(OutputKeepAliveGate, LinuxBindingOpensOnlyForTheBuiltInSpeaker) {
    struct Case {
        const char* name;
        const char* bus;
        // pcm is what the binding is told the default playback PCM is, or nullopt when that read
        // fails. Card 2 matches the card added to sysfs.
        std::optional<out::PlaybackPcm> pcm;
        const char* state;
    };
    const Case cases[] = {
        {"built-in speaker", "pci", out::PlaybackPcm{2, "ALC257 Analog", "ALC257 Analog"}, HOLDING},
        {"USB headset", "usb", out::PlaybackPcm{2, "USB Audio", "USB Audio"}, CLOSED},
        {"HDMI of the built-in card", "pci", out::PlaybackPcm{2, "HDMI 0", "HDMI 0"}, CLOSED},
        {"sound server, no card", "pci", out::PlaybackPcm{-1, "default", "default"}, CLOSED},
        {"default PCM unreadable", "pci", std::nullopt, CLOSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::SoundSysfs sysfs;
        sysfs.add_card(2, c.bus);
        // The factory captures c and sysfs by reference. It is cleared at the end of each
        // iteration, before both go out of scope.
        set_binding_factory([&] { return make_alsa_output_binding([&] { return c.pcm; }, sysfs.root()); });
        auto player = std::make_shared<FakePlayer>();
        KeepAlive ka(player);
        ka.hold_until(10.0);
        ka.tick(1.0);
        EXPECT_EQ(ka.state(), c.state);
        // Only a HOLDING window starts the player, and only once.
        EXPECT_EQ(player->starts.load(), c.state == HOLDING ? 1 : 0);
        set_binding_factory(nullptr);
    }
}

// With no factory set the gate reads the machine's ALSA default: a default
// PCM that is no card, or none at all, keeps the window shut.
TEST(OutputKeepAliveGate, RealAlsaDefaultsWithoutACardKeepItShut) {
    struct Case {
        const char* name;
        const char* config;
        std::optional<unsigned> device;
    };
    const Case cases[] = {
        {"null device", "pcm.!default { type null }\n", 0u},
        {"missing hardware card", "pcm.!default { type hw card 29 device 0 }\n", std::nullopt},
    };
    // With no factory, resolve_output_binding returns the binding over the real ALSA default.
    set_binding_factory(nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::PrivateAlsaConfig config(c.config);
        // The null PCM reports device 0 and the missing card reports nothing. The gate refuses
        // both, as the refusal cases with rigged answers also show.
        EXPECT_EQ(resolve_output_binding()->default_output_id(), c.device);
        auto player = std::make_shared<FakePlayer>();
        KeepAlive ka(player);
        ka.hold_until(10.0);
        ka.tick(1.0);
        EXPECT_EQ(ka.state(), CLOSED);
        EXPECT_EQ(player->starts.load(), 0);
    }
}

// The real player on a default PCM that records what it is given into a WAV
// file: the stream is mono 16-bit at 44.1 kHz and carries only zeros.
TEST(PortAudioSilencePlayer, PlaysZerosOnTheDefaultOutput) {
    testkit::TempDir dir("murvex-silence");
    const auto wav = dir.path() / "out.wav";
    // The default PCM becomes a file plugin over a null device, so every frame the player writes
    // lands in the WAV file.
    testkit::PrivateAlsaConfig config("pcm.!default { type file slave.pcm { type null } file \"" + wav.string() +
                                      "\" format \"wav\" }\n");
    PortAudioSilencePlayer player;
    EXPECT_FALSE(player.is_playing());
    player.start();
    ASSERT_TRUE(player.is_playing());
    // Nothing paces the null device, so samples follow the header at once.
    ASSERT_TRUE(testkit::wait_until([&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(wav, ec);
        // Waiting for more than 4096 bytes makes sure samples follow the 44-byte header.
        return !ec && size > 4096;
    }));
    player.stop();
    EXPECT_FALSE(player.is_playing());

    std::ifstream in(wav, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 44u);
    // WAV header fields are little-endian, so the low byte comes first.
    const auto u16 = [&](std::size_t at) {
        return unsigned(std::uint8_t(bytes[at])) | unsigned(std::uint8_t(bytes[at + 1])) << 8;
    };
    // A 32-bit field is two 16-bit halves, low half first.
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(u16(20), 1u);  // integer PCM
    EXPECT_EQ(u16(22), 1u);  // channels
    // The sample rate sits at offset 24 of the header.
    EXPECT_EQ(u32(24), 44100u);
    EXPECT_EQ(u16(34), 16u);  // bits per sample
    // Every byte after the 44-byte header must be zero, so the stream held nothing but silence.
    EXPECT_EQ(bytes.find_first_not_of('\0', 44), std::string::npos);
}
