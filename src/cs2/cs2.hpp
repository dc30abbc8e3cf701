#pragma once
// The Counter-Strike 2 game state integration: match tracking, game events, the ace cue and automatic clips.
//
// Lock order: Cs2::mu, then the token lock, the settings store or the recorder state. Saving runs without Cs2::mu.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gsi/gsi.hpp"
#include "shell/app.hpp"

namespace cs2 {

struct GsiState {
  std::string round_phase;
  std::string map_phase;
  std::string mode;
  std::string match_id;
  std::optional<std::string> map;
  std::optional<std::uint32_t> kills;
  std::optional<std::uint32_t> deaths;
  std::optional<std::uint32_t> round;
  std::uint64_t match_start = 0;
  std::uint32_t round_headshots = 0;

  void start_match(std::uint64_t now_ms);
};

// The integration state: the fields both games share, the match tracker, and the kill streak of the
// deathmatch-like modes.
struct Inner : gsi::GameCore {
  GsiState gsi;
  std::uint64_t streak_start = 0;
  std::uint64_t streak_last_kill = 0;
  std::uint32_t streak_count = 0;
};

// The listening port: $VELMORAK_CS2_PORT when it holds a port number, else gsi::kCs2Port.
std::uint16_t listen_port();

struct Cs2 : gsi::Game<Inner> {
  Cs2();
  explicit Cs2(gsi::Env env) : Game(std::move(env)) {}
};

// The answer of `recorder_cs2_status`.
using Cs2Status = gsi::GameStatus;

// Loads the token and starts the listener once.
void prepare(shell::App& app);
// One authenticated (or dropped) payload.
void on_update(shell::App& app, const gsi::Json& payload);
// Writes the events file of a finished clip; true when its window held Counter-Strike 2 events.
bool write_events(shell::App& app, const std::filesystem::path& video, gsi::Wall start, gsi::Wall end);

std::string map_title(std::string_view map);

Cs2Status status(shell::App& app);

}  // namespace cs2
