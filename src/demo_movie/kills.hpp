#pragma once
// One player's kills with the alive counts at each kill, a kill score and, once the kill lines are known,
// whether a bullet camera can film it.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_movie/lines.hpp"
#include "demo_movie/rounds.hpp"

namespace demo_movie::kills {

struct MatchKill {
  std::string id;  // "<tick>-<victim>"
  std::uint32_t round = 0;
  std::uint32_t tick = 0;
  double seconds_in_round = 0;
  std::string victim;
  std::string victim_name;
  std::string weapon;
  bool headshot = false;
  bool no_scope = false;
  bool through_smoke = false;
  bool in_air = false;
  bool blind = false;
  std::uint32_t mates_alive = 1;
  std::uint32_t foes_alive = 1;
  std::uint32_t nth_in_round = 0;
  std::uint32_t round_kills = 0;
  double score = 0;
  bool bullet = false;
  double hit_height = 1.0;
};

std::vector<MatchKill> of_player(const rounds::DemoMatch& match, PlayerId player);
std::vector<MatchKill> with_lines(std::vector<MatchKill> kills, const rounds::DemoMatch& match,
                                  const lines::KillLines& lines);

// An unsigned decimal number: optional "+", then one or more ASCII digits, no overflow.
std::optional<std::uint64_t> parse_id(std::string_view text);

nlohmann::ordered_json to_json(const MatchKill& kill);

}  // namespace demo_movie::kills
