// The signed-out press route on a scripted clock: the reveal delay, the
// debounce, and the two surfaces that suppress it.
#include <gtest/gtest.h>

#include "daemon/log_capture.hpp"
#include "daemon/signin_route.hpp"
#include "platform/runloop.hpp"

namespace murvex::daemon::signin_route {
namespace {

namespace rl = platform::runloop;

class SigninRouteTest : public ::testing::Test {
protected:
    void SetUp() override {
        rl::main_loop().reset_for_testing(clock);
        reset_for_testing();
    }
    void TearDown() override { rl::main_loop().reset_for_testing(nullptr); }
    Surfaces surfaces() {
        return Surfaces{[this] { return wizard; }, [this] { return window; }, [this] { ++opened; }};
    }
    void step(double seconds) { rl::main_loop().advance(rl::seconds(seconds)); }

    std::shared_ptr<rl::ManualClock> clock = std::make_shared<rl::ManualClock>();
    bool wizard = false, window = false;
    int opened = 0;
    testkit::LogCapture logs;
};

TEST_F(SigninRouteTest, OpensSettingsAfterTheRevealAndDebouncesPresses) {
    step(10.0);  // a process some seconds old
    offer(surfaces());
    EXPECT_EQ(opened, 0);  // never on the pressing thread
    step(_CARD_REVEAL_SEC + 0.001);
    EXPECT_EQ(opened, 1);

    // Presses every 2 s from the first one: the 1st, 4th and 7th are taken.
    step(6.0);
    std::vector<int> taken;
    for (int press = 1; press <= 7; ++press) {
        const int before = opened;
        offer(surfaces());
        step(2.0);
        if (opened > before) taken.push_back(press);
    }
    EXPECT_EQ(taken, (std::vector<int>{1, 4, 7}));
    EXPECT_EQ(logs.count("sign-in route debounced"), 4u);
}

TEST_F(SigninRouteTest, TheWizardAndAnOpenWindowSuppressTheRouteAtTheDelayedStep) {
    wizard = true;
    window = true;
    offer(surfaces());
    step(_CARD_REVEAL_SEC);
    EXPECT_EQ(logs.count("sign-in route suppressed: the setup wizard is on screen"), 1u);

    wizard = false;
    step(6.0);
    offer(surfaces());
    step(_CARD_REVEAL_SEC);
    EXPECT_EQ(logs.count("sign-in route suppressed: the window is already open"), 1u);
    offer(surfaces());  // the suppressed offer still started a new interval
    EXPECT_EQ(logs.count("sign-in route debounced"), 1u);

    // A window closed between the press and the delayed step does not stop it.
    step(6.0);
    offer(surfaces());
    window = false;
    step(_CARD_REVEAL_SEC);
    EXPECT_EQ(opened, 1);
}

}  // namespace
}  // namespace murvex::daemon::signin_route
