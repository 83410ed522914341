// The speech gate: tracks the room's own quiet level (the noise floor) and
// gates each block against it with hysteresis. Level alone cannot tell a loud
// steady ambient from soft speech, so the gate also reads how much the level
// fluctuates over the last half second: it closes only on quiet, steady
// blocks, and the floor moves only on steady ones, so it never chases a word.
#pragma once

#include <cstddef>
#include <deque>
#include <span>

namespace murvex::audio::noise_floor {

inline constexpr double OPEN_MULT = 1.6;   // a closed gate opens above floor x 1.6
inline constexpr double CLOSE_MULT = 1.3;  // an open gate may close below floor x 1.3
inline constexpr double TRACK_DOWN = 0.3;  // share of the gap one steady quiet block closes
inline constexpr double TRACK_UP = 0.08;   // share of the gap one steady louder block closes
inline constexpr double FLOOR_MIN = 10.0;
inline constexpr double FLOOR_MAX = 2000.0;
inline constexpr double DEFAULT_FLOOR = 95.0;
inline constexpr std::size_t COV_W = 8;  // blocks in the variation window (about 0.5 s)
inline constexpr double COV_STEADY = 0.1;
inline constexpr double COV_OPEN = 0.16;
inline constexpr std::size_t COV_MIN_N = 3;  // levels seen before the floor may rise

// `value` limited to [FLOOR_MIN, FLOOR_MAX]; a NaN comes back unchanged.
double clamp_floor(double value);

namespace detail {
// Population standard deviation over the mean; 0 for a mean of exactly 0.
// `samples` must not be empty.
double cov(std::span<const double> samples);
}  // namespace detail

// Not thread-safe: the owner serialises `observe` and every read of `floor`.
class NoiseFloor {
public:
    explicit NoiseFloor(double floor = DEFAULT_FLOOR);

    // Folds one block's level in; true while the gate hears speech.
    bool observe(double rms);
    double floor() const { return floor_; }
    bool is_open() const { return open_; }

private:
    double floor_;
    bool open_ = false;
    std::deque<double> rms_;  // the last COV_W levels, oldest first
};

}  // namespace murvex::audio::noise_floor
