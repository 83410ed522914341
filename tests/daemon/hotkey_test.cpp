// test-tsan: yes
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "daemon/hotkey.hpp"
#include "data/config.hpp"
#include "support/temp_library.hpp"
#include "platform/desktop_headless.hpp"
#include "support/wait.hpp"
#include "log_capture.hpp"

using namespace murvex;
using namespace std::chrono_literals;
using daemon::hotkey::HkState;
using daemon::hotkey::HotkeyConfig;
using daemon::hotkey::HotkeyController;
namespace hid = platform::hid;

namespace {

// Keyboard usages on HID usage page 7, the page every event below pairs them with.
constexpr std::uint32_t RIGHT_SHIFT = 0xE5;
constexpr std::uint32_t LEFT_SHIFT = 0xE1;

// The recording side: scripted verdicts, every request written down.
struct FakeRecording {
    // Guards calls and both verdict queues, since the controller may call in from its listener
    // thread.
    std::mutex mu;
    std::vector<std::string> calls;
    // Verdicts are consumed one per begin, in order; once the queue is empty every begin is
    // granted.
    std::deque<bool> begin_verdicts;  // empty: true
    // Same rule for escalate: scripted answers first, then true.
    std::deque<bool> escalate_verdicts;
    // When set, end still records its call before throwing, so the recorded list shows the
    // attempt.
    bool throw_on_end = false;

    bool begin(const std::string& mode, bool silent) {
        std::lock_guard lock(mu);
        calls.push_back("begin " + mode + (silent ? " silent" : ""));
        if (begin_verdicts.empty()) return true;
        bool v = begin_verdicts.front();
        begin_verdicts.pop_front();
        return v;
    }
    void end(bool transcribe, bool silent) {
        std::lock_guard lock(mu);
        calls.push_back(std::string("end ") + (transcribe ? "transcribe" : "discard") + (silent ? " silent" : ""));
        if (throw_on_end) throw std::runtime_error("end failed");
    }
    bool escalate() {
        std::lock_guard lock(mu);
        calls.push_back("escalate");
        if (escalate_verdicts.empty()) return true;
        bool v = escalate_verdicts.front();
        escalate_verdicts.pop_front();
        return v;
    }
    // Returns everything recorded so far and leaves the list empty, so each check sees only the
    // calls since the previous take.
    std::vector<std::string> take() {
        std::lock_guard lock(mu);
        return std::exchange(calls, {});
    }
};

// Drives a real HotkeyController with a manual clock, an injected HID source and FakeRecording, so
// tests decide exactly when time passes and which requests succeed.
struct Harness {
    // Declared before start_, whose initializer reads clock->now(); members are initialized in
    // declaration order.
    std::shared_ptr<platform::runloop::ManualClock> clock = std::make_shared<platform::runloop::ManualClock>();
    FakeRecording rec;
    HotkeyConfig config{"right_shift", "both", 4};
    std::mutex config_mu;
    std::shared_ptr<hid::InjectedModifierSource> source = std::make_shared<hid::InjectedModifierSource>();
    std::unique_ptr<HotkeyController> ctrl;

    // The controller is built in the body, after every member initializer, so the lambdas
    // capturing this find rec, config and source ready. The config getter returns a copy under
    // config_mu, so a rebind reads key and mode as one pair.
    explicit Harness(std::string mode = "both", std::string key = "right_shift") {
        config.mode = std::move(mode);
        config.hotkey = std::move(key);
        ctrl = std::make_unique<HotkeyController>(
            [this](const std::string& m, bool s) { return rec.begin(m, s); },
            [this](bool t, bool s) { rec.end(t, s); }, [this] { return rec.escalate(); },
            [this] {
                std::lock_guard lock(config_mu);
                return config;
            },
            clock, [this] { return source; });
    }
    // Changes key and mode together under the lock the getter takes; the controller only picks
    // them up at its next rebind.
    void set_config(std::string key, std::string mode) {
        std::lock_guard lock(config_mu);
        config.hotkey = std::move(key);
        config.mode = std::move(mode);
    }
    // Moves the clock to `ms` after the harness's start.
    void at(int ms) {
        // Absolute, not cumulative: at(250) after at(100) puts the clock 250 ms past the start,
        // not 350.
        clock->set(start_ + std::chrono::milliseconds(ms));
    }
    platform::runloop::TimePoint start_ = clock->now();
};

// One scripted input: at ms, queue any verdicts, then deliver the event.
struct Step {
    int ms;
    char event;  // 'P' press, 'R' release, 'F' force_idle
    // Queued before the event, so it answers the begin that this very step triggers.
    std::optional<bool> begin_verdict = std::nullopt;
    std::optional<bool> escalate_verdict = std::nullopt;
};

// A named run: the mode, the inputs, the expected requests in order and the state the machine must
// end in.
struct Timeline {
    std::string name;
    std::string mode;
    std::vector<Step> steps;
    std::vector<std::string> calls;
    HkState final_state;
};

}  // namespace

// The cases pin the timing rules. A hold under 200 ms is a tap, discarded silently; 200 ms or more
// is transcribed. In both mode a press within 350 ms of a tap's release begins silently, and its
// release promotes via escalate only if it also comes within 350 ms of that first release; exactly
// 350 ms is already too late. E.g. release at 100, press at 400, release at 550: that 150 ms tap
// is discarded but becomes the new first tap, so press at 700 and release at 800 promote.
TEST(HotkeyMachine, TimelinesFollowTheTransitionTable) {
    const std::vector<Timeline> cases = {
        {"hold: long press transcribes", "hold", {{0, 'P'}, {250, 'R'}},
         {"begin hold", "end transcribe"}, HkState::Idle},
        {"hold: 199 ms is a tap, discarded silently", "hold", {{0, 'P'}, {199, 'R'}},
         {"begin hold", "end discard silent"}, HkState::Idle},
        {"hold: 200 ms is transcribed", "hold", {{0, 'P'}, {200, 'R'}},
         {"begin hold", "end transcribe"}, HkState::Idle},
        {"hold: taps never open a double tap", "hold", {{0, 'P'}, {100, 'R'}, {200, 'P'}, {300, 'R'}},
         {"begin hold", "end discard silent", "begin hold", "end discard silent"}, HkState::Idle},
        {"hold: a second press while held is ignored", "hold", {{0, 'P'}, {100, 'P'}},
         {"begin hold"}, HkState::Hold},
        {"toggle: releases do nothing; next press ends", "toggle", {{0, 'P'}, {50, 'R'}, {1000, 'P'}, {1100, 'R'}},
         {"begin toggle", "end transcribe"}, HkState::Toggle == HkState::Toggle ? HkState::Idle : HkState::Idle},
        {"toggle: refused begin stays idle", "toggle", {{0, 'P', false}, {50, 'R'}},
         {"begin toggle"}, HkState::Idle},
        {"both: double tap promotes; next press ends", "both",
         {{0, 'P'}, {120, 'R'}, {300, 'P'}, {400, 'R'}, {1000, 'P'}, {1100, 'R'}},
         {"begin hold", "end discard silent", "begin hold silent", "escalate", "end transcribe"}, HkState::Idle},
        {"both: double tap leaves the machine in toggle", "both", {{0, 'P'}, {120, 'R'}, {300, 'P'}, {400, 'R'}},
         {"begin hold", "end discard silent", "begin hold silent", "escalate"}, HkState::Toggle},
        {"both: second press exactly 350 ms after the release starts with its cue", "both",
         {{0, 'P'}, {100, 'R'}, {450, 'P'}},
         {"begin hold", "end discard silent", "begin hold"}, HkState::Hold},
        {"both: second release exactly 350 ms after does not promote", "both",
         {{0, 'P'}, {100, 'R'}, {300, 'P'}, {450, 'R'}},
         {"begin hold", "end discard silent", "begin hold silent", "end discard silent"}, HkState::Idle},
        {"both: a held second press is transcribed as a hold", "both",
         {{0, 'P'}, {120, 'R'}, {300, 'P'}, {550, 'R'}},
         {"begin hold", "end discard silent", "begin hold silent", "end transcribe"}, HkState::Idle},
        {"both: a late second tap becomes the new first tap", "both",
         {{0, 'P'}, {100, 'R'}, {400, 'P'}, {550, 'R'}, {700, 'P'}, {800, 'R'}},
         {"begin hold", "end discard silent", "begin hold silent", "end discard silent", "begin hold silent",
          "escalate"},
         HkState::Toggle},
        {"both: three quick taps: promote, then end; third release ignored", "both",
         {{0, 'P'}, {100, 'R'}, {200, 'P'}, {300, 'R'}, {400, 'P'}, {450, 'R'}},
         {"begin hold", "end discard silent", "begin hold silent", "escalate", "end transcribe"}, HkState::Idle},
        {"both: a refused tap is not remembered", "both",
         {{0, 'P', false}, {100, 'R'}, {200, 'P'}, {300, 'R'}},
         {"begin hold", "begin hold", "end discard silent"}, HkState::Idle},
        {"both: a refused promotion discards silently", "both",
         {{0, 'P'}, {100, 'R'}, {200, 'P'}, {300, 'R', std::nullopt, false}},
         {"begin hold", "end discard silent", "begin hold silent", "escalate", "end discard silent"}, HkState::Idle},
        {"both: the first tap after force_idle is a first tap", "both",
         {{0, 'P'}, {100, 'R'}, {150, 'F'}, {200, 'P'}},
         {"begin hold", "end discard silent", "begin hold"}, HkState::Hold},
        {"both: force_idle while held; the release is ignored", "both",
         {{0, 'P'}, {100, 'F'}, {500, 'R'}},
         {"begin hold"}, HkState::Idle},
        {"both: the first tap after a promotion is a first tap", "both",
         {{0, 'P'}, {100, 'R'}, {200, 'P'}, {300, 'R'}, {400, 'P'}, {500, 'R'}, {600, 'P'}},
         {"begin hold", "end discard silent", "begin hold silent", "escalate", "end transcribe", "begin hold"},
         HkState::Hold},
    };
    // Each case gets a fresh harness, so no tap memory, clock or queued verdict leaks into the
    // next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.mode);
        for (const auto& s : c.steps) {
            // Time moves first, so the event below happens at s.ms.
            h.at(s.ms);
            if (s.begin_verdict) h.rec.begin_verdicts.push_back(*s.begin_verdict);
            if (s.escalate_verdict) h.rec.escalate_verdicts.push_back(*s.escalate_verdict);
            // Key edges arrive through the HID filter, as the listener delivers them.
            if (s.event == 'P') h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 1});
            if (s.event == 'R') h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 0});
            if (s.event == 'F') h.ctrl->force_idle();
        }
        // take empties the recorder, so this compares exactly the requests of this case.
        EXPECT_EQ(h.rec.take(), c.calls);
        EXPECT_EQ(h.ctrl->state(), c.final_state);
    }
}

// Only edges of the configured key reach the machine: other keys, events without an element and a
// release while the key is up produce no request.
TEST(HotkeyMachine, HidFilterPicksTheConfiguredKeyEdgesOnly) {
    Harness h("hold");
    h.ctrl->hid_callback({true, 7, LEFT_SHIFT, 1});   // the other shift
    h.ctrl->hid_callback({true, 7, 0xE4, 1});         // right ctrl
    h.ctrl->hid_callback({true, 0xFF, 3, 1});         // fn
    h.ctrl->hid_callback({false, 7, RIGHT_SHIFT, 1});  // no element
    h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 0});  // release while up
    EXPECT_TRUE(h.rec.take().empty());
    EXPECT_FALSE(h.ctrl->hotkey_down());

    h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 1});
    // Value 2 is neither press nor release: hotkey_down stays true and no second begin is asked
    // for.
    h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 2});  // auto-repeat while down
    EXPECT_TRUE(h.ctrl->hotkey_down());
    // 300 ms of holding is past the 200 ms tap limit, so the release transcribes.
    h.at(300);
    h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 0});
    EXPECT_EQ(h.rec.take(), (std::vector<std::string>{"begin hold", "end transcribe"}));

    // With key "fn" the filter follows page 0xFF usage 3 instead and ignores right shift.
    Harness fn("hold", "fn");
    fn.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 1});
    EXPECT_TRUE(fn.rec.take().empty());
    fn.ctrl->hid_callback({true, 0xFF, 3, 1});
    EXPECT_EQ(fn.rec.take(), std::vector<std::string>{"begin hold"});
}

// A rebind while idle only reloads and logs; with a recording held it first ends it as a silent
// discard, clears the key-down state and then takes the new key and mode.
TEST(HotkeyMachine, RebindDropsTheRecordingInFlightAndReloads) {
    testkit::LogCapture logs;
    Harness h("both");
    h.ctrl->rebind();  // idle: no request
    EXPECT_TRUE(h.rec.take().empty());
    // The log line names the key and mode that were just loaded.
    EXPECT_EQ(logs.messages("murvex.hotkey"), std::vector<std::string>{"hotkey rebound: right_shift mode=both"});

    h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 1});
    h.set_config("left_shift", "toggle");
    h.ctrl->rebind();
    EXPECT_EQ(h.rec.take(), (std::vector<std::string>{"begin hold", "end discard silent"}));
    EXPECT_EQ(h.ctrl->state(), HkState::Idle);
    EXPECT_FALSE(h.ctrl->hotkey_down());
    EXPECT_EQ(h.ctrl->mode(), "toggle");

    h.at(500);
    // The machine now follows left_shift only, so this release of the old key changes nothing.
    h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 0});  // the old key's release: ignored
    h.ctrl->hid_callback({true, 7, LEFT_SHIFT, 1});
    EXPECT_EQ(h.rec.take(), std::vector<std::string>{"begin toggle"});

    // An end request that throws reaches the caller, and nothing is reloaded.
    h.rec.throw_on_end = true;
    h.set_config("right_opt", "hold");
    // Toggle is live here, so rebind issues an end request, and that request throws.
    EXPECT_THROW(h.ctrl->rebind(), std::runtime_error);
    EXPECT_EQ(h.ctrl->hotkey(), "left_shift");
    EXPECT_EQ(h.ctrl->state(), HkState::Toggle);
}

// Inside the HID callback, unlike rebind, a failing end request is caught and logged once, and the
// state change already made stands.
TEST(HotkeyMachine, RequestErrorsInTheCallbackAreLoggedAndDropped) {
    testkit::LogCapture logs;
    Harness h("hold");
    h.rec.throw_on_end = true;
    h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 1});
    h.at(300);
    h.ctrl->hid_callback({true, 7, RIGHT_SHIFT, 0});
    EXPECT_EQ(h.ctrl->state(), HkState::Idle);  // committed before the end request
    EXPECT_EQ(logs.count("hotkey HID callback error: end failed"), 1u);
}

// Covers the threaded path: start runs the listener on its own thread against the injected source,
// and the test waits for it instead of assuming it is up.
TEST(HotkeyListener, DeliversValuesOnItsThreadAndStops) {
    testkit::LogCapture logs;
    auto desk = std::make_shared<platform::desktop::HeadlessDesktop>();
    platform::desktop::set_current(desk);
    Harness h("hold");
    h.ctrl->start();
    ASSERT_TRUE(testkit::wait_until([&] { return h.source->running(); }));
    EXPECT_EQ(h.source->matching(), daemon::hotkey::build_input_value_matching());
    // Nine usages are registered, from page 7 usage 0xE0 first to the fn entry, page 0xFF usage 3,
    // last.
    ASSERT_EQ(h.source->matching().size(), 9u);
    EXPECT_EQ(h.source->matching().front(), (hid::Usage{7, 0xE0}));
    EXPECT_EQ(h.source->matching().back(), (hid::Usage{0xFF, 3}));

    // Both presses go through the listener, but only the right shift press turns into a request.
    h.source->press(7, LEFT_SHIFT);  // not ours, but the live state follows it
    h.source->press(7, RIGHT_SHIFT);
    // drain waits for the source to hand over its queued values and flush for the controller to
    // finish handling them; checking only after both keeps the assertions below from racing the
    // listener thread.
    ASSERT_TRUE(h.source->drain());
    ASSERT_TRUE(h.ctrl->flush());
    EXPECT_EQ(h.rec.take(), std::vector<std::string>{"begin hold"});
    // Both shift presses show in the desktop's live modifier flags; 0x4 is the right_shift mask
    // the settings test expects.
    EXPECT_EQ(desk->modifier_flags() & 0x6, 0x6u);

    h.ctrl->stop();
    // The listener exits on its own thread after stop, so the test waits for that before checking
    // that the source was closed.
    ASSERT_TRUE(testkit::wait_until([&] { return !h.ctrl->listener_alive(); }));
    EXPECT_TRUE(h.source->closed());
    EXPECT_TRUE(logs.contains("hotkey listener started: right_shift mode=hold"));
    EXPECT_TRUE(logs.contains("hotkey listener stopped"));
    // Without the listener the machine still runs, on the caller's thread.
    h.at(500);
    // The clock is 500 ms past the press at the start, over the 200 ms limit, so this direct
    // release transcribes.
    h.ctrl->on_release();
    EXPECT_EQ(h.rec.take(), std::vector<std::string>{"end transcribe"});
    // Clears the global desktop so later tests do not see this one.
    platform::desktop::set_current(nullptr);
}

TEST(HotkeyListener, StopBeforeTheListenerIsUpStillStopsIt) {
    // stop right after start races the listener's start-up; 20 rounds give the race room to show,
    // and each round must end with the listener gone and the source not running.
    for (int i = 0; i < 20; ++i) {
        Harness h("hold");
        h.ctrl->start();
        h.ctrl->stop();  // races the thread's start
        ASSERT_TRUE(testkit::wait_until([&] { return !h.ctrl->listener_alive(); }, 5s));
        EXPECT_FALSE(h.source->running());
    }
}

// An unsupported key is refused before the source factory runs, so made stays false and the
// message appears once across start and stop; a factory returning null is reported once and leaves
// no listener.
TEST(HotkeyListener, StartFailuresAreLoggedOnce) {
    testkit::LogCapture logs;
    {
        Harness h("hold", "caps_lock");
        bool made = false;
        HotkeyController ctrl([](const std::string&, bool) { return true; }, [](bool, bool) {}, [] { return true; },
                              [] { return HotkeyConfig{"caps_lock", "hold", 0}; }, nullptr,
                              [&] { made = true; return std::make_shared<hid::InjectedModifierSource>(); });
        ctrl.start();
        ctrl.stop();
        EXPECT_FALSE(made);
        EXPECT_EQ(logs.count("hotkey 'caps_lock' unsupported on HID path. Listener will not start. Pick a supported "
                             "modifier in Settings."),
                  1u);
    }
    {
        HotkeyController ctrl([](const std::string&, bool) { return true; }, [](bool, bool) {}, [] { return true; },
                              [] { return HotkeyConfig{}; }, nullptr, [] { return nullptr; });
        ctrl.start();
        EXPECT_EQ(logs.count("IOHIDManagerCreate returned NULL"), 1u);
        EXPECT_FALSE(ctrl.listener_alive());
    }
}

// The source is built with the result its open returns; the log line prints that code as eight hex
// digits, -1 becoming 0xffffffff, and names the permission to check: Accessibility for the first
// two cases, Input Monitoring for OPEN_NOT_PERMITTED on major version 15.
TEST(HotkeyListener, OpenFailureNamesTheGrant) {
    struct Case {
        std::int32_t rc;
        std::optional<int> os;
        std::string line;
    };
    const std::vector<Case> cases = {
        {-1, 26, "IOHIDManagerOpen failed: 0xffffffff - check Accessibility permission in System Settings."},
        {1, 26, "IOHIDManagerOpen failed: 0x00000001 - check Accessibility permission in System Settings."},
        {hid::OPEN_NOT_PERMITTED, 15,
         "IOHIDManagerOpen failed: 0xe00002e2 - check Input Monitoring permission in System Settings."},
    };
    for (const auto& c : cases) {
        auto desk = std::make_shared<platform::desktop::HeadlessDesktop>();
        desk->set_os_major_version(c.os);
        platform::desktop::set_current(desk);
        testkit::LogCapture logs;
        // Each case gets a fresh desktop, log capture and source, so only its own line is counted.
        auto source = std::make_shared<hid::InjectedModifierSource>(c.rc);
        HotkeyController ctrl([](const std::string&, bool) { return true; }, [](bool, bool) {}, [] { return true; },
                              [] { return HotkeyConfig{}; }, nullptr, [&] { return source; });
        ctrl.start();
        // A failed open ends the listener thread, so the test waits for that before reading the
        // log.
        ASSERT_TRUE(testkit::wait_until([&] { return !ctrl.listener_alive(); }));
        EXPECT_EQ(logs.count(c.line), 1u) << c.line;
        EXPECT_FALSE(source->running());
    }
    platform::desktop::set_current(nullptr);
}

// The recording side of the race test: a recording is live or not, and the
// machine must agree with it once everything has settled.
struct LiveRecording {
    // True while a recording runs; the machine's state must match it once every thread has
    // stopped.
    std::atomic<bool> live{false};
    std::atomic<bool> busy{false};  // a worker still finishing refuses new presses
    // Requests take a moment, as real ones do; that is where interleavings happen.
    bool begin() {
        std::this_thread::yield();
        bool expected = false;
        if (busy.load() || !live.compare_exchange_strong(expected, true)) return false;
        busy = true;
        std::this_thread::yield();
        return true;
    }
    // Clears busy only when this call really ended a live recording, so an end racing the worker's
    // own stop leaves busy for the worker to clear.
    void end() {
        std::this_thread::yield();
        if (live.exchange(false)) busy = false;
    }
    // Promotion succeeds only while the recording is still live.
    bool escalate() { return live.load(); }
};

// Real threads on a real clock: random key edges, self-ending recordings, stuck-hold releases and
// rebinds all hit the controller at once, and afterwards the machine must be non-idle exactly when
// a recording is live.
TEST(HotkeyRace, NoInterleavingLeavesARecordingBehindAnIdleMachine) {
    for (int round = 0; round < 12; ++round) {
        LiveRecording rec;
        HotkeyConfig config{"right_shift", "both", 4};
        auto source = std::make_shared<hid::InjectedModifierSource>();
        auto clock = std::make_shared<platform::runloop::SteadyClock>();
        HotkeyController ctrl([&](const std::string&, bool) { return rec.begin(); }, [&](bool, bool) { rec.end(); },
                              [&] { return rec.escalate(); }, [&] { return config; }, clock,
                              [&] { return source; });
        ctrl.start();
        ASSERT_TRUE(testkit::wait_until([&] { return source->running(); }));

        std::atomic<bool> go{true};
        std::thread keys([&] {
            // Seeded with the round number, so each round sends the same value sequence; each
            // value is 0 or 1, a release or a press.
            std::mt19937 rng(static_cast<unsigned>(round));
            for (int i = 0; i < 1500; ++i) {
                source->send({true, 7, RIGHT_SHIFT, static_cast<std::int64_t>(rng() % 2)});
                if (rng() % 8 == 0) std::this_thread::yield();
            }
        });
        // Recordings that end by themselves (the duration cap), a few times early
        // on; later mismatches would stay visible, since nothing heals them.
        std::thread worker([&] {
            // Takes the recording down first, then force_idle, and clears busy last, so begin
            // keeps refusing presses until the machine has been forced idle; it stops after 20
            // endings or once go clears.
            for (int ended = 0; ended < 20 && go;) {
                if (rec.live.exchange(false)) {
                    ctrl.force_idle();
                    rec.busy = false;
                    ++ended;
                }
                std::this_thread::yield();
            }
        });
        std::thread watchdog([&] {  // stuck-hold releases from the tick
            while (go) {
                // Passes the current press_time back, so the release targets the hold now in
                // progress.
                if (ctrl.state() == HkState::Hold) ctrl.release_stuck_hold(ctrl.press_time());
                std::this_thread::yield();
            }
        });
        std::atomic<bool> keys_done{false};
        std::thread settings([&] {  // settings changes on the main thread
            // Rebinds until the key stream has finished, so settings changes overlap every key
            // edge.
            while (!keys_done) {
                ctrl.rebind();
                std::this_thread::yield();
            }
        });
        // Shutdown order matters: keys stop, drain waits until every sent value is delivered, only
        // then does rebinding stop, and the worker and watchdog stop last; flush then lets the
        // controller finish before the state is compared.
        keys.join();
        ASSERT_TRUE(source->drain());
        keys_done = true;
        settings.join();
        go = false;
        worker.join();
        watchdog.join();
        ASSERT_TRUE(ctrl.flush());
        // The round number in the message identifies which seed broke the match.
        EXPECT_EQ(ctrl.state() != HkState::Idle, rec.live.load()) << "round " << round;
    }
}

// A controller built with only the three request callbacks takes its key and mode from the
// settings file, here left_opt in toggle with mask 0x20.
TEST(HotkeySettings, ControllerReadsTheSettingsFileAtEveryRebind) {
    testkit::TempLibrary library;
    // The config directory must exist before update_config writes the settings file into it.
    std::filesystem::create_directories(data::config::CONFIG_DIR());
    data::config::update_config({{"hotkey", "left_opt"}, {"hotkey_mode", "toggle"}});
    HotkeyController ctrl([](const std::string&, bool) { return true; }, [](bool, bool) {}, [] { return true; });
    EXPECT_EQ(ctrl.hotkey(), "left_opt");
    EXPECT_EQ(ctrl.mode(), "toggle");
    EXPECT_EQ(ctrl.hotkey_mask(), 0x20u);

    // An unsupported key and a non-string mode fall back to right_shift and both, with mask 0x4,
    // once rebind reloads.
    data::config::update_config({{"hotkey", "caps_lock"}, {"hotkey_mode", 7}});  // normalised to the defaults
    ctrl.rebind();
    EXPECT_EQ(ctrl.hotkey(), "right_shift");
    EXPECT_EQ(ctrl.mode(), "both");
    EXPECT_EQ(ctrl.hotkey_mask(), 0x4u);
}
