// The speech gate's trajectories from known level sequences.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/noise_floor.hpp"

using namespace murvex::audio::noise_floor;

// The default floor is 95, and clamping bounds it to [10, 2000]. Minus infinity clamps to 10, but
// NaN passes through clamp_floor unchanged.
TEST(NoiseFloor, ConstructionAndClamp) {
    EXPECT_EQ(NoiseFloor().floor(), 95.0);
    EXPECT_FALSE(NoiseFloor().is_open());
    EXPECT_EQ(NoiseFloor(5.0).floor(), 10.0);
    EXPECT_EQ(NoiseFloor(5000.0).floor(), 2000.0);
    EXPECT_EQ(clamp_floor(10.0), 10.0);
    EXPECT_EQ(clamp_floor(2000.0), 2000.0);
    EXPECT_EQ(clamp_floor(-INFINITY), 10.0);
    EXPECT_TRUE(std::isnan(clamp_floor(NAN)));
}

// Standard deviation over the mean, using the population deviation. For {95, 130}: mean 112.5,
// deviation 17.5, giving 0.15556. For {95, 140}: mean 117.5, deviation 22.5, giving 0.19149.
TEST(NoiseFloor, Variation) {
    const std::vector<double> zeros = {0, 0, 0}, low = {95, 130}, high = {95, 140};
    EXPECT_EQ(detail::cov(zeros), 0.0);
    EXPECT_NEAR(detail::cov(low), 0.155555, 1e-6);
    EXPECT_NEAR(detail::cov(high), 0.191489, 1e-6);
}

TEST(NoiseFloor, FirstBlockOnAFreshGate) {
    struct Case {
        double level;
        bool opens;
    };
    // 200 clears the open line; 140 opens through the fluctuation rule
    // (pair variation 0.19 > 0.16, above the close line); 130 does neither.
    const Case cases[] = {{200.0, true}, {140.0, true}, {130.0, false}};
    for (const auto& c : cases) {
        NoiseFloor gate;
        EXPECT_EQ(gate.observe(c.level), c.opens) << c.level;
        EXPECT_EQ(gate.floor(), 95.0) << c.level;  // one level cannot move the floor up
    }
}

TEST(NoiseFloor, DeadSilenceTracksDownToTheMinimum) {
    NoiseFloor gate;
    // While the gate stays closed on silence, each block moves the floor 30% of the way toward the
    // level: 95 × 0.7 = 66.5, then 46.55, and so on. The step after 11.18 would give 7.82, which
    // clamps to 10.
    const double expected[] = {66.5, 46.55, 32.585, 22.8095, 15.96665, 11.176655, 10.0, 10.0};
    for (double want : expected) {
        EXPECT_FALSE(gate.observe(0.0));
        EXPECT_NEAR(gate.floor(), want, 1e-9);
    }
}

TEST(NoiseFloor, SteadyLoudAmbientIsLearnedAndThenGated) {
    NoiseFloor gate;
    std::vector<double> floors;
    std::vector<bool> open;
    for (int block = 1; block <= 14; ++block) {
        open.push_back(gate.observe(200.0));
        floors.push_back(gate.floor());
    }
    EXPECT_EQ(floors[0], 95.0);
    EXPECT_EQ(floors[1], 95.0);
    EXPECT_NEAR(floors[2], 103.4, 1e-9);
    EXPECT_NEAR(floors[3], 111.128, 1e-9);
    EXPECT_NEAR(floors[4], 118.23776, 1e-9);
    for (std::size_t i = 1; i < floors.size(); ++i) EXPECT_LT(floors[i - 1], 200.0);
    for (int block = 1; block <= 12; ++block) EXPECT_TRUE(open[block - 1]) << block;
    EXPECT_NEAR(floors[11], 154.389, 1e-3);
    EXPECT_FALSE(open[12]);  // block 13: 200 < 1.3 x 154.39
}

// Alternating 300 and 100 keeps the gate open and the floor frozen at 95.
TEST(NoiseFloor, SpeechThenQuietHoldsThroughTheWindow) {
    NoiseFloor gate;
    for (double level : {300.0, 100.0, 300.0, 100.0}) {
        EXPECT_TRUE(gate.observe(level));
        EXPECT_EQ(gate.floor(), 95.0);
    }
    for (int quiet = 1; quiet <= 7; ++quiet) {
        EXPECT_TRUE(gate.observe(60.0)) << quiet;  // a loud level is still in the window
        EXPECT_EQ(gate.floor(), 95.0) << quiet;
    }
    // After seven quiet blocks the window still holds a 100, so the variation keeps the gate open.
    // The eighth leaves only 60s. The closed gate then moves the floor 30% down toward 60: 95 −
    // 10.5 = 84.5, then 84.5 − 7.35 = 77.15.
    EXPECT_FALSE(gate.observe(60.0));  // eight 60s: no variation left
    EXPECT_NEAR(gate.floor(), 84.5, 1e-9);
    EXPECT_FALSE(gate.observe(60.0));
    EXPECT_NEAR(gate.floor(), 77.15, 1e-9);
}
