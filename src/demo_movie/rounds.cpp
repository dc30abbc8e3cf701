#include "demo_movie/rounds.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "demo_movie/ticks.hpp"

namespace demo_movie::rounds {

namespace {

// Events up to half a second after a round's end still belong to it (death animations, late hurts).
constexpr std::uint32_t round_grace = 32;

void add_saturating(std::uint32_t& total, std::uint32_t amount) {
  total = ticks::plus(total, amount);
}

}  // namespace

std::uint32_t DemoMatch::round_at(std::uint32_t tick) const {
  for (const Round& round : rounds) {
    if (tick <= ticks::plus(round.end, round_grace)) return round.number;
  }
  return static_cast<std::uint32_t>(rounds.size());
}

const Round* DemoMatch::find_round(std::uint32_t number) const {
  for (const Round& round : rounds) {
    if (round.number == number) return &round;
  }
  return nullptr;
}

void DemoMatch::assemble(std::span<const std::uint32_t> freeze_ends, std::span<const RoundEnd> round_ends,
                         std::vector<Kill> raw_kills, std::span<const HurtRecord> hurts) {
  std::uint32_t previous_end = 0;
  std::uint32_t number = static_cast<std::uint32_t>(rounds.size());
  for (const RoundEnd& end : round_ends) {
    std::uint32_t start = previous_end;
    std::optional<std::uint32_t> freeze;
    for (std::uint32_t f : freeze_ends) {
      if (f > previous_end && f < end.tick && (!freeze || f > *freeze)) freeze = f;
    }
    if (freeze) start = *freeze;
    rounds.push_back(Round{++number, start, end.tick, end.winner});
    previous_end = end.tick;
  }

  for (Kill& kill : raw_kills) {
    kill.round = round_at(kill.tick);
    if (kill.attacker != 0) teams[{kill.attacker, kill.round}] = kill.attacker_team;
    if ((kill.victim_team == 2 || kill.victim_team == 3) && kill.victim != 0) {
      teams.try_emplace({kill.victim, kill.round}, kill.victim_team);
    }
    kills.push_back(std::move(kill));
  }

  for (const HurtRecord& hurt : hurts) {
    if (hurt.attacker_team == hurt.victim_team) continue;  // team damage and self-damage
    const std::uint32_t round = round_at(hurt.tick);
    teams[{hurt.attacker, round}] = hurt.attacker_team;
    if (hurt.victim != 0 && (hurt.victim_team == 2 || hurt.victim_team == 3)) {
      teams.try_emplace({hurt.victim, round}, hurt.victim_team);
    }
    add_saturating(damage[{hurt.attacker, round}], std::min<std::uint32_t>(hurt.damage, 100));
  }
}

void DemoMatch::note_combat(PlayerId player, std::uint32_t tick) {
  if (player == 0) return;
  combat[player].push_back(tick);
}

std::uint8_t DemoMatch::team_of(PlayerId player, std::uint32_t round) const {
  if (auto found = teams.find({player, round}); found != teams.end()) return found->second;
  for (const Kill& kill : kills) {
    if (kill.round == round && kill.attacker == player) return kill.attacker_team;
  }
  return 0;
}

void ScoreWatch::settle(std::uint32_t tick) {
  if (current == settled) return;
  if (settled.team2 && settled.team3 && current.team2 && current.team3) {
    // Compared in 64 bits so a score at the top of the range cannot look like a one-point step.
    const bool two_up = std::uint64_t{*current.team2} == std::uint64_t{*settled.team2} + 1;
    const bool three_up = std::uint64_t{*current.team3} == std::uint64_t{*settled.team3} + 1;
    const bool two_same = *current.team2 == *settled.team2;
    const bool three_same = *current.team3 == *settled.team3;
    if (two_up && three_same) {
      rounds.push_back(RoundEnd{tick, 2});
    } else if (two_same && three_up) {
      rounds.push_back(RoundEnd{tick, 3});
    }
  }
  settled = current;
}

std::optional<std::string> most_used_weapon(std::span<const Kill> kills) {
  std::vector<std::pair<std::string_view, std::size_t>> counts;  // first-seen order
  for (const Kill& kill : kills) {
    if (kill.weapon.empty()) continue;
    auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == kill.weapon; });
    if (found == counts.end()) {
      counts.emplace_back(kill.weapon, 1);
    } else {
      ++found->second;
    }
  }
  const std::pair<std::string_view, std::size_t>* best = nullptr;
  for (const auto& entry : counts) {
    if (best == nullptr || entry.second > best->second) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return std::string(best->first);
}

std::optional<Highlight> round_highlight(const DemoMatch& match, PlayerId player, const Round& round) {
  Highlight h;
  for (const Kill& kill : match.kills) {
    if (kill.round == round.number && kill.attacker == player && kill.victim != kill.attacker &&
        kill.attacker_team != match.team_of(kill.victim, round.number)) {
      h.kills.push_back(kill);
    }
  }
  std::stable_sort(h.kills.begin(), h.kills.end(), [](const Kill& a, const Kill& b) { return a.tick < b.tick; });
  const std::size_t n = h.kills.size();

  if (auto found = match.damage.find({player, round.number}); found != match.damage.end()) h.damage = found->second;
  if (n == 0 && h.damage < 100) return std::nullopt;

  h.round = round;
  h.player = player;
  const std::uint8_t team = n > 0 ? h.kills.front().attacker_team : match.team_of(player, round.number);
  h.won = team != 0 && team == round.winner;
  h.survived = std::none_of(match.kills.begin(), match.kills.end(),
                            [&](const Kill& k) { return k.round == round.number && k.victim == player; });

  std::uint32_t opponents_alive = 0;
  if (n > 0 && h.won) {
    unsigned fallen_mates = 0;
    unsigned fallen_opponents = 0;
    const std::uint32_t first_tick = h.kills.front().tick;
    for (const Kill& kill : match.kills) {
      if (kill.round != round.number || kill.tick >= first_tick) continue;
      if (match.team_of(kill.victim, round.number) == team) {
        if (kill.victim != player) ++fallen_mates;
      } else {
        ++fallen_opponents;
      }
    }
    opponents_alive = fallen_opponents >= 5 ? 0 : 5 - fallen_opponents;
    if (fallen_mates >= 4 && opponents_alive >= 2) h.clutch = opponents_alive;
  }

  double score = 0;
  if (n >= 5) {
    score = 1000;
  } else if (n == 4) {
    score = 800;
  } else if (h.clutch) {
    score = 600 + 20.0 * *h.clutch;
  } else if (n == 3) {
    score = 400;
  }
  const auto count = [&](auto pred) {
    return static_cast<double>(std::count_if(h.kills.begin(), h.kills.end(), pred));
  };
  score += h.damage / 25.0;
  score += 10.0 * static_cast<double>(n);
  score += 8.0 * count([](const Kill& k) { return k.headshot; });
  if (n >= 2) {
    const double s = static_cast<double>(h.kills.back().tick - h.kills.front().tick) / ticks::per_second;
    score += std::max(0.0, 30.0 - 2.0 * s);
  }
  if (h.won) score += 6;
  if (h.survived) score += 3;
  score += 4.0 * count([](const Kill& k) { return k.through_smoke || k.no_scope || k.in_air || k.blind; });
  score += 2.0 * count([](const Kill& k) {
    return k.weapon == "awp" || k.weapon == "ssg08" || k.weapon == "knife" || k.weapon == "deagle";
  });
  h.score = score;
  return h;
}

std::vector<Highlight> highlights(const DemoMatch& match, PlayerId player) {
  std::vector<Highlight> out;
  for (const Round& round : match.rounds) {
    if (auto h = round_highlight(match, player, round)) out.push_back(std::move(*h));
  }
  return out;
}

bool Highlight::worth_a_video() const { return kills.size() >= 2 || clutch.has_value(); }

std::string bare_weapon(std::string_view weapon) {
  constexpr std::string_view prefix = "weapon_";
  if (weapon.starts_with(prefix)) weapon.remove_prefix(prefix.size());
  return std::string(weapon);
}

std::string shown_weapon(std::string_view bare) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> table{{
      {"ak47", "AK-47"},
      {"m4a1", "M4A4"},  // the game's internal name of the M4A4
      {"m4a1_silencer", "M4A1-S"},
      {"awp", "AWP"},
      {"ssg08", "SSG 08"},
      {"deagle", "Desert Eagle"},
      {"glock", "Glock-18"},
      {"usp_silencer", "USP-S"},
      {"famas", "FAMAS"},
      {"galilar", "Galil AR"},
      {"mac10", "MAC-10"},
      {"mp9", "MP9"},
      {"hegrenade", "HE Grenade"},
      {"knife", "Knife"},
      {"knife_t", "Knife"},
  }};
  for (const auto& [name, shown] : table) {
    if (name == bare) return std::string(shown);
  }
  std::string upper(bare);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // ASCII only, whatever the locale
  }
  return upper;
}

std::optional<std::string> Highlight::main_weapon() const {
  auto weapon = most_used_weapon(kills);
  if (!weapon) return std::nullopt;
  return bare_weapon(*weapon);
}

std::string Highlight::label() const {
  std::string out = kills.size() >= 5 ? std::string("ACE") : std::to_string(kills.size()) + "K";
  constexpr std::string_view separator = " \u00B7 ";
  if (clutch) {
    out += separator;
    out += "1v" + std::to_string(*clutch);
  }
  if (auto weapon = main_weapon()) {
    out += separator;
    out += shown_weapon(*weapon);
  }
  return out;
}

}  // namespace demo_movie::rounds
