/*
 * Tests CaptureDiag, which registers HAL listeners on the system object and on the current default
 * input device, writes JSON status records to a pipe, and keeps per-event fire counts and
 * per-cycle callback statistics for snapshot(). The fixture gives the pipe's writer end to
 * CaptureDiag and drains the reader end without blocking. Listener callbacks are driven by
 * FakeAudioHal::fire, and each handled event writes one record. on_record_start starts a new
 * cycle: it zeroes the fire counts and clears the callback statistics shown in later snapshots.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <poll.h>

#include "daemon/capture/diag.hpp"

using namespace murvex::daemon::capture;
namespace hal = murvex::platform::audio_devices;

namespace {

// The stream reports itself as not active and stopped, with no CPU load, so the stream fields in
// the snapshot are fixed.
struct FixedProbe : diag::StreamProbe {
    std::optional<bool> is_active() const override { return false; }
    std::optional<bool> is_stopped() const override { return true; }
    std::optional<double> cpu_load() const override { return std::nullopt; }
};

class CaptureDiagTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh pipe, so no records carry over from one test to another.
        auto [r, w] = wire::make_pipe();
        reader = std::move(r);
        writer = std::move(w);
        fake = std::make_shared<hal::FakeAudioHal>();
        // Device object ids come from object_id_for(uid), and the tests use the same function to
        // find listener registrations.
        fake->set_devices({{"hw:CARD=A,DEV=0", "Card A"}, {"vmic_b", "vmic_b"}});
        fake->set_default("hw:CARD=A,DEV=0");
    }

    std::unique_ptr<diag::CaptureDiag> installed() {
        // The fake fills both HAL arguments here. The failing-factory test passes nullptr as the
        // second one.
        auto d = std::make_unique<diag::CaptureDiag>(writer, fake, fake);
        // install() already writes a baseline devices_changed record. Tests that look only at
        // later events call records() once to discard it.
        d->install();
        return d;
    }

    // Every record written so far.
    std::vector<wire::StatusMessage> records() {
        std::vector<wire::StatusMessage> out;
        // poll with a zero timeout returns at once. The loop therefore collects only what is
        // already written, one record per receive, and never blocks.
        pollfd pfd{reader.fd(), POLLIN, 0};
        while (::poll(&pfd, 1, 0) > 0) out.push_back(wire::decode_status(*reader.recv_bytes()));
        return out;
    }

    // registrations() holds pairs of object id and selector; this counts the pairs for one object.
    std::size_t device_listeners_on(hal::ObjectId object) {
        const auto regs = fake->registrations();
        return std::count_if(regs.begin(), regs.end(), [&](auto& r) { return r.first == object; });
    }

    wire::Connection reader, writer;
    std::shared_ptr<hal::FakeAudioHal> fake;
};

}  // namespace

TEST(CaptureDiagSelectors, FourCharacterCodes) {
    // fourcc packs four characters into a 32-bit value, as the "glob" pair shows. A longer text
    // uses only its first four characters, and fewer than four throws invalid_argument.
    EXPECT_EQ(diag::fourcc("glob"), 0x676C6F62u);
    EXPECT_EQ(diag::CA_SCOPE_GLOBAL, 1735159650u);
    EXPECT_EQ(diag::fourcc("dIn "), 0x64496E20u);
    EXPECT_EQ(diag::fourcc("devices"), diag::fourcc("devi"));
    EXPECT_THROW(diag::fourcc("abc"), std::invalid_argument);
    EXPECT_EQ(diag::CA_SEL_RUNNING_SOMEWHERE, 0x676F6E65u);
}

TEST_F(CaptureDiagTest, InstallRegistersListenersAndSendsBaseline) {
    auto d = installed();
    const hal::ObjectId card_a = hal::object_id_for("hw:CARD=A,DEV=0");
    // Three listeners go on the system object and three on the default device.
    EXPECT_EQ(device_listeners_on(hal::SYSTEM_OBJECT), 3u);
    EXPECT_EQ(device_listeners_on(card_a), 3u);
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    // The record keeps its keys in insertion order: kind, event, available_uids, default_uid.
    EXPECT_EQ(recs[0].dump(),
              R"({"kind":"diag","event":"devices_changed","available_uids":["hw:CARD=A,DEV=0","vmic_b"],)"
              R"("default_uid":"hw:CARD=A,DEV=0"})");
    EXPECT_EQ(d->fire_count("devices_changed"), 1);
}

TEST_F(CaptureDiagTest, UnreadableDefaultWatchesNoDeviceButStillReports) {
    // Without a readable default, there is no device to watch. Install still sends the baseline
    // record, and the snapshot shows a null device, false for still-default, and null for
    // running-somewhere.
    fake->set_default_read_fails(true);
    auto d = installed();
    EXPECT_FALSE(d->watched_device());
    EXPECT_EQ(fake->registrations().size(), 3u);  // system listeners only
    ASSERT_EQ(records().size(), 1u);
    const auto snap = d->snapshot(nullptr);
    EXPECT_TRUE(snap["device"].is_null());
    EXPECT_FALSE(snap["is_still_default_input"].get<bool>());
    EXPECT_TRUE(snap["device_running_somewhere"].is_null());
}

TEST_F(CaptureDiagTest, DefaultChangeSendsOneRecordThenMovesListeners) {
    auto d = installed();
    // Discards the baseline record.
    records();
    const hal::ObjectId card_a = hal::object_id_for("hw:CARD=A,DEV=0");
    const hal::ObjectId vmic_b = hal::object_id_for("vmic_b");
    fake->set_default("vmic_b");
    // The handler reads the new default and writes one default_input_changed record. It then moves
    // all three device listeners from card_a to vmic_b.
    fake->fire(hal::SYSTEM_OBJECT, diag::CA_SEL_DEFAULT_INPUT);

    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["event"], "default_input_changed");
    EXPECT_EQ(recs[0]["device"], vmic_b);
    EXPECT_EQ(recs[0]["default_uid"], "vmic_b");
    EXPECT_EQ(d->fire_count("default_input_changed"), 1);
    EXPECT_EQ(device_listeners_on(card_a), 0u);
    EXPECT_EQ(device_listeners_on(vmic_b), 3u);
    EXPECT_TRUE(d->snapshot(nullptr)["is_still_default_input"].get<bool>());
}

TEST_F(CaptureDiagTest, DeviceEventsCarryTheirFields) {
    auto d = installed();
    records();
    const hal::ObjectId card_a = hal::object_id_for("hw:CARD=A,DEV=0");

    // Five fires give five records, in firing order. They are: device_dead with a null list; a
    // null rate; 48000.0 as a float; stream_format_changed with only kind and event (size 2); then
    // service_restarted.
    fake->set_list_fails(true);  // device list unreadable: null, never an empty list
    fake->fire(card_a, hal::SEL_DEVICE_IS_ALIVE);
    fake->set_sample_rate(std::nullopt);
    fake->fire(card_a, diag::CA_SEL_NOMINAL_RATE);
    fake->set_sample_rate(48000.0);
    fake->fire(card_a, diag::CA_SEL_NOMINAL_RATE);
    fake->fire(card_a, hal::SEL_STREAM_FORMAT);
    fake->fire(hal::SYSTEM_OBJECT, hal::SEL_SERVICE_RESTARTED);

    const auto recs = records();
    ASSERT_EQ(recs.size(), 5u);
    EXPECT_EQ(recs[0]["event"], "device_dead");
    EXPECT_TRUE(recs[0]["available_uids"].is_null());
    EXPECT_TRUE(recs[1]["value"].is_null());
    EXPECT_TRUE(recs[2]["value"].is_number_float());
    EXPECT_EQ(recs[2]["value"].get<double>(), 48000.0);
    EXPECT_EQ(recs[3].size(), 2u);  // stream_format_changed: no fields
    EXPECT_EQ(recs[4]["event"], "service_restarted");
}

TEST_F(CaptureDiagTest, FailedDeviceStateIsTwoNullsNeverAnEmptyList) {
    // A device binding that cannot even be made.
    hal::set_hal_factory([]() -> std::shared_ptr<hal::AudioHal> { throw std::runtime_error("no audio system"); });
    diag::CaptureDiag d(writer, fake, nullptr);
    EXPECT_THROW(d.install(), std::runtime_error);  // the worker reports listener_install_failed
    hal::set_hal_factory(nullptr);

    // The binding exists but device_state throws inside a handler.
    struct ThrowingHal : hal::FakeAudioHal {
        std::optional<std::vector<hal::InputDevice>> input_devices() override { throw std::runtime_error("gone"); }
    };
    auto throwing = std::make_shared<ThrowingHal>();
    throwing->set_default("hw:CARD=A,DEV=0");
    diag::CaptureDiag d2(writer, throwing, throwing);
    d2.install();
    const auto recs = records();
    ASSERT_FALSE(recs.empty());
    EXPECT_TRUE(recs.back()["available_uids"].is_null());
    EXPECT_TRUE(recs.back()["default_uid"].is_null());
}

TEST_F(CaptureDiagTest, BrokenStatusPipeStillCounts) {
    auto d = installed();
    // With the read end closed, the write fails, but the fire still counts: baseline 1 plus this
    // one gives 2.
    reader.close();
    fake->fire(hal::SYSTEM_OBJECT, diag::CA_SEL_DEVICES);
    EXPECT_EQ(d->fire_count("devices_changed"), 2);
}

TEST_F(CaptureDiagTest, SnapshotHasAllKeysAndCycleStatistics) {
    auto d = installed();
    FixedProbe probe;
    auto keys_of = [](const wire::StatusMessage& m) {
        std::vector<std::string> keys;
        for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
        return keys;
    };
    const std::vector<std::string> expected(std::begin(wire::SNAPSHOT_KEYS), std::end(wire::SNAPSHOT_KEYS));

    // There are six events in fire_counts. Before any cycle, devices_changed holds the baseline 1;
    // after on_record_start it reads 0.
    auto before = d->snapshot(&probe);  // before any cycle: zeros, nones, the baseline count
    EXPECT_EQ(keys_of(before), expected);
    EXPECT_EQ(before["fire_counts"].size(), 6u);
    EXPECT_EQ(before["fire_counts"]["devices_changed"], 1);
    EXPECT_EQ(before["frame_count"], 0);
    EXPECT_TRUE(before["gap_mean"].is_null());
    EXPECT_TRUE(before["callback_sched"].is_null());
    EXPECT_EQ(before["stream_stopped"], true);
    EXPECT_TRUE(before["cpu_load"].is_null());

    d->on_record_start();
    // After one callback, no gap between callbacks exists yet, so gap_min is null; callback_sched
    // now records the native thread id.
    d->note_callback(1024, 0);
    auto one = d->snapshot(&probe);
    EXPECT_EQ(one["fire_counts"]["devices_changed"], 0);
    EXPECT_EQ(one["frame_count"], 1);
    EXPECT_EQ(one["sample_count"], 1024);
    EXPECT_TRUE(one["gap_min"].is_null());
    EXPECT_TRUE(one["callback_sched"].contains("native_id"));
    EXPECT_FALSE(one["callback_sched"].contains("qos_class"));  // no QoS call on this platform

    // The sample count runs 1024 + 512 + 1024 = 2560. Flag 0x2 reads as "input overflow".
    d->note_callback(512, 0x2 /* input overflow */);
    d->note_callback(1024, 0);  // empty flags keep the last text
    d->note_ring_drop();
    auto three = d->snapshot(&probe);
    EXPECT_EQ(three["sample_count"], 2560);
    EXPECT_EQ(three["last_status_flags"], "input overflow");
    EXPECT_TRUE(three["gap_mean"].is_number_float());
    EXPECT_LE(three["gap_min"].get<double>(), three["gap_max"].get<double>());
    EXPECT_EQ(three["ring_drops"], 1);

    // A new cycle clears the flag text and the ring drop count.
    d->on_record_start();
    auto reset = d->snapshot(&probe);
    EXPECT_TRUE(reset["last_status_flags"].is_null());
    EXPECT_EQ(reset["ring_drops"], 0);
}

TEST(CaptureDiagFlags, TextListsSetFlagsInOrder) {
    // Set flags are named in bit order and joined with ", ". Zero gives an empty text.
    EXPECT_EQ(diag::status_flags_text(0), "");
    EXPECT_EQ(diag::status_flags_text(0x1 | 0x2 | 0x10), "input overflow, input underflow, priming output");
}
