#pragma once
// The automatic-clip state of a game: which kills make a clip, and when the pending clip is handed to saving.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gsi/types.hpp"

namespace gsi {

struct AutoClipRequest {
  std::string title;
  Wall start;
  Wall end;

  bool operator==(const AutoClipRequest&) const = default;
};

struct Timer {
  Delay delay;
  std::uint64_t seq;
};

struct AutoClip {
  std::string key;
  std::string fired_key;
  std::optional<AutoClipRequest> pending;
  std::optional<Mono> first;
  std::uint64_t seq = 0;
  std::uint32_t kills = 0;
  std::uint32_t fired_kills = 0;

  // Offers a kill; gives the timer to start when the request is accepted.
  std::optional<Timer> on_kill(std::string_view key, std::uint32_t kills, std::uint32_t min_kills, Mono now,
                               Delay longest_wait, Delay window, AutoClipRequest request);
  // Hands the pending clip to saving.
  std::optional<AutoClipRequest> fire();
  // A timer's expiry: fires only when its number is still current.
  std::optional<AutoClipRequest> fire_if_current(std::uint64_t timer_seq);
  // Before offering a kill of `new_key`: a pending clip of another key is taken to be saved at once.
  std::optional<AutoClipRequest> take_for_new_key(std::string_view new_key);
  // After an end condition: the timer that saves the pending clip soon (none when nothing is pending).
  std::optional<Timer> hasten(Wall now);
};

}  // namespace gsi
