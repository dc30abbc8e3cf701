#pragma once
// The Dota 2 game state integration: kill streaks, deaths, Roshan and the match end, and automatic clips.
//
// Lock order: Dota2::mu, then the token lock or the settings store. Saving runs without Dota2::mu.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "gsi/gsi.hpp"
#include "shell/app.hpp"

namespace dota2 {

// The integration state: the fields both games share, the match, the hero, the player's counters and kill streak.
struct Inner : gsi::GameCore {
  std::optional<double> last_kill_clock;
  std::uint32_t streak_kills = 0;
  std::uint32_t streak_number = 0;
  std::string game_state;
  std::optional<std::string> match_id;
  std::optional<std::string> hero;
  std::optional<std::uint32_t> last_kills;
  std::optional<std::uint32_t> last_deaths;
  std::set<std::string> seen_roshan;
  std::uint64_t match_start = 0;
};

// The listening port: $VELMORAK_DOTA2_PORT when it holds a port number, else gsi::kDota2Port.
std::uint16_t listen_port();

struct Dota2 : gsi::Game<Inner> {
  Dota2();
  explicit Dota2(gsi::Env env) : Game(std::move(env)) {}
};

// The answer of `recorder_dota2_status`.
using Dota2Status = gsi::GameStatus;

void prepare(shell::App& app);
void on_update(shell::App& app, const gsi::Json& payload);
// Writes the events file of a finished clip; true when its window held Dota 2 events.
bool write_events(shell::App& app, const std::filesystem::path& video, gsi::Wall start, gsi::Wall end);

std::string pretty_hero(std::string_view name);
std::string clip_title(std::uint32_t count, const std::optional<std::string>& hero);

Dota2Status status(shell::App& app);

}  // namespace dota2
