#pragma once
// The synthesized sound cues: a few sine notes computed into one buffer and played once on the default output, on a
// thread of their own so the caller never waits. Cues may overlap; each has its own stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace chime {

enum class Chime : std::uint8_t { Save = 0, Ace = 1, Error = 2 };

// "Save", "Ace" or "Error".
const char* name(Chime cue);

// Plays a cue on a thread of its own and returns at once; a failure is written to standard error only.
void play(Chime cue);

// Plays a cue on the calling thread and returns when it has ended.
base::Status play_now(Chime cue);

// The cue's mono samples at `rate` samples a second.
std::vector<float> synthesize(Chime cue, std::uint32_t rate);

// A sample as an output device of each format takes it.
inline float to_output(float s, float) { return s; }
inline double to_output(float s, double) { return static_cast<double>(s); }
std::int16_t to_output(float s, std::int16_t);
std::uint16_t to_output(float s, std::uint16_t);
std::int32_t to_output(float s, std::int32_t);

template <class T>
constexpr T silence() {
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return 32768;
  } else {
    return T{};
  }
}

// Fills one device buffer from `samples` starting at `position`, each sample on every channel, silence after the
// end; gives the new position.
template <class T>
std::size_t fill(std::span<T> out, const std::vector<float>& samples, std::size_t position, std::uint16_t channels) {
  const std::size_t c = channels == 0 ? 1 : channels;
  std::size_t slot = 0;
  while (slot < out.size()) {
    const T value = position < samples.size() ? to_output(samples[position], T{}) : silence<T>();
    const std::size_t n = std::min(c, out.size() - slot);
    for (std::size_t i = 0; i < n; ++i) out[slot + i] = value;
    slot += n;
    ++position;
  }
  return position;
}

}  // namespace chime
