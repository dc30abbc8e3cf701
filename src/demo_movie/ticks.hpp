#pragma once
// Tick arithmetic of the demo analysis. Ticks are unsigned 32-bit on the wire, but a window such as "kill + 45"
// near the top of that range must not wrap to a small tick: sums saturate, differences stop at 0.
#include <algorithm>
#include <cstdint>
#include <limits>

namespace demo_movie::ticks {

inline constexpr std::uint32_t per_second = 64;

constexpr std::uint32_t plus(std::uint32_t tick, std::uint64_t amount) {
  const std::uint64_t sum = std::uint64_t{tick} + amount;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

constexpr std::uint32_t minus(std::uint32_t tick, std::uint32_t amount) { return tick > amount ? tick - amount : 0; }

constexpr double seconds(std::uint32_t from, std::uint32_t to) {
  return to > from ? static_cast<double>(to - from) / per_second : 0.0;
}

}  // namespace demo_movie::ticks
