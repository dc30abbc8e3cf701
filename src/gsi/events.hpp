#pragma once
// The game events a payload yields and the history that keeps them for the events files.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "gsi/types.hpp"

namespace gsi {

struct GameEvent {
  std::optional<std::string> weapon = std::nullopt;
  std::optional<std::string> detail = std::nullopt;
  std::optional<std::uint32_t> round = std::nullopt;
  std::optional<std::uint32_t> round_kills = std::nullopt;
  std::string_view kind;  // one of the static kind words
  std::uint64_t time = 0;  // ms since the epoch, taken once per payload

  bool operator==(const GameEvent&) const = default;
};

using History = std::deque<GameEvent>;

inline constexpr std::size_t kHistoryMax = 20000;
inline constexpr std::uint64_t kHistoryAgeMs = 10'800'000;

// Drops front events while the history is too long or the front event is too old.
void trim_events(History& history, std::uint64_t now_ms);

// Milliseconds since the epoch, rounded down; 0 before the epoch.
std::uint64_t epoch_ms(Wall t);
Wall from_epoch_ms(std::uint64_t ms);

}  // namespace gsi
