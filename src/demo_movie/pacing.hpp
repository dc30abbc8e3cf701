#pragma once
// Cutting idle stretches out of a span of play.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace demo_movie::pacing {

// The parts of [from, to] worth showing: gaps of more than five seconds between two combat ticks are cut,
// keeping 1.5 s after the earlier tick and 2 s before the later one.
std::vector<std::pair<std::uint32_t, std::uint32_t>> kept(std::uint32_t from, std::uint32_t to,
                                                          std::span<const std::uint32_t> combat);

}  // namespace demo_movie::pacing
