#pragma once
// The clip context: the summary of a clip's events file, shown with the clip.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace clip_context {

inline constexpr std::uintmax_t kMaxEventsFileBytes = 1u << 20;

struct ClipContext {
  std::optional<std::string> map = std::nullopt;
  std::optional<std::string> match_id = std::nullopt;
  std::optional<std::uint64_t> match_started_at_ms = std::nullopt;
  std::optional<std::array<std::uint32_t, 2>> rounds = std::nullopt;
  std::uint32_t kills = 0;
  std::optional<std::uint32_t> multi_kill = std::nullopt;
  std::optional<std::string> hero = std::nullopt;

  bool operator==(const ClipContext&) const = default;
};

struct GameContext {
  std::string game;  // "cs2" or "dota2"
  ClipContext context;
};

// The game word and context of a video's events file; none when the file is missing, too large or unreadable.
std::optional<GameContext> read(const std::filesystem::path& video);

// The summary of an events file's text (the checks of `read` after the size limit).
std::optional<GameContext> parse(std::string_view text);

// The context as it travels in a clip record: every key present, null when absent.
nlohmann::ordered_json to_json(const ClipContext& context);

}  // namespace clip_context

using clip_context::ClipContext;
