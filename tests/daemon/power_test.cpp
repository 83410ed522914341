// test-tsan: yes
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/power.hpp"
#include "log_capture.hpp"

using namespace murvex;
using namespace murvex::daemon::power;

namespace {

// Records each wake step by name and queues posted work instead of running it, so the test decides
// when the main thread's work runs.
struct Host : PowerHost {
    std::vector<std::string> ran;
    bool signed_in = true;
    bool icon_fails = false;
    std::vector<std::function<void()>> posted;
    void verify_icon() override {
        ran.push_back("verify icon");
        // A throwing status-item check lets the test see whether the later steps still run.
        if (icon_fails) throw std::runtime_error("status item gone");
    }
    void recovery_evaluate() override { ran.push_back("recovery evaluate"); }
    void capture_rewarm() override { ran.push_back("capture rewarm"); }
    bool is_signed_in() override { return signed_in; }
    void fetch_allowlisted_async() override { ran.push_back("allowlist resync"); }
    void post_main(std::function<void()> fn) override { posted.push_back(std::move(fn)); }
    void drain() {
        // The queue is moved out first, so work posted while draining waits for the next drain;
        // clear leaves the moved-from vector in a known empty state.
        auto p = std::move(posted);
        posted.clear();
        for (auto& f : p) f();
    }
};

// Stands in for logind: the test fires the edges, from a thread of their own
// like the bus thread's.
struct Source : PowerSource {
    // Points at the test's function; start stores the edge callback there so the test can fire
    // edges itself.
    std::function<void(bool)>* out;
    explicit Source(std::function<void(bool)>* o) : out(o) {}
    void start(std::function<void(bool)> on_edge) override { *out = std::move(on_edge); }
};

}  // namespace

TEST(Power, WakeRunsEveryStepInOrderDespiteAFailure) {
    struct Case {
        const char* name;
        bool signed_in, icon_fails;
        std::vector<std::string> ran;
        bool failure_logged;
    };
    // Signing out skips only the allowlist resync. A failing icon check is logged, and the other
    // three steps still run in order.
    const Case cases[] = {
        {"ordinary", true, false, {"verify icon", "recovery evaluate", "capture rewarm", "allowlist resync"}, false},
        {"signed out", false, false, {"verify icon", "recovery evaluate", "capture rewarm"}, false},
        {"status item check fails",
         true,
         true,
         {"verify icon", "recovery evaluate", "capture rewarm", "allowlist resync"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.signed_in = c.signed_in;
        host.icon_fails = c.icon_fails;
        testkit::LogCapture logs;
        did_wake(host);
        EXPECT_EQ(host.ran, c.ran);
        EXPECT_TRUE(logs.contains("did wake"));
        EXPECT_EQ(logs.contains("wake step failed: verify icon"), c.failure_logged);
    }
}

TEST(Power, EdgesReachTheMainThreadAndInstallOnce) {
    // Installation happens once per process, so the installed state is reset before and after the
    // test.
    reset_for_testing();
    std::function<void(bool)> edge;
    auto host = std::make_shared<Host>();
    testkit::LogCapture logs;
    install_sleep_wake_observers(host, std::make_unique<Source>(&edge));
    ASSERT_TRUE(edge);

    std::function<void(bool)> second_edge;
    auto other = std::make_shared<Host>();
    // A second install neither starts its source nor logs again, and the first host stays the one
    // served.
    install_sleep_wake_observers(other, std::make_unique<Source>(&second_edge));
    EXPECT_FALSE(second_edge);  // the second install changes nothing
    EXPECT_EQ(logs.count("NSWorkspace sleep/wake observers installed"), 1u);

    // An edge fired on another thread only posts work; nothing is logged until the host drains it.
    std::thread([&] { edge(true); }).join();
    EXPECT_FALSE(logs.contains("will sleep"));  // not before the main thread runs it
    host->drain();
    EXPECT_TRUE(logs.contains("will sleep"));
    // Going to sleep runs no host step. The wake edge runs all four, and the second host runs
    // none.
    EXPECT_TRUE(host->ran.empty());
    std::thread([&] { edge(false); }).join();
    host->drain();
    EXPECT_EQ(host->ran.size(), 4u);
    EXPECT_TRUE(other->ran.empty());
    reset_for_testing();
}
