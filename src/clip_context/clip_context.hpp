#pragma once
// The summary of a clip's events file ("X.events.json" beside "X.mp4"), shown with the clip.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace clip_context {

struct ClipContext {
  std::optional<std::string> map;
  std::optional<std::string> match_id;
  std::optional<std::uint64_t> match_started_at_ms;
  std::optional<std::array<std::uint32_t, 2>> rounds;
  std::uint32_t kills = 0;
  std::optional<std::uint32_t> multi_kill;
  std::optional<std::string> hero;
};

// Every key always present, null when absent.
nlohmann::ordered_json to_json(const ClipContext& context);

// The game word of the events file ("cs2" or "dota2") with its summary.
struct GameContext {
  std::string game;
  ClipContext context;
};

// The summary of a video's events file, or none when there is none or it does not read.
std::optional<GameContext> read(const std::filesystem::path& video);

}  // namespace clip_context
