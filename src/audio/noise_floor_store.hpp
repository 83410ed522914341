// The speech gate's noise floor kept across dictations and launches in
// `voice-band-floor.json` in the shared user-data folder. It belongs to the
// room and the microphone, not to one dictation: a recording that starts in
// mid-speech needs the floor it had last time. Both flavours share the file.
#pragma once

namespace murvex::audio::noise_floor_store {

inline constexpr const char* FILENAME = "voice-band-floor.json";

// The persisted floor, clamped; DEFAULT_FLOOR when the file is missing
// (silently) or unusable (logged). Never throws.
double load_floor();

// Persists the clamped `value` by an atomic replace. A non-finite value is
// refused. Never throws; a failure is logged and leaves the file as it was.
void save_floor(double value);

}  // namespace murvex::audio::noise_floor_store
