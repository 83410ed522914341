// Voice-band levels: known tones, the band edges and slices too short to hold
// the band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/band_rms.hpp"
#include "daemon/capture/wire.hpp"

using namespace murvex::audio::band_rms;

static_assert(SAMPLE_RATE == murvex::daemon::capture::wire::SAMPLE_RATE, "the level must measure the capture rate");

namespace {

std::vector<float> sine(int n, double hz, double amplitude) {
    std::vector<float> out(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
        out[static_cast<std::size_t>(j)] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * j / SAMPLE_RATE));
    return out;
}

bool planned(int n) {
    const auto lengths = detail::planned_lengths();
    return std::find(lengths.begin(), lengths.end(), n) != lengths.end();
}

}  // namespace

TEST(BandRms, ToneLevels) {
    struct Case {
        double hz;
        int bins;
        double lo, hi;  // every slice's value lies in [lo, hi]
    };
    const Case cases[] = {
        {1000.0, 2, 706.0, 708.2},  // in band: A / sqrt(2)
        {1000.0, 1, 706.0, 708.2},
        {50.0, 1, 0.0, 10.0},  // rumble below the band is excluded
        {50.0, 2, 0.0, 10.0},
        {6000.0, 1, 0.0, 10.0},  // hiss above the band too
    };
    for (const auto& c : cases) {
        const auto levels = band_sub_rms(sine(1024, c.hz, 1000.0), c.bins);
        ASSERT_EQ(levels.size(), static_cast<std::size_t>(c.bins)) << c.hz;
        for (double v : levels) {
            EXPECT_GE(v, c.lo) << c.hz << " Hz, " << c.bins << " slices";
            EXPECT_LE(v, c.hi) << c.hz << " Hz, " << c.bins << " slices";
        }
    }
}

TEST(BandRms, SilenceAndShortSlices) {
    struct Case {
        int n, bins;
        bool nan;  // else every value is exactly 0
    };
    const Case cases[] = {
        {1024, 2, false},  // all-zero block
        {1, 1, false},     // one sample: no bin in the band
        {5, 3, false},     // slices of 1, 1 and 3 samples
        {4, 2, true},      // two-sample slices: the window is all zeros
    };
    for (const auto& c : cases) {
        std::vector<float> block(static_cast<std::size_t>(c.n), c.n == 1024 ? 0.0f : 500.0f);
        const auto levels = band_sub_rms(block, c.bins);
        ASSERT_EQ(levels.size(), static_cast<std::size_t>(c.bins));
        for (double v : levels) {
            if (c.nan) EXPECT_TRUE(std::isnan(v)) << c.n;
            else EXPECT_EQ(v, 0.0) << c.n << "/" << c.bins;
        }
    }
}

TEST(BandRms, ImpossibleSliceCountsAreRefusedBeforeAnyDivision) {
    const std::vector<float> five(5, 1.0f), none;
    EXPECT_THROW(band_sub_rms(none, 1), std::invalid_argument);
    EXPECT_THROW(band_sub_rms(five, 0), std::invalid_argument);
    EXPECT_THROW(band_sub_rms(five, -1), std::invalid_argument);
    EXPECT_THROW(band_sub_rms(five, 6), std::invalid_argument);
    EXPECT_FALSE(planned(0));
}

TEST(BandRms, RemainderGoesToTheLastSliceAndPlansAreCached) {
    const auto block = sine(1000, 1000.0, 1000.0);
    const auto levels = band_sub_rms(block, 3);
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_TRUE(planned(333));
    EXPECT_TRUE(planned(334));
    const auto count = detail::planned_lengths().size();
    EXPECT_EQ(band_sub_rms(block, 3), levels);  // same plans, same numbers
    EXPECT_EQ(detail::planned_lengths().size(), count);
    // The last slice alone equals a whole block of its length.
    EXPECT_DOUBLE_EQ(levels[2], band_sub_rms(std::span<const float>(block).subspan(666), 1)[0]);
}

TEST(BandRms, BandEdgesAreInclusiveOnExactBins) {
    // Slices of 320 and 640 put bins exactly on 150 and 3800 Hz: a tone there
    // counts. For 480 the bin nominally at 3800 Hz computes just above it.
    struct Case {
        int n;
        double hz;
        bool in_band;
    };
    const Case cases[] = {
        {320, 150.0, true}, {320, 3800.0, true}, {640, 150.0, true},
        {640, 3800.0, true}, {480, 3800.0, false}, {480, 3766.6666666666665, true},
    };
    for (const auto& c : cases) {
        // A tone on a bin puts its power in that bin and, through the window,
        // a quarter of it in each neighbour: with the tone's own bin counted
        // the level is about 645, without it about 289.
        const auto level = band_sub_rms(sine(c.n, c.hz, 1000.0), 1)[0];
        if (c.in_band) EXPECT_GT(level, 600.0) << c.n << " @ " << c.hz;
        else EXPECT_LT(level, 320.0) << c.n << " @ " << c.hz;
    }
}

TEST(BandRms, ConcurrentCallersShareOnePlanPerLength) {
    const auto block = sine(1536, 440.0, 800.0);
    const auto expected = band_sub_rms(block, 3);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Fresh lengths per thread race to plan while others execute.
                (void)band_sub_rms(std::span<const float>(block).first(700 + t * 7 + i), 1);
                if (band_sub_rms(block, 3) != expected) ++mismatches;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, 0);
}
