#pragma once
// Inspecting a demo, the match caches and the commands that read the inspected match.
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "demo_movie/demo_movie.hpp"
#include "demo_movie/director.hpp"
#include "demo_movie/lines.hpp"
#include "demo_movie/rounds.hpp"
#include "shell/app.hpp"

namespace demo_movie {

// The last inspected match when it is the one of this demo id; null otherwise.
std::shared_ptr<const rounds::DemoMatch> known_read(DemoMovie& state, std::string_view demo_id);

// The kill lines of a demo id: the cached ones, else read from its file (the caller waits) and cached. An id that
// names no file gives empty lines that are not cached. Holds `last_lines` for the whole read, so requests for kill
// lines queue behind each other; no other lock of the state is held meanwhile.
std::shared_ptr<const lines::KillLines> known_lines(DemoMovie& state, std::string_view demo_id);

struct MoviePlayer {
  std::string steam_id;
  std::string name;
  bool you = false;
  std::uint32_t kills = 0;
};

// The players with at least one kill of their own: "you" first, then more kills, then name.
std::vector<MoviePlayer> movie_players(const rounds::DemoMatch& match, std::optional<PlayerId> you);
nlohmann::ordered_json to_json(const MoviePlayer& player);

inline constexpr std::chrono::milliseconds kReadingPeriod{150};

// Reads the demo with progress events and keeps its match as the last inspected one; answers the overview.
base::Result<nlohmann::ordered_json> demo_movie_inspect(shell::App& app, const std::string& demo_id,
                                                        std::chrono::milliseconds period = kReadingPeriod);
base::Result<nlohmann::ordered_json> demo_movie_movie_players(DemoMovie& state, std::string_view demo_id);
base::Result<director::MovieKills> demo_movie_kills(DemoMovie& state, std::string_view demo_id,
                                                    std::string_view player);
base::Result<std::vector<director::Shot>> demo_movie_plan(DemoMovie& state, std::string_view demo_id,
                                                          std::string_view player,
                                                          std::span<const director::KillChoice> choices,
                                                          const director::Direction& direction);

}  // namespace demo_movie
