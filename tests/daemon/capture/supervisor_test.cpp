// test-tsan: yes
// The supervisor's timing tables on scripted fake children and a clock whose
// waits jump a ManualClock: attempts, respawns, give-ups, epochs, stops,
// under-delivery, the retarget throttle, the death watch and shutdown.
#include "daemon/capture/supervisor.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <filesystem>
#include <fstream>

#include "capture_fakes.hpp"
#include "data/config.hpp"
#include "platform/audio_devices.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon::capture::supervisor {
namespace {

using testkit::wait_until;
using testkit::capture::ChildScript;
using testkit::capture::FakeChild;
using testkit::capture::FakeFactory;
using testkit::capture::Recorders;
using testkit::capture::ScriptedClock;
using platform::log::Level;
using platform::runloop::ManualClock;
using Open = ChildScript::Open;

// Remembers what the supervisor told the resolver.
class RecordingResolver : public DeviceResolver {
public:
    // Stores each event together with the child it came from, under mu, which the device-event
    // test also takes before it reads the list.
    void on_event(const ChildPtr& child, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mu);
        events.emplace_back(child, payload);
    }
    void reset_target(const provider::DeviceStatus& status) override {
        std::lock_guard lock(mu);
        resets.push_back(status);
    }
    // Only counts calls; the counter is atomic, so it needs no lock, and tests compare it against
    // the number of stops they made.
    void reevaluate() override { ++reevaluations; }
    std::mutex mu;
    std::vector<std::pair<ChildPtr, nlohmann::ordered_json>> events;
    std::vector<provider::DeviceStatus> resets;
    std::atomic<int> reevaluations{0};
};

// The fake behind a supervisor's child pointer (throws when there is none).
std::shared_ptr<FakeChild> fake(const ChildPtr& child) {
    // The cast gives null both for a null pointer and for a child that is not a FakeChild, so both
    // cases end the test with an exception instead of a null dereference.
    auto f = std::dynamic_pointer_cast<FakeChild>(child);
    if (!f) throw std::runtime_error("no current fake child");
    return f;
}

// Writes the settings file of the current (temporary) Library root.
void write_config(const nlohmann::ordered_json& settings) {
    // The path depends on whatever Library root is current, so this must run inside a TempLibrary
    // scope, as RetargetOutcomes does; the parent directories are made first so the stream can
    // open the file.
    const auto path = data::config::CONFIG_PATH();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << settings.dump();
}

// Opens but has no frames, so a start meeting it ends its attempt with mode no_first_frame.
ChildScript silent() {
    ChildScript s;
    s.frames = {};
    return s;
}
// The open is never confirmed, so a start meeting it ends its attempt with mode open_not_ready.
ChildScript never_ready() {
    ChildScript s;
    s.open = Open::Never;
    return s;
}
// Not alive after warm and never opens, so the warm path counts it as a boot death.
ChildScript dead() {
    ChildScript s;
    s.alive_on_warm = false;
    s.open = Open::Never;
    return s;
}
// Delivers exactly these frames, each entry being a frame's row count.
ChildScript delivering(std::vector<int> frames) {
    ChildScript s;
    s.frames = std::move(frames);
    return s;
}

// Members are built in declaration order, so manual exists before children is handed it and
// resolver exists before the constructor's factory captures it.
class SupervisorTest : public ::testing::Test {
protected:
    Recorders rec;
    std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
    FakeFactory children{manual};
    std::shared_ptr<RecordingResolver> resolver = std::make_shared<RecordingResolver>();
    std::unique_ptr<SupervisedCaptureProvider> sup;

    // Every supervisor built while this fixture lives, including those built inside table loops,
    // receives this same recording resolver unless a case installs its own.
    SupervisorTest() {
        set_resolver_factory([r = resolver](SupervisedCaptureProvider&) { return r; });
    }
    // Shutdown comes before reset so the supervisor's background work stops while its children
    // still exist; the factory is cleared so no later test sees this resolver.
    ~SupervisorTest() override {
        if (sup) sup->shutdown();
        sup.reset();
        set_resolver_factory(nullptr);
    }
    // The clock wraps the shared ManualClock, so every wait the supervisor makes advances the time
    // this fixture reads.
    void make(int max_respawns = recovery::MAX_RESPAWNS, double start_deadline = recovery::START_DEADLINE_SEC) {
        sup = std::make_unique<SupervisedCaptureProvider>(
            children.factory(), std::make_shared<ScriptedClock>(manual, start_deadline), max_respawns);
    }
    // Scripted time in seconds, read from the ManualClock that the supervisor's waits move
    // forward.
    double now() const { return recovery::seconds_of(*manual); }
    // current returns null when there is no child or it is not a fake; current_fake throws in that
    // case instead.
    std::shared_ptr<FakeChild> current() { return std::dynamic_pointer_cast<FakeChild>(sup->current_child()); }
    std::shared_ptr<FakeChild> current_fake() { return fake(sup->current_child()); }

    struct Outcome {
        std::optional<std::int64_t> epoch;
        int live = 0, deaths = 0;
        std::int64_t samples = 0;
    };
    // The counters live behind a shared_ptr because the supervisor keeps the callbacks and may
    // call them later; the returned copy only shows what had happened when record_start returned,
    // so tests that wait for later calls use their own counters.
    Outcome start(const Event* abort = nullptr, Callback on_give_up = {}) {
        auto out = std::make_shared<Outcome>();
        out->epoch = sup->record_start([out](const CaptureFrame& f) { out->samples += f.rows(); },
                                       [out] { ++out->live; }, std::move(on_give_up), [out] { ++out->deaths; }, abort);
        return *out;
    }
};

// Construction alone spawns no child; the first child appears on warm, on a press or on a
// retarget.
TEST_F(SupervisorTest, BeforeWarmNothingRuns) {
    make();
    EXPECT_FALSE(sup->is_ready());
    EXPECT_EQ(children.count(), 0u);
    EXPECT_EQ(sup->current_child(), nullptr);
}

// A refused press returns no epoch and does not use up a cycle number, so the next accepted start
// after the stop is 2, not 3.
TEST_F(SupervisorTest, EpochsCountAcceptedStartsOnly) {
    make();
    sup->warm();
    auto first = start();
    EXPECT_EQ(first.epoch, 1);
    EXPECT_EQ(first.live, 1);
    EXPECT_TRUE(sup->is_recording());

    auto refused = start();
    EXPECT_EQ(refused.epoch, std::nullopt);
    auto lines = rec.logs->starting("record_start refused");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "record_start refused: cycle=1 already active");
    EXPECT_EQ(lines[0].level, Level::WARNING);
    EXPECT_EQ(refused.live, 0);
    EXPECT_EQ(current_fake()->record_starts, 1);

    sup->record_stop(1);
    EXPECT_FALSE(sup->is_recording());
    EXPECT_EQ(current_fake()->record_stops, 1);
    EXPECT_EQ(start().epoch, 2);
    EXPECT_EQ(rec.logs->starting("record_start cycle=2 child_cycle=2").size(), 1u);
    EXPECT_EQ(children.count(), 1u);  // the warm path spawns nothing
}

// The start loop: each row scripts the children met by one press and says
// what the press must come to, on the scripted clock.
TEST_F(SupervisorTest, StartAttemptsRespawnsAndGiveUp) {
    // Each case is one press run against a supervisor of its own, built with that case's respawn
    // limit.
    struct Case {
        const char* name;
        std::vector<ChildScript> scripts;  // boot child first, then each respawn
        int max_respawns;
        bool live;
        std::vector<std::string> modes;  // one per failed attempt
        double manual_seconds;            // scripted time the press took
    };
    // Worked times: a first-frame miss costs 0.5 s here, so four silent children cost 4 × 0.5 =
    // 2.0 s, and four open waits of 4 s cost 16.0 s; an open error ends the open wait at once and
    // then misses one 0.5 s frame wait.
    const std::vector<Case> cases = {
        {"warm child delivers at once", {ChildScript{}}, 3, true, {}, 0.0},
        {"silent child then a good one", {silent(), ChildScript{}}, 3, true, {"no_first_frame"}, 0.5},
        {"never delivers: four attempts",
         {silent(), silent(), silent(), silent()},
         3,
         false,
         {"no_first_frame", "no_first_frame", "no_first_frame", "no_first_frame"},
         2.0},
        {"open never confirmed",
         {never_ready(), never_ready(), never_ready(), never_ready()},
         3,
         false,
         {"open_not_ready", "open_not_ready", "open_not_ready", "open_not_ready"},
         16.0},
        {"open error passes the open wait and delivers nothing",
         [] {
             ChildScript e;
             e.open = Open::Error;
             return std::vector<ChildScript>{e, ChildScript{}};
         }(),
         3,
         true,
         {"no_first_frame"},
         0.5},
        {"no respawns allowed", {silent()}, 0, false, {"no_first_frame"}, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorders local;
        // A new clock for each case makes t0 and the elapsed time independent of earlier cases.
        manual = std::make_shared<ManualClock>();
        FakeFactory factory(manual);
        for (const auto& s : c.scripts) factory.push(s);
        // Any spawn beyond the scripted children is silent, so extra respawns would fail instead
        // of going live by chance.
        factory.set_default(silent());
        SupervisedCaptureProvider s(factory.factory(), std::make_shared<ScriptedClock>(manual), c.max_respawns);
        s.warm();
        const double t0 = recovery::seconds_of(*manual);
        int live = 0, deaths = 0;
        auto epoch = s.record_start([](const CaptureFrame&) {}, [&] { ++live; }, {}, [&] { ++deaths; });
        // Even a press that gives up was accepted, so it still returns epoch 1.
        EXPECT_EQ(epoch, 1);
        EXPECT_EQ(live, c.live ? 1 : 0);
        // On give-up the death callback runs once and the live callback never does.
        EXPECT_EQ(deaths, c.live ? 0 : 1);
        EXPECT_NEAR(recovery::seconds_of(*manual) - t0, c.manual_seconds, 1e-6);
        // One spawn at boot plus one felt respawn per failed attempt that was not the last.
        const std::size_t respawns = c.live ? c.modes.size() : c.modes.size() - 1;
        // Example: four attempts with three respawns allowed give 4 modes, 3 respawns and 4 spawns
        // in all.
        EXPECT_EQ(factory.count(), 1 + respawns);
        auto crumbs = local.faults->named("breadcrumb", "start respawn");
        // One breadcrumb per failed attempt, the last one included, even when that last miss is
        // not followed by a respawn.
        ASSERT_EQ(crumbs.size(), c.modes.size());
        int snapshots = 0;
        for (auto& child : factory.made()) snapshots += child->snapshots;
        // Each failed attempt asks exactly one child for a snapshot, whichever child that was.
        EXPECT_EQ(snapshots, static_cast<int>(c.modes.size()));
        for (std::size_t i = 0; i < crumbs.size(); ++i) {
            EXPECT_EQ(crumbs[i].data["mode"], c.modes[i]);
            EXPECT_EQ(crumbs[i].data["attempts"], static_cast<int>(i) + 1);
            // child_cycle stays at 1 for every respawn inside the same press.
            EXPECT_EQ(crumbs[i].data["child_cycle"], 1);
        }
        auto giveups = local.faults->named("wedge", "start_giveup");
        if (c.live) {
            EXPECT_TRUE(giveups.empty());
            EXPECT_TRUE(s.is_recording());
            s.record_stop(*epoch);
        } else {
            ASSERT_EQ(giveups.size(), 1u);
            EXPECT_EQ(giveups[0].level, "error");
            // respawn_count counts every attempt: 4 when three respawns are allowed, 1 when none
            // are.
            EXPECT_EQ(giveups[0].respawn_count, c.max_respawns + 1);
            EXPECT_EQ(giveups[0].data["epoch"], 1);
            EXPECT_EQ(giveups[0].data["mode"], c.modes.back());
            EXPECT_FALSE(s.is_recording());
            // The gave-up cycle retired itself: its stop does nothing at all.
            const auto stops_before = factory.made().back()->record_stops.load();
            const auto lines_before = local.logs->records().size();
            s.record_stop(*epoch);
            EXPECT_EQ(factory.made().back()->record_stops.load(), stops_before);
            // The respawned child's open may still be logging from its own thread.
            const auto after = local.logs->records();
            // Only lines written after this stop are checked, so the lines logged by the earlier
            // press cannot match.
            for (std::size_t i = lines_before; i < after.size(); ++i) {
                EXPECT_FALSE(after[i].message.starts_with("record_stop")) << after[i].message;
                EXPECT_FALSE(after[i].message.starts_with("under-delivered")) << after[i].message;
            }
        }
        // Every spawned child but the current one was killed: no orphan.
        for (auto& child : factory.made())
            if (child != s.current_child()) {
                // Each replaced child got at least one kill; the current child is skipped because
                // it is still serving.
                EXPECT_GE(child->kills, 1) << "child " << child->serial;
            }
        // The supervisor is shut down before it leaves the loop body, so its watch stops while
        // this case's clock and factory still exist.
        s.shutdown();
    }
}

// The deadline handed to the clock appears in the log text, here as 2.0s.
TEST_F(SupervisorTest, RespawnLogReportsTheClocksDeadline) {
    children.push(silent());
    make(recovery::MAX_RESPAWNS, 2.0);
    sup->warm();
    start();
    auto lines = rec.logs->starting("start unhealthy");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "start unhealthy: no first frame in 2.0s, respawn attempt 1 child_cycle=1 mode=no_first_frame");
}

// A child that is already dead ends the open wait at once; the attempt is still reported as
// open_not_ready.
TEST_F(SupervisorTest, ChildDeadBeforeItsOpenIsRespawnedWithoutWaitingOutTheBudget) {
    children.push(never_ready());
    make();
    sup->warm();
    current_fake()->die();  // dies before the press, before any open report
    children.push(ChildScript{});
    Event release;  // a real press always carries its release
    const double t0 = now();
    auto out = start(&release);
    EXPECT_EQ(out.live, 1);
    EXPECT_LT(now() - t0, 0.1);  // not the 4 s open budget
    auto crumbs = rec.faults->named("breadcrumb", "start respawn");
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0].data["mode"], "open_not_ready");
}

// Without warm, the press itself spawns the first child, so it becomes both cycle 1 and
// child_cycle 1.
TEST_F(SupervisorTest, NoChildAtStartSpawnsFeltAndCountsOneCycle) {
    make();  // never warmed: no child yet
    auto out = start();
    EXPECT_EQ(out.epoch, 1);
    EXPECT_EQ(out.live, 1);
    EXPECT_EQ(children.count(), 1u);
    EXPECT_EQ(rec.logs->starting("record_start cycle=1 child_cycle=1").size(), 1u);
    sup->record_stop(1);
    EXPECT_EQ(start().epoch, 2);
    EXPECT_EQ(rec.logs->starting("record_start cycle=2 child_cycle=2").size(), 1u);
}

// Each pass releases the key 30 ms after the press starts, once during the open wait and once
// during the first-frame wait.
TEST_F(SupervisorTest, AbortEndsTheStartWithoutCallbacks) {
    for (bool in_open_wait : {true, false}) {
        SCOPED_TRACE(in_open_wait ? "during the open wait" : "during the first-frame wait");
        Recorders local;
        manual = std::make_shared<ManualClock>();
        FakeFactory factory(manual);
        auto clock = std::make_shared<ScriptedClock>(manual);
        Event abort;
        const double release_at = recovery::seconds_of(*manual) + 0.03;  // the key comes up 30 ms in
        // Scripted time only moves inside waits, so the release is triggered from a wait hook once
        // that time reaches 30 ms.
        const auto release = [&](double t) {
            if (t >= release_at) abort.set();
        };
        // In the open wait the child's own wait hook sees the time; in the frame wait the clock's
        // hook does, so each pass hooks the wait that actually runs.
        ChildScript script = in_open_wait ? never_ready() : silent();
        if (in_open_wait) script.on_wait = release;
        else clock->on_wait = release;
        factory.push(script);
        SupervisedCaptureProvider s(factory.factory(), clock);
        s.warm();
        int live = 0, deaths = 0;
        const double t0 = recovery::seconds_of(*manual);
        auto epoch = s.record_start([](const CaptureFrame&) {}, [&] { ++live; }, {}, [&] { ++deaths; }, &abort);
        EXPECT_EQ(epoch, 1);
        EXPECT_EQ(live, 0);
        EXPECT_EQ(deaths, 0);
        EXPECT_FALSE(s.is_recording());
        // Noticed within one 10 ms slice of the release.
        EXPECT_LE(recovery::seconds_of(*manual) - t0, 0.03 + recovery::ABORT_POLL_SEC + 1e-9);
        EXPECT_EQ(local.logs->starting("record_start cycle=1 aborted (released before first frame)").size(), 1u);
        EXPECT_TRUE(local.faults->named("breadcrumb", "start respawn").empty());
        // An aborted start spawns no replacement, so only the child made at warm exists.
        EXPECT_EQ(factory.count(), 1u);
        const auto lines_before = local.logs->records().size();
        // The aborted cycle has already retired, so stopping its epoch writes no log line at all.
        s.record_stop(1);
        EXPECT_EQ(local.logs->records().size(), lines_before);
        s.shutdown();
    }
}

// Only the epoch of the active cycle stops it; other epochs are logged as superseded and change
// nothing.
TEST_F(SupervisorTest, StopsNameTheirCycle) {
    make();
    sup->warm();
    auto child = current_fake();
    EXPECT_EQ(start().epoch, 1);

    // An epoch that is not the active cycle changes nothing.
    sup->record_stop(7);
    auto superseded = rec.logs->starting("record_stop superseded: epoch=7 cycle=1");
    EXPECT_EQ(superseded.size(), 1u);
    EXPECT_TRUE(sup->is_recording());
    EXPECT_EQ(child->record_stops, 0);

    sup->record_stop(1);
    EXPECT_EQ(rec.logs->starting("record_stop cycle=1").size(), 1u);
    EXPECT_EQ(child->record_stops, 1);
    // A real stop asks the resolver to reevaluate once.
    EXPECT_EQ(resolver->reevaluations, 1);

    // A second stop of the same epoch is silent and stops nothing.
    const auto lines_before = rec.logs->records().size();
    sup->record_stop(1);
    EXPECT_EQ(rec.logs->records().size(), lines_before);
    EXPECT_EQ(child->record_stops, 1);
}

// Samples add up the rows of every frame: 1024 + 1024 + 320 = 2368.
TEST_F(SupervisorTest, SamplesCountRowsAndOnlyTheCurrentAttemptConfirms) {
    children.push(delivering({1024, 1024, 320}));
    make();
    sup->warm();
    auto out = start();
    EXPECT_EQ(out.samples, 2368);
    sup->record_stop(*out.epoch);

    // A frame from an earlier cycle's reader arrives during a new start: it
    // must neither reach the new cycle's handler nor confirm the start.
    auto stale = current_fake()->last_on_frame();
    // The scripted child never opens, so only a frame could confirm this start, and the only
    // frames come from the stale handler at each wait.
    ChildScript s = silent();
    s.open = Open::Never;
    std::atomic<int> new_cycle_frames{0};
    s.on_wait = [&](double) {
        CaptureFrame f;
        f.samples.assign(1024, 1);
        stale(f);
    };
    children.push(s);
    children.set_default(silent());
    auto old = current_fake();
    old->die();  // the next press must respawn onto the scripted child
    // Only a frame handler is given, so this start can be judged only by whether it counted frames
    // and went live.
    auto epoch = sup->record_start([&](const CaptureFrame&) { ++new_cycle_frames; }, {}, {}, {});
    EXPECT_EQ(epoch, 2);
    EXPECT_EQ(new_cycle_frames, 0);
    EXPECT_FALSE(sup->is_recording());  // it gave up: the stale frames never counted
}

// The cases imply 16000 samples per second and a floor of 0.75 of the held time: 2.9 s of audio
// against 4.0 s held is 0.725, too little, and 36000 samples is exactly 0.75 × 3.0 s.
TEST_F(SupervisorTest, UnderDeliveryReplacesTheChildIdle) {
    // 46400 samples: 45 full frames and one of 320.
    std::vector<int> frames(45, 1024);
    frames.push_back(320);
    struct Case {
        const char* name;
        std::vector<int> frames;
        // Scripted seconds passed between the start and the stop, which is the time the press is
        // judged against.
        double held;
        bool kill_before_stop;
        bool replaced;
    };
    const std::vector<Case> cases = {
        {"2.9 s of audio in 4.0 s held", frames, 4.0, false, true},
        {"held 2.9 s is never judged", frames, 2.9, false, false},
        {"held exactly 3.0 s is judged", std::vector<int>(35, 1024), 3.0, false, true},
        {"exactly 0.75 of held is enough", {36000}, 3.0, false, false},
        {"a dead child is not replaced here", frames, 4.0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorders local;
        manual = std::make_shared<ManualClock>();
        FakeFactory factory(manual);
        factory.push(delivering(c.frames));
        auto res = std::make_shared<RecordingResolver>();
        // Each case has its own resolver so reevaluation counts do not carry over between cases.
        set_resolver_factory([res](SupervisedCaptureProvider&) { return res; });
        SupervisedCaptureProvider s(factory.factory(), std::make_shared<ScriptedClock>(manual));
        s.warm();
        auto first = fake(s.current_child());
        auto epoch = s.record_start([](const CaptureFrame&) {});
        // The supervisor does not wait between start and stop, so the test advances the clock by
        // hand to stand for how long the key was held.
        manual->advance(platform::runloop::seconds(c.held));
        // The under-delivery check spawns nothing when the child is already dead, as the false
        // replaced flag shows.
        if (c.kill_before_stop) first->die();
        s.record_stop(*epoch);
        // The stop asks for reevaluation once whether or not the child gets replaced.
        EXPECT_EQ(res->reevaluations, 1);
        EXPECT_EQ(local.logs->starting("under-delivered cycle - replacing child idle").size(), c.replaced ? 1u : 0u);
        if (c.replaced) {
            EXPECT_NE(s.current_child(), first);
            EXPECT_EQ(first->kills, 1);
            EXPECT_EQ(factory.count(), 2u);
        } else {
            EXPECT_EQ(factory.count(), 1u);
        }
        s.shutdown();
    }
}

// Four silent children use up the default attempts, so the cycle never goes live; even after 10 s
// with no samples the stop reports no under-delivery.
TEST_F(SupervisorTest, NeverLiveCycleIsNeverUnderDelivered) {
    children.push(silent(), 4);
    make();
    sup->warm();
    auto out = start();
    manual->advance(platform::runloop::seconds(10));
    sup->record_stop(*out.epoch);
    EXPECT_TRUE(rec.logs->starting("under-delivered").empty());
}

// The throttle measures from the last cold open: calls within 2.0 s are refused, device events at
// INFO and picker calls at WARNING, while a call exactly 2.0 s later goes through.
TEST_F(SupervisorTest, RetargetThrottleTable) {
    make();
    sup->warm();
    struct Step {
        double at;           // seconds after the first call
        const char* reason;
        ChildScript fresh;   // what the fresh child does
        bool result;
        bool suppressed;
        std::optional<Level> suppress_level;
    };
    const std::vector<Step> steps = {
        {0.0, "device_event", ChildScript{}, true, false, std::nullopt},
        {1.0, "device_event", ChildScript{}, false, true, Level::INFO},
        {1.5, "picker", ChildScript{}, false, true, Level::WARNING},
        {2.0, "under_delivery", never_ready(), false, false, std::nullopt},  // strict: 2.0 passes, then abandons
        {7.0, "picker", ChildScript{}, true, false, std::nullopt},          // the abandon moved 4 s on
    };
    const double t0 = now();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        Recorders local;
        // The clock may already have been moved by an earlier step's wait; this checks that it has
        // not gone past the next step's time.
        ASSERT_LE(now() - t0, step.at + 1e-9);
        // Advances only by the gap still left, e.g. 7.0 − 6.0 = 1.0 s after the abandoned open.
        manual->advance(platform::runloop::seconds(step.at - (now() - t0)));
        const auto before = children.count();
        children.push(step.fresh);
        const bool result = sup->retarget(step.reason);
        EXPECT_EQ(result, step.result);
        auto lines = local.logs->starting("retarget suppressed");
        if (step.suppressed) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, *step.suppress_level);
            EXPECT_EQ(lines[0].message,
                      std::string("retarget suppressed: reason=") + step.reason + " within 2.0s of the last cold open");
            EXPECT_EQ(children.count(), before);  // nothing spawned
            // The unused script stays queued: drop it.
            children.factory()();
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // A call 1.0 s after the abandoned switch at 2.0 s was suppressed too.
    manual->advance(platform::runloop::seconds(1.0));
    EXPECT_FALSE(sup->retarget());
}

// Each case builds a new supervisor, swaps in a scripted fresh child and checks the result, the
// log lines and which child was killed.
TEST_F(SupervisorTest, RetargetOutcomes) {
    struct Case {
        const char* name;
        ChildScript fresh;
        std::optional<std::string> configured;
        bool recording;
        bool result;
        const char* abandon;  // expected abandon line, or null
    };
    ChildScript error;
    error.open = Open::Error;
    ChildScript slow;
    // 2000.5 ms is just over the 2000 ms slow-open limit tested below, and the status reports a
    // fall-back from usb to builtin.
    slow.open_ms = 2000.5;
    slow.device_status = {{"device_uid", "builtin"}, {"device_fell_back", true}, {"device_requested", "usb"},
                          {"available_uids", {"builtin"}}};
    const std::vector<Case> cases = {
        {"lands", ChildScript{}, std::nullopt, false, true, nullptr},
        {"slow open lands and reports", slow, std::nullopt, false, true, nullptr},
        {"never ready", never_ready(), std::nullopt, false, false,
         "capture retarget abandoned (ready=False open_error=False class=None) - keeping current child"},
        {"open error, configured device unplugged", error, "usb-gone", false, false,
         "capture retarget abandoned (ready=True open_error=True class=fall_to_default) - keeping current child"},
        {"open error, configured device present", error, "mic-b", false, false,
         "capture retarget abandoned (ready=True open_error=True class=contention) - keeping current child"},
        {"open error, system default", error, std::nullopt, false, false,
         "capture retarget abandoned (ready=True open_error=True class=contention) - keeping current child"},
        {"refused at the swap during a recording", ChildScript{}, std::nullopt, true, false, nullptr},
    };
    // The live device set the error is classified against.
    auto hal = std::make_shared<platform::audio_devices::FakeAudioHal>();
    hal->set_devices({{"mic-a", "Mic A"}, {"mic-b", "Mic B"}});
    hal->set_default("mic-a");
    // The device list is set globally, so it is cleared after the loop.
    platform::audio_devices::set_hal_factory([hal] { return hal; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorders local;
        manual = std::make_shared<ManualClock>();
        FakeFactory factory(manual);
        auto res = std::make_shared<RecordingResolver>();
        set_resolver_factory([res](SupervisedCaptureProvider&) { return res; });
        // Each case has its own Library root, so a config written for one case does not reach the
        // next; without a file the system default is in use.
        testkit::TempLibrary library;
        if (c.configured) write_config({{"input_device_uid", *c.configured}});
        SupervisedCaptureProvider s(factory.factory(), std::make_shared<ScriptedClock>(manual));
        s.warm();
        auto old = s.current_child();
        std::optional<std::int64_t> epoch;
        // During a recording the fresh child may open, but the swap is refused and the result is
        // false without an abandon line.
        if (c.recording) epoch = s.record_start([](const CaptureFrame&) {});
        factory.push(c.fresh);
        const auto resets_before = res->resets.size();
        EXPECT_EQ(s.retarget(), c.result);
        auto fresh = factory.made().back();
        auto abandon = local.logs->starting("capture retarget abandoned");
        if (c.abandon) {
            ASSERT_EQ(abandon.size(), 1u);
            EXPECT_EQ(abandon[0].message, c.abandon);
            EXPECT_EQ(abandon[0].level, Level::WARNING);
        } else {
            EXPECT_TRUE(abandon.empty());
        }
        if (c.result) {
            EXPECT_EQ(s.current_child(), fresh);
            // When the swap lands, the old child is killed once and the resolver is re-baselined
            // with the fresh child's device status.
            EXPECT_EQ(fake(old)->kills, 1);
            EXPECT_EQ(fresh->kills, 0);
            ASSERT_EQ(res->resets.size(), resets_before + 1);
            EXPECT_EQ(res->resets.back(), fresh->device_status());
        } else {
            EXPECT_EQ(s.current_child(), old);
            // When it fails, the fresh child is killed and the old one keeps serving untouched.
            EXPECT_EQ(fresh->kills, 1);
            EXPECT_EQ(fake(old)->kills, 0);
        }
        // Only a scripted open over 2000 ms counts as slow, so only the slow case logs the
        // latency, the breadcrumb and the fall-back.
        const bool slow_case = c.fresh.open_ms && *c.fresh.open_ms > 2000.0;
        EXPECT_EQ(local.logs->starting("capture child slow open latency_ms=2000.5 felt=False").size(), slow_case ? 1u : 0u);
        EXPECT_EQ(local.faults->named("breadcrumb", "slow open").size(), slow_case ? 1u : 0u);
        EXPECT_EQ(local.logs->starting("capture child using system default").size(), slow_case ? 1u : 0u);
        if (epoch) s.record_stop(*epoch);
        s.shutdown();
    }
    platform::audio_devices::set_hal_factory(nullptr);
}

// With no child present, retarget spawns through the warm path, so the new child is warmed and no
// cold open has to be confirmed.
TEST_F(SupervisorTest, RetargetWithoutChildSpawnsThroughTheWarmSpawn) {
    make();
    EXPECT_TRUE(sup->retarget());
    EXPECT_EQ(children.count(), 1u);
    EXPECT_TRUE(current_fake()->warmed());
}

// After shutdown, start, retarget and rewarm all spawn nothing; the child count stays at the one
// made by warm.
TEST_F(SupervisorTest, ShutdownIsOneWay) {
    make();
    sup->warm();
    auto child = current_fake();
    sup->shutdown();
    // A child that closes on its own gets one shutdown and no kill, so no stop_budget wedge is
    // reported.
    EXPECT_EQ(child->shutdowns, 1);
    EXPECT_EQ(child->kills, 0);
    EXPECT_EQ(sup->current_child(), nullptr);
    EXPECT_TRUE(rec.faults->named("wedge", "stop_budget").empty());

    // Nothing spawns after shutdown, whoever asks.
    EXPECT_EQ(start().epoch, std::nullopt);
    EXPECT_FALSE(sup->retarget("picker"));
    sup->rewarm();
    EXPECT_EQ(children.count(), 1u);
    EXPECT_FALSE(sup->is_recording());
}

// Real time is measured here: the hanging close must hold shutdown for about half a second before
// the child is killed, and well under 3 s.
TEST_F(SupervisorTest, ShutdownKillsAHangingCloseAfterTheStopBudget) {
    ChildScript hang;
    hang.hang_on_shutdown = true;
    children.push(hang);
    make();
    sup->warm();
    auto child = current_fake();
    const auto started = std::chrono::steady_clock::now();
    sup->shutdown();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(490));
    EXPECT_LT(took, std::chrono::seconds(3));
    auto wedges = rec.faults->named("wedge", "stop_budget");
    ASSERT_EQ(wedges.size(), 1u);
    // This wedge is a warning with no respawns counted, unlike the start and boot give-ups, which
    // are errors.
    EXPECT_EQ(wedges[0].respawn_count, 0);
    EXPECT_EQ(wedges[0].level, "warning");
    EXPECT_EQ(child->kills, 1);
    EXPECT_EQ(sup->current_child(), nullptr);
}

// The switch waits on another thread in the fresh child's open, and the test releases that open
// only after shutdown has run.
TEST_F(SupervisorTest, SwitchConfirmingDuringShutdownIsRefusedAtTheSwap) {
    make();
    sup->warm();
    // The fresh child's open resolves only once shutdown has run.
    children.push(never_ready());
    std::atomic<bool> result{true};
    std::thread switcher([&] { result = sup->retarget("picker"); });
    // The second child made is the fresh one the switch is waiting on.
    ASSERT_TRUE(wait_until([&] { return children.count() == 2; }));
    auto fresh = children.child(2);
    sup->shutdown();
    fresh->resolve();
    switcher.join();
    // Either the switch saw the open too late (abandoned) or was refused at the swap.
    EXPECT_FALSE(result);
    EXPECT_EQ(fresh->kills, 1);
    EXPECT_EQ(sup->current_child(), nullptr);
}

// The boot child misses its first frame and the factory then throws on the respawn, so
// record_start ends with that exception.
TEST_F(SupervisorTest, ExceptionInsideTheStartReleasesTheLatch) {
    children.push(silent());
    make();
    sup->warm();
    children.fail_next();  // the felt respawn after the first miss fails
    EXPECT_THROW(start(), std::runtime_error);
    EXPECT_FALSE(sup->is_recording());
    children.set_default(ChildScript{});
    auto next = start();
    // Epoch 2 shows the thrown start still used cycle 1, and the next press was latched again and
    // went live.
    EXPECT_EQ(next.epoch, 2);
    EXPECT_EQ(next.live, 1);
}

// The event reaches the resolver paired with the child that sent it.
TEST_F(SupervisorTest, DeviceEventsOnlyFromTheChildTheyWereBuiltFor) {
    make();
    sup->warm();
    auto child = current_fake();
    child->emit_device_event("devices_changed", {{"available_uids", {"a"}}, {"default_uid", "a"}});
    {
        std::lock_guard lock(resolver->mu);
        ASSERT_EQ(resolver->events.size(), 1u);
        EXPECT_EQ(resolver->events[0].first, child);
        EXPECT_EQ(resolver->events[0].second["default_uid"], "a");
    }
    EXPECT_EQ(resolver->resets.size(), 1u);  // the boot spawn re-baselined with an empty report
    EXPECT_EQ(resolver->resets[0], provider::DeviceStatus::object());
}

// ---- the death watch (real 0.3 s polls) ----

TEST_F(SupervisorTest, WarmRespawnsDeadChildrenThenTheWatchTakesOver) {
    // spawns counts every child the warm path made; breadcrumbs counts one per dead child, the
    // last one included.
    struct Case {
        const char* name;
        std::vector<ChildScript> scripts;
        int max_respawns;
        std::size_t spawns;
        int breadcrumbs;
        bool wedge;
    };
    const std::vector<Case> cases = {
        {"alive at once", {ChildScript{}}, 3, 1, 0, false},
        {"dead then alive", {dead(), ChildScript{}}, 3, 2, 1, false},
        {"always dead", {dead(), dead(), dead(), dead()}, 3, 4, 4, true},
        {"no respawns allowed", {dead()}, 0, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorders local;
        // These cases share the fixture's clock; the warm path's scripted timing is not checked
        // here.
        FakeFactory factory(manual);
        for (auto& s : c.scripts) factory.push(s);
        // Any child after the scripted ones is alive, so the watch's re-warm ends with a live
        // child.
        factory.set_default(ChildScript{});
        SupervisedCaptureProvider s(factory.factory(), std::make_shared<ScriptedClock>(manual), c.max_respawns);
        s.warm();
        EXPECT_EQ(factory.count(), c.spawns);
        auto crumbs = local.faults->named("breadcrumb", "warm respawn");
        ASSERT_EQ(crumbs.size(), static_cast<std::size_t>(c.breadcrumbs));
        for (int i = 0; i < c.breadcrumbs; ++i) {
            EXPECT_EQ(crumbs[i].data["reason"], "boot_death");
            EXPECT_EQ(crumbs[i].data["attempt"], i + 1);
        }
        auto wedges = local.faults->named("wedge", "boot_death");
        EXPECT_EQ(wedges.size(), c.wedge ? 1u : 0u);
        if (c.wedge) {
            EXPECT_EQ(wedges[0].respawn_count, c.max_respawns);
            EXPECT_EQ(wedges[0].level, "error");
            // The watch finds the dead child at its first poll and re-warms it.
            EXPECT_TRUE(wait_until([&] { return factory.count() == c.spawns + 1; }));
            EXPECT_TRUE(wait_until([&] { return !local.logs->starting("capture child died idle").empty(); }));
        }
        s.shutdown();
    }
}

// After a stop the cycle is idle, so the watch replaces a dead child on its next real poll.
TEST_F(SupervisorTest, IdleDeathIsRewarmedAtTheNextPoll) {
    make();
    sup->warm();
    auto first = current_fake();
    start();
    sup->record_stop(1);
    first->die();
    ASSERT_TRUE(wait_until([&] { return children.count() == 2; }));
    auto lines = rec.logs->starting("capture child died idle - respawning");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "capture child died idle - respawning child_cycle=1");
    EXPECT_EQ(lines[0].level, Level::INFO);
    // The log line may come before the swap, so the test waits until the second child is the
    // current one.
    ASSERT_TRUE(wait_until([&] { return current() == children.child(2); }));
    EXPECT_TRUE(rec.faults->named("wedge", "idle_death").empty());
}

// Run for two cycles, so each epoch gets its own single give-up and wedge.
TEST_F(SupervisorTest, DeathInALiveCycleGivesUpOncePerEpoch) {
    make();
    sup->warm();
    for (std::int64_t cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        std::atomic<int> give_ups{0};
        auto out = start(nullptr, [&] { ++give_ups; });
        ASSERT_EQ(out.epoch, cycle);
        // Recorded before the death so that any spawn made inside the cycle would show.
        const auto spawned = children.count();
        current_fake()->die();
        ASSERT_TRUE(wait_until([&] { return give_ups.load() == 1; }));
        // Several more polls pass: still once, and no spawn inside the cycle.
        const auto lines_before = rec.logs->starting("record child died mid-cycle").size();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a negative check: two more polls pass
        EXPECT_EQ(give_ups, 1);
        EXPECT_EQ(rec.logs->starting("record child died mid-cycle").size(), lines_before);
        EXPECT_EQ(children.count(), spawned);
        sup->record_stop(*out.epoch);
        // Once the cycle is stopped it counts as idle, and the watch respawns the dead child.
        ASSERT_TRUE(wait_until([&] { return children.count() == spawned + 1; }));
        ASSERT_TRUE(wait_until([&] { auto c = current(); return c && c->is_alive(); }));
    }
    auto wedges = rec.faults->named("wedge", "record_child_death");
    ASSERT_EQ(wedges.size(), 2u);
    EXPECT_EQ(wedges[0].level, "warning");
    // Mid-cycle deaths are warning wedges with no respawns counted, one per cycle.
    EXPECT_EQ(wedges[0].respawn_count, 0);
    auto lines = rec.logs->starting("record child died mid-cycle");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "record child died mid-cycle cycle=1");
    EXPECT_EQ(lines[0].level, Level::ERROR);
}

// While a start is still confirming, the watch must neither give up the cycle nor spawn, even
// though the child is dead.
TEST_F(SupervisorTest, WatchLeavesAStartingCycleAlone) {
    // The start waits (in real time) for an open that has not come; the child dies meanwhile.
    Event go;
    ChildScript s = never_ready();
    // The hook blocks the open wait in real time for up to 10 s, keeping the start in progress
    // while the watch polls.
    s.on_wait = [&](double) { go.wait(10.0); };
    children.push(s);
    // No respawns are allowed, so the aborted start cannot spawn and any second child can only
    // come from the watch.
    make(0);
    sup->warm();
    auto child = current_fake();
    Event abort;
    std::thread press([&] { start(&abort); });
    // The press is latched as recording before its start has confirmed, which is when the child is
    // killed.
    ASSERT_TRUE(wait_until([&] { return sup->is_recording(); }));
    child->die();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a negative check: two polls of the watch
    EXPECT_EQ(children.count(), 1u);
    EXPECT_TRUE(rec.logs->starting("record child died mid-cycle").empty());
    // The abort is set before the open wait is let go, so it is already set when that wait
    // returns.
    abort.set();
    go.set();
    press.join();
    // Once the aborted start retired, the idle watch re-warms the dead child.
    EXPECT_TRUE(wait_until([&] { return children.count() == 2; }));
}

// Every child is dead and no respawns are allowed, so each watch pass ends in an idle_death wedge.
TEST_F(SupervisorTest, ChildThatKeepsDyingIsRetriedEverMoreSlowly) {
    children.set_default(dead());
    make(0);
    sup->warm();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return rec.faults->named("wedge", "idle_death").size() >= 3; },
                           std::chrono::seconds(15)));
    // Without back-off three series take three polls (about 0.9 s); with it
    // they come at polls 1, 3 and 6.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1700));
}

// One pass that throws must not stop later passes of the watch.
TEST_F(SupervisorTest, WatchSurvivesAFailedPass) {
    make();
    sup->warm();
    children.fail_next();
    current_fake()->die();
    // The idle respawn throws in the factory and leaves no child behind.
    ASSERT_TRUE(wait_until([&] { return !rec.logs->starting("capture death watch pass failed").empty(); }));
    EXPECT_EQ(sup->current_child(), nullptr);
    // The watch still runs: a child brought up later is re-warmed when it dies.
    ASSERT_TRUE(sup->retarget());
    const auto spawned = children.count();
    current_fake()->die();
    ASSERT_TRUE(wait_until([&] { return children.count() == spawned + 1; }));
    ASSERT_TRUE(wait_until([&] { auto c = current(); return c && c->is_alive(); }));
}

// Two rewarms overlap while the first one is held inside the factory; afterwards only one live
// child may remain.
TEST_F(SupervisorTest, OverlappingSpawnsLeaveNoOrphan) {
    make();
    sup->warm();
    // The first respawn is held inside the factory while a second caller
    // asks for a child too.
    Event held, go;
    std::atomic<int> calls{0};
    // The first factory call signals held and then blocks on go, so the second rewarm starts while
    // the first has not yet received its child.
    children.on_make([&] {
        if (++calls == 1) {
            held.set();
            go.wait(10.0);
        }
    });
    current_fake()->die();
    std::thread first([&] { sup->rewarm(); });
    ASSERT_TRUE(held.wait(10.0));
    std::thread second([&] { sup->rewarm(); });
    go.set();
    first.join();
    second.join();
    // The hook is removed so the watch's later spawns are not held.
    children.on_make(nullptr);
    // Whatever each caller did, exactly one child runs and it is the current one.
    int alive = 0;
    for (auto& child : children.made()) alive += child->is_alive() ? 1 : 0;
    EXPECT_EQ(alive, 1);
    EXPECT_TRUE(current_fake()->is_alive());
}

// The watch's look and its respawn are split by a press, and the respawn must not replace the
// press's child.
TEST_F(SupervisorTest, WatchNeverKillsTheChildOfAPressThatBeganAfterItsLook) {
    children.push(silent());  // the boot child, about to die
    make();
    sup->warm();
    auto dying = current_fake();
    std::thread press;
    std::atomic<int> live{0};
    // The watch looks (idle, child dead); before it can respawn, a press
    // latches and brings up its own child.
    dying->on_first_is_alive = [&] {
        press = std::thread([&] { sup->record_start([](const CaptureFrame&) {}, [&] { ++live; }); });
        wait_until([&] { return sup->is_recording(); });
    };
    dying->die();
    ASSERT_TRUE(wait_until([&] { return live.load() == 1; }));
    press.join();
    auto serving = current_fake();
    EXPECT_NE(serving, dying);
    // The watch's respawn was refused: the press's child was never killed.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a negative check: two more polls
    EXPECT_EQ(serving->kills, 0);
    EXPECT_EQ(current_fake(), serving);
    // Two children only: the boot child and the one the press brought up.
    EXPECT_EQ(children.count(), 2u);
    sup->record_stop(1);
}

// rewarm respawns only an idle child that is dead or was never ready; a live ready child and a
// running cycle are left alone.
TEST_F(SupervisorTest, RewarmTable) {
    struct Case {
        const char* name;
        ChildScript boot;
        bool kill_first;
        bool recording;
        bool respawned;
    };
    const std::vector<Case> cases = {
        {"live and ready: nothing", ChildScript{}, false, false, false},
        {"live but never ready: respawn", never_ready(), false, false, true},
        {"dead: respawn", ChildScript{}, true, false, true},
        {"during a cycle: nothing", ChildScript{}, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorders local;
        FakeFactory factory(manual);
        factory.push(c.boot);
        SupervisedCaptureProvider s(factory.factory(), std::make_shared<ScriptedClock>(manual));
        s.warm();
        std::optional<std::int64_t> epoch;
        if (c.recording) epoch = s.record_start([](const CaptureFrame&) {});
        // In the recording case the death comes after the latch, so rewarm sees a cycle in
        // progress and does not spawn.
        if (c.kill_first) factory.made().front()->die();
        s.rewarm();
        EXPECT_EQ(factory.count(), c.respawned ? 2u : 1u);
        if (epoch) s.record_stop(*epoch);
        s.shutdown();
    }
}

}  // namespace
}  // namespace murvex::daemon::capture::supervisor
