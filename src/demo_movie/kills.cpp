/*
 * Builds one player's kills from a parsed match. of_player keeps the player's kills on an enemy
 * while on team 2 or 3, gathers every kill of those rounds and sorts it by tick, then gives each
 * counted kill the teammates and enemies still alive, its place in the round, the round's total
 * and a score. with_lines then looks each kill up in the kill lines by tick and victim slot to
 * decide whether a bullet camera can follow it and where it aims. to_json writes a kill under
 * camel-case keys.
 */
#include "demo_movie/kills.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <string_view>

#include "demo_movie/ticks.hpp"

namespace demo_movie::kills {

namespace {

constexpr std::uint32_t full_team = 5;

// Counts players per (round, team), taking the round from the second part of each key of
// match.teams, and keeps the largest count capped at 5. A 2v2 match gives 2; no team data gives 5.
std::uint32_t team_size(const rounds::DemoMatch& match) {
  if (match.teams.empty()) return full_team;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> sizes;  // (round, team) -> players
  std::uint32_t largest = 0;
  for (const auto& [key, team] : match.teams) largest = std::max(largest, ++sizes[{key.second, team}]);
  return std::min(largest, full_team);
}

// An exact name from the list or any name containing "knife" or "bayonet" earns the 5-point weapon
// bonus.
bool bonus_weapon(std::string_view weapon) {
  static constexpr std::array<std::string_view, 8> names{"awp",     "ssg08",   "knife",    "taser",
                                                         "deagle",  "knife_t", "revolver", "hegrenade"};
  return std::find(names.begin(), names.end(), weapon) != names.end() ||
         weapon.find("knife") != std::string_view::npos || weapon.find("bayonet") != std::string_view::npos;
}

// Scored by the player's counted kills in the round: 1 gives 10, 2 gives 25, 3 gives 40, 4 gives
// 55, 5 or more give 70.
double base_score(std::size_t round_kills) {
  switch (round_kills) {
    case 1: return 10;
    case 2: return 25;
    case 3: return 40;
    case 4: return 55;
    default: return 70;
  }
}

// Weapons that fire a bullet the camera can follow; knives, grenades and the taser do not.
bool firearm(std::string_view weapon) {
  // Exact matches only, against names as rounds::bare_weapon gives them.
  static constexpr std::array<std::string_view, 36> names{
      "aug",      "awp",          "mp7",           "mp9",          "p90",
      "ak47",     "m249",         "m4a1",          "mag7",         "nova",
      "p250",     "tec9",         "bizon",         "cz75a",        "elite",
      "famas",    "g3sg1",        "glock",         "mac10",        "mp5sd",
      "negev",    "sg556",        "ssg08",         "ump45",        "deagle",
      "scar20",   "xm1014",       "galilar",       "hkp2000",      "revolver",
      "sawedoff", "fiveseven",    "usp_silencer",  "m4a1_silencer", "usp_silencer_off",
      "m4a1_silencer_off"};
  return std::find(names.begin(), names.end(), weapon) != names.end();
}

// Where the bullet camera aims on the victim's body, by the game's hit group.
double height_of(std::int32_t hitgroup) {
  static constexpr std::array<double, 8> heights{1.0, 0.78, 0.62, 0.75, 0.75, 0.3, 0.3, 0.93};
  // Indexed by hitgroup - 1, so only groups 1 to 8 may come here; with_lines checks that range
  // before calling.
  return heights[static_cast<std::size_t>(hitgroup - 1)];
}

// A bullet camera needs a known distance within 250 to 3000 game units, or no distance at all.
constexpr double closest_bullet = 250;
constexpr double farthest_bullet = 3000;

}  // namespace

std::optional<std::uint64_t> parse_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses when value * 10 + digit would pass the maximum: "18446744073709551615" parses,
    // "18446744073709551616" does not.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<MatchKill> of_player(const rounds::DemoMatch& match, PlayerId player) {
  const std::uint32_t size = team_size(match);
  // Counted means made by the player, not on themself, from team 2 or 3, and on a player of
  // another team.
  const auto counted = [&](const rounds::Kill& kill) {
    return kill.attacker == player && kill.victim != player && (kill.attacker_team == 2 || kill.attacker_team == 3) &&
           kill.attacker_team != kill.victim_team;
  };
  // Only the rounds in which the player has a counted kill yield anything; gather just their kills.
  std::map<std::uint32_t, std::vector<const rounds::Kill*>> by_round;
  // The first pass marks the rounds with a counted kill; the second collects every kill of those
  // rounds, others' included, because the alive counts need every death.
  for (const rounds::Kill& kill : match.kills) {
    if (counted(kill)) by_round.try_emplace(kill.round);
  }
  for (const rounds::Kill& kill : match.kills) {
    if (auto found = by_round.find(kill.round); found != by_round.end()) found->second.push_back(&kill);
  }

  std::vector<MatchKill> out;
  // Output follows the order of match.rounds; a round missing from that list yields nothing.
  for (const rounds::Round& round : match.rounds) {
    const auto found = by_round.find(round.number);
    if (found == by_round.end()) continue;
    std::vector<const rounds::Kill*> round_kills = found->second;
    // stable_sort keeps the match's order among kills on the same tick.
    std::stable_sort(round_kills.begin(), round_kills.end(),
                     [](const rounds::Kill* a, const rounds::Kill* b) { return a->tick < b->tick; });
    const auto n = static_cast<std::size_t>(
        std::count_if(round_kills.begin(), round_kills.end(), [&](const rounds::Kill* k) { return counted(*k); }));
    // The round is in by_round only because it holds a counted kill, so find_if finds one; the
    // player's team is that of their first counted kill.
    const std::uint8_t team = (*std::find_if(round_kills.begin(), round_kills.end(),
                                             [&](const rounds::Kill* k) { return counted(*k); }))->attacker_team;
    const std::uint8_t other = team == 2 ? 3 : 2;

    // The kills are in tick order, so the fallen of every earlier tick are counted in one sweep.
    std::uint32_t fallen_mates = 0;
    std::uint32_t fallen_foes = 0;
    std::size_t fallen_upto = 0;
    std::uint32_t nth = 0;
    for (const rounds::Kill* candidate : round_kills) {
      if (!counted(*candidate)) continue;
      const rounds::Kill& kill = *candidate;
      // Only deaths on an earlier tick are counted, so this kill's victim and other deaths on the
      // same tick still count as alive. fallen_upto only moves forward because counted kills come
      // in tick order.
      for (; fallen_upto < round_kills.size() && round_kills[fallen_upto]->tick < kill.tick; ++fallen_upto) {
        if (round_kills[fallen_upto]->victim_team == team) ++fallen_mates;
        if (round_kills[fallen_upto]->victim_team == other) ++fallen_foes;
      }
      // Clamped at 0 when more players died than the team size.
      const std::uint32_t mates_left = size > fallen_mates ? size - fallen_mates : 0;
      const std::uint32_t foes_left = size > fallen_foes ? size - fallen_foes : 0;

      MatchKill m;
      m.id = std::to_string(kill.tick) + "-" + std::to_string(kill.victim);
      m.round = round.number;
      m.tick = kill.tick;
      m.seconds_in_round = ticks::seconds(round.start, kill.tick);
      m.victim = std::to_string(kill.victim);
      if (auto name = match.names.find(kill.victim); name != match.names.end()) m.victim_name = name->second;
      m.weapon = rounds::bare_weapon(kill.weapon);
      m.headshot = kill.headshot;
      m.no_scope = kill.no_scope;
      m.through_smoke = kill.through_smoke;
      m.in_air = kill.in_air;
      m.blind = kill.blind;
      // Reported counts are at least 1, so a last player alive still shows 1.
      m.mates_alive = mates_left < 2 ? 1 : mates_left;
      m.foes_alive = foes_left < 2 ? 1 : foes_left;
      m.nth_in_round = ++nth;
      m.round_kills = static_cast<std::uint32_t>(n);

      double score = base_score(n);
      // Clutch bonus: at most one teammate left (the player) against two or more enemies. The
      // first of three kills in a 1v3 scores 40 + 20 + 5 * 3 = 75, and 81 with a headshot.
      if (mates_left < 2 && foes_left >= 2) score += 20.0 + 5.0 * m.foes_alive;
      if (kill.headshot) score += 6;
      if (kill.no_scope) score += 8;
      if (kill.through_smoke) score += 8;
      if (kill.in_air) score += 8;
      if (kill.blind) score += 8;
      if (bonus_weapon(m.weapon)) score += 5;
      m.score = score;
      out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<MatchKill> with_lines(std::vector<MatchKill> kills, const rounds::DemoMatch& match,
                                  const lines::KillLines& lines) {
  // The highest-numbered round, wherever it stands in the list; null when there are no rounds.
  const rounds::Round* last_round = nullptr;
  for (const rounds::Round& round : match.rounds) {
    if (last_round == nullptr || round.number > last_round->number) last_round = &round;
  }

  for (MatchKill& kill : kills) {
    const lines::KillLine* line = nullptr;
    // The victim id from of_player is mapped to its controller slot through match.slots, since the
    // lines are keyed by slot; no mapping means no line.
    if (auto victim = parse_id(kill.victim)) {
      if (auto slot = match.slots.find(*victim); slot != match.slots.end()) {
        if (auto found = lines.find({kill.tick, slot->second}); found != lines.end()) line = &found->second;
      }
    }

    // The recording of the last round stops soon after its end, too soon for a replay that close to it.
    const bool too_late = last_round != nullptr && kill.round == last_round->number &&
                          ticks::plus(kill.tick, ticks::per_second) >= last_round->end;
    // A bullet camera also needs a firearm, no smoke and a penetration of exactly 0, which an
    // unknown penetration never is.
    if (line == nullptr || too_late) {
      kill.bullet = false;
    } else if (!firearm(rounds::bare_weapon(kill.weapon)) || kill.through_smoke || line->penetrated != 0) {
      kill.bullet = false;
    } else {
      kill.bullet = !line->distance || (*line->distance >= closest_bullet && *line->distance <= farthest_bullet);
    }

    if (line != nullptr) {
      if (line->hitgroup && *line->hitgroup >= 1 && *line->hitgroup <= 8) {
        kill.hit_height = height_of(*line->hitgroup);
      } else {
        // Without a valid hit group a headshot aims at 1.0 and any other kill at 0.78; a kill with
        // no line keeps 1.0.
        kill.hit_height = kill.headshot ? 1.0 : 0.78;
      }
    }
  }
  return kills;
}

nlohmann::ordered_json to_json(const MatchKill& kill) {
  nlohmann::ordered_json j;
  j["id"] = kill.id;
  j["round"] = kill.round;
  j["tick"] = kill.tick;
  j["secondsInRound"] = kill.seconds_in_round;
  j["victim"] = kill.victim;
  j["victimName"] = kill.victim_name;
  j["weapon"] = kill.weapon;
  j["headshot"] = kill.headshot;
  j["noScope"] = kill.no_scope;
  j["throughSmoke"] = kill.through_smoke;
  j["inAir"] = kill.in_air;
  j["blind"] = kill.blind;
  j["matesAlive"] = kill.mates_alive;
  j["foesAlive"] = kill.foes_alive;
  j["nthInRound"] = kill.nth_in_round;
  j["roundKills"] = kill.round_kills;
  j["score"] = kill.score;
  j["bullet"] = kill.bullet;
  j["hitHeight"] = kill.hit_height;
  return j;
}

}  // namespace demo_movie::kills
