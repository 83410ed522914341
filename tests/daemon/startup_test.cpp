// test-tsan: yes
// The start-up order through fakes: the onboarded and not-onboarded branches,
// a failing sleep-and-wake install, and the provenance complaint.
#include <gtest/gtest.h>

#include "daemon/fake_services.hpp"
#include "daemon/instance_lock.hpp"
#include "daemon/murvex.hpp"
#include "support/temp_library.hpp"
#include "support/wait.hpp"

namespace murvex::daemon {
namespace {

namespace rl = platform::runloop;
using testkit::FakeServices;

// Records a "provenance" call when the bundle root is asked for. It returns whatever bundle_root
// and record the test has set, so each case controls what start-up sees.
class StartupServices : public FakeServices {
public:
    StartupServices() : FakeServices(true) {}
    std::optional<std::filesystem::path> provenance_bundle_root(const std::filesystem::path&) override {
        note("provenance");
        return bundle_root;
    }
    std::optional<services::Json> provenance_read(const std::filesystem::path&) override { return record; }
    std::optional<std::filesystem::path> bundle_root;
    std::optional<services::Json> record;
};

class StartupTest : public ::testing::Test {
protected:
    // A manual clock keeps scheduled steps from running until the test runs the loop. Logging is
    // reset before capture so only this test's records are seen, and the production-instance query
    // is forced to answer false.
    void SetUp() override {
        rl::main_loop().reset_for_testing(std::make_shared<rl::ManualClock>());
        platform::log::reset_for_testing();
        logs = testkit::LogCapture::install();
        instance_lock::set_prod_query_for_testing([] { return std::optional<bool>(false); });
    }
    void TearDown() override {
        rl::main_loop().reset_for_testing(nullptr);
        instance_lock::set_prod_query_for_testing(nullptr);
        platform::log::reset_for_testing();
    }
    // Each start leaks its application object on purpose; so do the fakes it holds.
    StartupServices& fresh_services() { return *new StartupServices(); }
    // start_application gets a one-element argv, and the encoder warm-up flag is taken as the sign
    // that start-up has finished. The result of wait_until is ignored, so on a timeout the calls
    // recorded so far are still returned.
    std::vector<std::string> start(StartupServices& s) {
        char arg0[] = "murvex";
        char* argv[] = {arg0, nullptr};
        start_application(1, argv, s);
        testkit::wait_until([&] { return s.encoder_warmed.load(); });
        return s.calls_snapshot();
    }
    // Keeps the calls found in keep, in their original order and with repeats, so steps that occur
    // twice stay visible.
    static std::vector<std::string> only(const std::vector<std::string>& calls, const std::vector<std::string>& keep) {
        std::vector<std::string> out;
        for (auto& c : calls)
            if (std::find(keep.begin(), keep.end(), c) != keep.end()) out.push_back(c);
        return out;
    }

    testkit::TempLibrary library;
    std::shared_ptr<testkit::LogCapture> logs;
};

// The only calls the order checks look at; every other fake call is dropped by only().
const std::vector<std::string> STEPS = {
    "bootstrap_user_data", "install_log_scrub_filter", "provenance", "telemetry_init", "prime_plist_status_cache",
    "observe", "crash_reports_ingest", "onboarding_completed", "accessibility_prompt", "url_install",
    "make_hotkey_controller", "install_sleep_wake_observers", "recovery_evaluate", "show_onboarding"};

TEST_F(StartupTest, OnboardedStartPromptsThenBuildsThenEvaluatesRecovery) {
    auto& s = fresh_services();
    s.onboarded = true;
    const auto calls = only(start(s), STEPS);
    // observe and onboarding_completed each appear twice, once before url_install and again around
    // building the hotkey controller. recovery_evaluate comes last, after the sleep-and-wake
    // observers.
    EXPECT_EQ(calls, (std::vector<std::string>{"bootstrap_user_data", "install_log_scrub_filter", "provenance",
                                               "telemetry_init", "prime_plist_status_cache", "observe",
                                               "crash_reports_ingest", "onboarding_completed", "accessibility_prompt",
                                               "url_install", "observe", "make_hotkey_controller",
                                               "onboarding_completed", "install_sleep_wake_observers",
                                               "recovery_evaluate"}));
    auto boot = logs->find("boot: pid=");
    ASSERT_TRUE(boot);
    EXPECT_EQ(boot->message, "boot: pid=" + std::to_string(::getpid()));
    EXPECT_EQ(logs->count("Accessibility: trusted."), 1);
    EXPECT_EQ(logs->count("permission gates: accessibility=True input_monitoring="), 1);
}

TEST_F(StartupTest, NotOnboardedStartSchedulesTheWizardAfterTheObservers) {
    auto& s = fresh_services();
    s.onboarded = false;
    s.power_fails = true;  // a failed install does not stop the start
    auto calls = only(start(s), STEPS);
    // Without onboarding there is no accessibility_prompt or recovery_evaluate. show_onboarding is
    // still missing here because it is only scheduled on the loop.
    EXPECT_EQ(calls, (std::vector<std::string>{"bootstrap_user_data", "install_log_scrub_filter", "provenance",
                                               "telemetry_init", "prime_plist_status_cache", "observe",
                                               "crash_reports_ingest", "onboarding_completed", "url_install",
                                               "observe", "make_hotkey_controller", "onboarding_completed",
                                               "install_sleep_wake_observers"}));
    auto failure = logs->find("power observer install failed");
    ASSERT_TRUE(failure);
    // The power failure is logged at ERROR level, yet start-up still reaches
    // install_sleep_wake_observers and the scheduled steps.
    EXPECT_EQ(failure->level, platform::log::Level::ERROR);
    // Running the loop until idle executes the scheduled wizard, which must then be the last
    // tracked call.
    rl::main_loop().run_until_idle();
    calls = only(s.calls_snapshot(), STEPS);
    EXPECT_EQ(calls.back(), "show_onboarding");
}

TEST_F(StartupTest, ProvenanceLineAndDevelopmentComplaint) {
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> bundle_root;
        std::optional<services::Json> record;
        const char* line;
        bool complaint;
    };
    // A complaint is expected only for a bundle without a record, or a record whose worktree path
    // does not exist. Missing fields print as None and booleans as True or False, for example
    // dirty=False.
    const std::vector<Case> cases = {
        {"outside a bundle", std::nullopt, std::nullopt, "provenance: unknown (no record in this bundle)", false},
        {"bundle without a record", std::filesystem::path("/x/Murvex Dev.app"), std::nullopt,
         "provenance: unknown (no record in this bundle)", true},
        {"record without a worktree", std::filesystem::path("/x/Murvex Dev.app"),
         services::Json{{"flavor", "dev"}, {"packager", "ci"}, {"head", "abc"}, {"dirty", true}},
         "provenance: flavor=dev packager=ci version=None head=abc dirty=True worktree=None", false},
        {"record naming a vanished worktree", std::filesystem::path("/x/Murvex Dev.app"),
         services::Json{{"packager", "dev.sh"}, {"dirty", false}, {"source_worktree", "/nonexistent/tree"}},
         "provenance: flavor=None packager=dev.sh version=None head=None dirty=False worktree=/nonexistent/tree", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs->clear();
        auto& s = fresh_services();
        s.bundle_root = c.bundle_root;
        s.record = c.record;
        start(s);
        EXPECT_EQ(logs->count(c.line), 1);
        int complaints = 0;
        // The complaint is counted in two places: an ERROR record ending in "(./dev.sh)" and a
        // notify_user call. Each must occur exactly once when expected and never otherwise.
        for (auto& r : logs->records())
            if (r.level == platform::log::Level::ERROR && r.message.ends_with("(./dev.sh)")) ++complaints;
        EXPECT_EQ(complaints, c.complaint ? 1 : 0);
        const auto calls = s.calls_snapshot();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](auto& call) { return call.starts_with("notify_user:Murvex Dev bundle runs foreign code"); }),
                  c.complaint ? 1 : 0);
        // A fresh clock per case discards timers left by the previous start, so they cannot fire
        // into the next case.
        rl::main_loop().reset_for_testing(std::make_shared<rl::ManualClock>());
    }
}

}  // namespace
}  // namespace murvex::daemon
