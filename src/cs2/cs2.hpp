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

struct Inner {
  GsiState gsi;
  gsi::History history;
  gsi::AutoClip auto_clip;
  std::optional<std::string> token;
  std::optional<std::pair<std::string, std::uint64_t>> clip_anchor;
  std::optional<gsi::Mono> last_update;
  std::uint64_t streak_start = 0;
  std::uint64_t streak_last_kill = 0;
  std::uint32_t streak_count = 0;
  bool listening = false;
  bool port_busy = false;
  std::uint8_t setup = 2;
};

// The listening port: $VELMORAK_CS2_PORT when it holds a port number, else gsi::kCs2Port.
std::uint16_t listen_port();

struct Cs2 {
  Cs2();
  explicit Cs2(gsi::Env env) : env(std::move(env)) {}

  const gsi::Env env;  // fixed at creation
  std::mutex mu;
  Inner inner;
};

struct Cs2Status {
  std::string_view state;
};

// Loads the token and starts the listener once.
void prepare(shell::App& app);
// One authenticated (or dropped) payload.
void on_update(shell::App& app, const gsi::Json& payload);
// A save timer's expiry: saves the pending clip when `seq` is still current.
void auto_clip(shell::App& app, std::uint64_t seq);
// Hands a request to the recorder and reports the outcome.
void save(shell::App& app, const gsi::AutoClipRequest& request);
// Writes the events file of a finished clip; true when its window held Counter-Strike 2 events.
bool write_events(shell::App& app, const std::filesystem::path& video, gsi::Wall start, gsi::Wall end);

std::string map_title(std::string_view map);

Cs2Status status(shell::App& app);

}  // namespace cs2
