#pragma once
// Kill lines: distance, hit group and wall penetration of each kill, keyed by (tick, victim slot).
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace demo_movie::lines {

struct KillLine {
  std::optional<double> distance;  // game units; present only when above 0
  std::optional<std::int32_t> hitgroup;  // present only when 0 or more
  // Walls the bullet went through; unknown counts as "went through" so no bullet camera is attempted.
  std::uint32_t penetrated = std::numeric_limits<std::uint32_t>::max();
};

// (tick, victim controller slot) -> line.
using KillLines = std::map<std::pair<std::uint32_t, std::uint32_t>, KillLine>;

// The kill lines of a demo from a pass over its game events only. Never fails: a demo that cannot be read gives
// none. `read` runs the pass on a thread of its own with a large stack and waits for it; `read_here` on the caller's.
KillLines read(const std::filesystem::path& path);
KillLines read_here(const std::filesystem::path& path);

}  // namespace demo_movie::lines
