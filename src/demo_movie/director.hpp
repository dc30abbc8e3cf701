#pragma once
// The suggested cut of a player's kills and the movie plan of shots built from the user's choices.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "demo_movie/kills.hpp"
#include "demo_movie/lines.hpp"
#include "demo_movie/rounds.hpp"

namespace demo_movie::director {

enum class KillCamera { player, victim, bullet };

struct KillChoice {
  std::string id;  // a MatchKill id
  KillCamera camera = KillCamera::player;
  bool slow = false;
  bool operator==(const KillChoice&) const = default;
};

struct MovieKills {
  std::vector<kills::MatchKill> kills;
  std::vector<KillChoice> suggested;
};

struct Direction {
  bool intro = true;
  double lead_seconds = 3.5;
  bool operator==(const Direction&) const = default;
};

enum class ShotKind { reveal, action, replay };
enum class ShotCamera { eyes, bullet };

struct Step {
  std::uint32_t to_tick = 0;
  std::uint32_t slow = 1;  // each tick of the step plays this many times as long
  bool operator==(const Step&) const = default;
};

struct Shot {
  ShotKind kind = ShotKind::action;
  ShotCamera camera = ShotCamera::eyes;
  std::string subject;
  std::uint32_t round = 0;
  std::uint32_t start_tick = 0;
  std::uint32_t end_tick = 0;
  std::string target;
  double aim = 1.0;
  std::optional<std::uint32_t> kill_tick;
  std::vector<Step> steps;
  double seconds = 0;
  std::vector<std::string> kills;

  // Playback length in seconds; with steps, ticks after the last step are not played.
  double length() const;
};

std::vector<KillChoice> suggest(std::span<const kills::MatchKill> kills);

std::vector<Shot> plan(const rounds::DemoMatch& match, PlayerId player, std::span<const kills::MatchKill> kills,
                       std::span<const KillChoice> choices, bool intro, double lead_seconds);

std::vector<Step> ramp(std::uint32_t start, std::uint32_t end, std::uint32_t kill_tick);
void slow_down(Shot& shot, std::vector<Step> steps);

// The command bodies once the match, the player and the kill lines are at hand.
// "player" parsed as the commands read it: an unsigned decimal number, else "playerNotInDemo".
base::Result<PlayerId> parse_player(std::string_view text);
MovieKills movie_kills(const rounds::DemoMatch& match, PlayerId player, const lines::KillLines& lines);
std::vector<Shot> movie_plan(const rounds::DemoMatch& match, PlayerId player, const lines::KillLines& lines,
                             std::span<const KillChoice> choices, const Direction& direction);

// Argument records. Errors are the reason part of the command surface's argument error.
base::Result<KillCamera> read_camera(const nlohmann::json& value);
base::Result<KillChoice> read_choice(const nlohmann::json& value);
base::Result<std::vector<KillChoice>> read_choices(const nlohmann::json& value);
// A missing "direction" is read by passing null.
base::Result<Direction> read_direction(const nlohmann::json& value);

nlohmann::ordered_json to_json(KillCamera camera);
nlohmann::ordered_json to_json(const KillChoice& choice);
nlohmann::ordered_json to_json(const MovieKills& kills);
nlohmann::ordered_json to_json(const Step& step);
nlohmann::ordered_json to_json(const Shot& shot);
nlohmann::ordered_json to_json(std::span<const Shot> shots);

}  // namespace demo_movie::director
