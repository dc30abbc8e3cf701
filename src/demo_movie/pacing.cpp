/*
 * Splits a span of play into the stretches worth showing by cutting long quiet gaps between combat
 * ticks. Only combat ticks inside [from, to] count, sorted and with duplicates removed; each gap
 * longer than longest_idle splits the current last part in two.
 */
#include "demo_movie/pacing.hpp"

#include <algorithm>

#include "demo_movie/ticks.hpp"

namespace demo_movie::pacing {

namespace {

// Tick counts that match the header's 5 s, 1.5 s and 2 s at 64 ticks per second.
constexpr std::uint32_t longest_idle = 320;
constexpr std::uint32_t keep_after = 96;
constexpr std::uint32_t keep_before = 128;

}  // namespace

std::vector<std::pair<std::uint32_t, std::uint32_t>> kept(std::uint32_t from, std::uint32_t to,
                                                          std::span<const std::uint32_t> combat) {
  std::vector<std::uint32_t> inside;
  for (std::uint32_t t : combat) {
    if (from <= t && t <= to) inside.push_back(t);
  }
  std::sort(inside.begin(), inside.end());
  inside.erase(std::unique(inside.begin(), inside.end()), inside.end());

  std::vector<std::pair<std::uint32_t, std::uint32_t>> parts{{from, to}};
  for (std::size_t i = 1; i < inside.size(); ++i) {
    const std::uint32_t p = inside[i - 1];
    const std::uint32_t n = inside[i];
    if (n - p <= longest_idle) continue;
    auto& last = parts.back();
    const std::uint32_t cut_from = ticks::plus(p, keep_after);
    const std::uint32_t cut_to = n - keep_before;  // n > p + 320, so no wrap
    // A cut is made only when it falls strictly inside the last part. With combat at 1000 and 1500
    // in [0, 3000], the gap of 500 exceeds 320, so [0, 3000] becomes [0, 1096] and [1372, 3000].
    if (last.first < cut_from && cut_to < last.second) {
      const std::uint32_t old_end = last.second;
      last.second = cut_from;
      parts.emplace_back(cut_to, old_end);
    }
  }
  return parts;
}

}  // namespace demo_movie::pacing
