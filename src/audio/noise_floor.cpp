/*
 * Runs the speech gate's per-block update: each level joins a window of the last COV_W levels, and
 * that window's variation (deviation over mean) decides whether the gate may close and whether the
 * floor may move, while the level against the floor decides opening.
 */
#include "audio/noise_floor.hpp"

#include <array>
#include <cmath>
#include <vector>

namespace murvex::audio::noise_floor {

double clamp_floor(double value) {
    if (value < FLOOR_MIN) return FLOOR_MIN;
    if (value > FLOOR_MAX) return FLOOR_MAX;
    return value;
}

namespace detail {
double cov(std::span<const double> samples) {
    const double n = static_cast<double>(samples.size());
    double sum = 0.0;
    for (double x : samples) sum += x;
    const double mean = sum / n;
    if (mean == 0.0) return 0.0;  // dead silence is steady
    double squares = 0.0;
    for (double x : samples) squares += (x - mean) * (x - mean);
    return std::sqrt(squares / n) / mean;
}
}  // namespace detail

NoiseFloor::NoiseFloor(double floor) : floor_(clamp_floor(floor)) {}

bool NoiseFloor::observe(double rms) {
    rms_.push_back(rms);
    if (rms_.size() > COV_W) rms_.pop_front();
    const std::vector<double> window(rms_.begin(), rms_.end());
    const std::size_t n = window.size();
    const double cov = detail::cov(window);
    // A single level has no variation: its distance from the floor stands in.
    const std::array<double, 2> pair = {floor_, rms};
    // Example: a first block at 150 against floor 100 gives the pair mean 125, deviation 25, cov
    // 0.2, above COV_OPEN; 150 also exceeds 130, so the gate opens below the 160 threshold.
    const double open_cov = n > 1 ? cov : detail::cov(pair);

    const double f = floor_;
    if (open_) {
        if (rms < f * CLOSE_MULT && cov < COV_STEADY) open_ = false;
    } else if (rms > f * OPEN_MULT || (open_cov > COV_OPEN && rms > f * CLOSE_MULT)) {
        open_ = true;
    }

    if (cov < COV_STEADY) {
        if (rms < f) {
            floor_ = clamp_floor(f + (rms - f) * TRACK_DOWN);
        } else if (n >= COV_MIN_N) {
            floor_ = clamp_floor(f + (rms - f) * TRACK_UP);
        }
    }
    return open_;
}

}  // namespace murvex::audio::noise_floor
