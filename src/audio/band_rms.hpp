// The voice-band level of a capture block: the RMS of its 150 to 3,800 Hz
// content, one value per slice, in the 16-bit sample scale. A broadband level
// drowns speech in room rumble below 150 Hz; the band limit keeps the speech
// gate and the level bars looking at the voice.
#pragma once

#include <span>
#include <vector>

namespace murvex::audio::band_rms {

inline constexpr double BAND_LO = 150.0;   // Hz, inclusive
inline constexpr double BAND_HI = 3800.0;  // Hz, inclusive
// The capture wire's rate; the capture package checks that the two agree.
inline constexpr int SAMPLE_RATE = 16000;

// One level per slice, in slice order. The block is split into `bins`
// slices of n / bins samples; the last takes the remainder. Throws
// std::invalid_argument when `bins` is below 1 or above the block's length
// (an empty block included): such a call would have empty slices.
std::vector<double> band_sub_rms(std::span<const float> block, int bins);

namespace detail {
// Slice lengths with a cached plan, ascending.
std::vector<int> planned_lengths();
}  // namespace detail

}  // namespace murvex::audio::band_rms
