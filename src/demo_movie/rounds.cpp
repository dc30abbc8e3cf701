/*
 * Turns parsed round ends, freeze ends, kills and hurts into numbered rounds with per-round team
 * and damage maps, then scores each player's rounds as highlights. DemoMatch::assemble fills
 * rounds, kills, teams and damage. A Highlighter built afterwards keeps pointers into match.kills
 * and reads the other three, so the match must stay unchanged while it lives. ScoreWatch turns
 * team score changes into RoundEnd records. The Highlighter's sorted lists answer each (player,
 * round) query by bisection: round_highlight picks kills, win, survival and clutch, score_of
 * weighs them, and label() uses the weapon helpers to name the result.
 */
#include "demo_movie/rounds.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "demo_movie/ticks.hpp"

namespace demo_movie::rounds {

namespace {

// Events up to half a second after a round's end still belong to it (death animations, late hurts).
constexpr std::uint32_t round_grace = 32;

// Sums through ticks::plus, so a damage total stops at the 32-bit maximum instead of wrapping.
void add_saturating(std::uint32_t& total, std::uint32_t amount) {
  total = ticks::plus(total, amount);
}

}  // namespace

// Linear scan in list order; the first round with that number wins, and a missing number gives
// null.
const Round* DemoMatch::find_round(std::uint32_t number) const {
  for (const Round& round : rounds) {
    if (round.number == number) return &round;
  }
  return nullptr;
}

// Appends rounds numbered on from those already held, then gives every kill its round and fills
// teams and damage; the kills are moved into the match.
void DemoMatch::assemble(std::span<const std::uint32_t> freeze_ends, std::span<const RoundEnd> round_ends,
                         std::vector<Kill> raw_kills, std::span<const HurtRecord> hurts) {
  std::vector<std::uint32_t> freezes(freeze_ends.begin(), freeze_ends.end());
  std::sort(freezes.begin(), freezes.end());
  std::uint32_t previous_end = 0;
  std::uint32_t number = static_cast<std::uint32_t>(rounds.size());
  for (const RoundEnd& end : round_ends) {
    std::uint32_t start = previous_end;
    // The largest freeze end strictly between the previous round's end and this one's.
    auto after = std::lower_bound(freezes.begin(), freezes.end(), end.tick);
    // Worked case: with freezes {100, 500} and previous end 0, end 400 gives start 100; the next
    // end 900 gives start 500. With no such freeze end the round starts at the previous end, which
    // is 0 for the first.
    if (after != freezes.begin() && *std::prev(after) > previous_end) start = *std::prev(after);
    // Pre-increment, so with an empty list the first round is number 1.
    rounds.push_back(Round{++number, start, end.tick, end.winner});
    previous_end = end.tick;
  }

  // An event belongs to the first round, in list order, whose end plus the grace is not before it. With
  // `reach` the running maximum of those limits, that is the first round whose reach is not before it, found
  // by bisection; late events go to the last round.
  std::vector<std::uint32_t> reach;
  reach.reserve(rounds.size());
  for (const Round& round : rounds) {
    const std::uint32_t limit = ticks::plus(round.end, round_grace);
    // The running maximum keeps reach sorted even when round ends arrive out of order, which
    // lower_bound needs.
    reach.push_back(reach.empty() ? limit : std::max(reach.back(), limit));
  }
  const auto round_at = [&](std::uint32_t tick) -> std::uint32_t {
    const auto found = std::lower_bound(reach.begin(), reach.end(), tick);
    // Past every reach, the event takes the round count as its number, which is 0 when there are
    // no rounds.
    if (found == reach.end()) return static_cast<std::uint32_t>(rounds.size());
    return rounds[static_cast<std::size_t>(found - reach.begin())].number;
  };

  for (Kill& kill : raw_kills) {
    kill.round = round_at(kill.tick);
    // A later kill overwrites the attacker's team for that round; victims use try_emplace, so any
    // entry already there is kept.
    if (kill.attacker != 0) teams[{kill.attacker, kill.round}] = kill.attacker_team;
    if ((kill.victim_team == 2 || kill.victim_team == 3) && kill.victim != 0) {
      teams.try_emplace({kill.victim, kill.round}, kill.victim_team);
    }
    kills.push_back(std::move(kill));
  }

  for (const HurtRecord& hurt : hurts) {
    // Equal teams also covers both teams unknown (0), so such hurts add neither team nor damage.
    if (hurt.attacker_team == hurt.victim_team) continue;  // team damage and self-damage
    const std::uint32_t round = round_at(hurt.tick);
    teams[{hurt.attacker, round}] = hurt.attacker_team;
    if (hurt.victim != 0 && (hurt.victim_team == 2 || hurt.victim_team == 3)) {
      teams.try_emplace({hurt.victim, round}, hurt.victim_team);
    }
    // Each hurt adds at most 100; e.g. hurts of 120 and 30 add 130.
    add_saturating(damage[{hurt.attacker, round}], std::min<std::uint32_t>(hurt.damage, 100));
  }
}

void DemoMatch::note_combat(PlayerId player, std::uint32_t tick) {
  if (player == 0) return;
  // Ticks are appended in call order, unsorted, with duplicates kept.
  combat[player].push_back(tick);
}

// The teams map first; otherwise the attacker team of this player's first kill in list order in
// this round, else 0. Linear in the kills.
std::uint8_t DemoMatch::team_of(PlayerId player, std::uint32_t round) const {
  if (auto found = teams.find({player, round}); found != teams.end()) return found->second;
  for (const Kill& kill : kills) {
    if (kill.round == round && kill.attacker == player) return kill.attacker_team;
  }
  return 0;
}

void ScoreWatch::settle(std::uint32_t tick) {
  if (current == settled) return;
  // A round end is recorded only when both old and new scores are known and exactly one team
  // gained one point: {7,5} to {8,5} gives winner 2, while {7,5} to {8,6} or to {0,0} gives none.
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
  // Settled moves on in every case, so a change skipped here is not reported later.
  settled = current;
}

std::optional<std::string> most_used_weapon(std::span<const Kill> kills) {
  // The views point into the kills' weapon strings, which outlive this function; the winner is
  // copied on return.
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
    // Strict comparison: on a tie the weapon seen first wins.
    if (best == nullptr || entry.second > best->second) best = &entry;
  }
  if (best == nullptr) return std::nullopt;
  return std::string(best->first);
}

namespace {

// Orders kills by (attacker, round) and finds them by that pair.
struct ByAttacker {
  static PlayerRound key(const Kill* kill) { return {kill->attacker, kill->round}; }
  static const PlayerRound& key(const PlayerRound& key) { return key; }
  // Heterogeneous, so the same comparator sorts the pointers and bisects them with a bare (player,
  // round) key in equal_range.
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return key(a) < key(b);
  }
};

// Tiers first (5+ kills 1000, 4 kills 800, else a clutch 600 plus 20 per opponent, else 3 kills
// 400), then bonuses. Example: 3 kills over 5 s, 2 headshots, 150 damage, won, died, no special
// kills: 400 + 6 + 30 + 16 + 20 + 6 = 478.
double score_of(const Highlight& h) {
  const std::size_t n = h.kills.size();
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
    // Kills are sorted by tick, so the difference cannot underflow; the speed bonus reaches 0 once
    // the kills span 15 s.
    const double s = static_cast<double>(h.kills.back().tick - h.kills.front().tick) / ticks::per_second;
    score += std::max(0.0, 30.0 - 2.0 * s);
  }
  if (h.won) score += 6;
  if (h.survived) score += 3;
  // Counted once per kill, however many of these flags it has.
  score += 4.0 * count([](const Kill& k) { return k.through_smoke || k.no_scope || k.in_air || k.blind; });
  score += 2.0 * count([](const Kill& k) {
    return k.weapon == "awp" || k.weapon == "ssg08" || k.weapon == "knife" || k.weapon == "deagle";
  });
  return score;
}

}  // namespace

// The pointers refer to match.kills, so that vector must not change while the Highlighter lives.
Highlighter::Highlighter(const DemoMatch& match) : match_(match) {
  attacks_.reserve(match.kills.size());
  for (const Kill& kill : match.kills) attacks_.push_back(&kill);
  // Stable, so the kills of one (attacker, round) keep list order and the front is that player's
  // first kill in the list.
  std::stable_sort(attacks_.begin(), attacks_.end(), ByAttacker{});

  deaths_.reserve(match.kills.size());
  round_kills_.reserve(match.kills.size());
  team_deaths_.reserve(match.kills.size());
  for (const Kill& kill : match.kills) {
    deaths_.emplace_back(kill.victim, kill.round, kill.tick);
    round_kills_.emplace_back(kill.round, kill.tick);
    // Calls team_of, which reads attacks_, so attacks_ must already be sorted here.
    team_deaths_.emplace_back(kill.round, team_of(kill.victim, kill.round), kill.tick);
  }
  // Tuples sort field by field, so each (victim, round), round, or (round, team) group is
  // contiguous and ordered by tick.
  std::sort(deaths_.begin(), deaths_.end());
  std::sort(round_kills_.begin(), round_kills_.end());
  std::sort(team_deaths_.begin(), team_deaths_.end());

  // A player can have a highlight only in a round with a kill of theirs or 100 damage.
  std::vector<std::pair<std::uint32_t, std::size_t>> positions;  // (round number, position in `rounds`)
  for (std::size_t i = 0; i < match.rounds.size(); ++i) positions.emplace_back(match.rounds[i].number, i);
  std::sort(positions.begin(), positions.end());
  const auto candidate = [&](PlayerId player, std::uint32_t round) {
    // A round number found at several positions adds each of them.
    auto at = std::lower_bound(positions.begin(), positions.end(), std::pair{round, std::size_t{0}});
    for (; at != positions.end() && at->first == round; ++at) candidates_.emplace_back(player, at->second);
  };
  for (std::size_t i = 0; i < attacks_.size(); ++i) {
    // Once per run of equal (attacker, round) in the sorted list.
    if (i == 0 || attacks_[i]->attacker != attacks_[i - 1]->attacker || attacks_[i]->round != attacks_[i - 1]->round) {
      candidate(attacks_[i]->attacker, attacks_[i]->round);
    }
  }
  for (const auto& [key, damage] : match.damage) {
    // The same 100 threshold as in round_highlight, so a damage-only highlight is never missed.
    if (damage >= 100) candidate(key.first, key.second);
  }
  // Sorted by player, then position, so highlights() can bisect to a player and visit its rounds
  // in list order.
  std::sort(candidates_.begin(), candidates_.end());
  candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
}

std::span<const Kill* const> Highlighter::attacks(PlayerId player, std::uint32_t round) const {
  // The span points into attacks_ and stays valid while the Highlighter lives.
  const auto [first, last] = std::equal_range(attacks_.begin(), attacks_.end(), PlayerRound{player, round}, ByAttacker{});
  return {first, last};
}

// Same answer as DemoMatch::team_of, because attacks_ keeps list order within a pair, but found by
// bisection.
std::uint8_t Highlighter::team_of(PlayerId player, std::uint32_t round) const {
  if (auto found = match_.teams.find({player, round}); found != match_.teams.end()) return found->second;
  const auto own = attacks(player, round);
  return own.empty() ? 0 : own.front()->attacker_team;  // the player's first kill of the round
}

std::optional<Highlight> Highlighter::round_highlight(PlayerId player, const Round& round) const {
  Highlight h;
  for (const Kill* kill : attacks(player, round.number)) {
    // Drops suicides and kills of a victim whose team for the round matches the attacker's, i.e.
    // team kills.
    if (kill->victim != kill->attacker && kill->attacker_team != team_of(kill->victim, round.number)) {
      h.kills.push_back(*kill);
    }
  }
  std::stable_sort(h.kills.begin(), h.kills.end(), [](const Kill& a, const Kill& b) { return a.tick < b.tick; });
  const std::size_t n = h.kills.size();

  if (auto found = match_.damage.find({player, round.number}); found != match_.damage.end()) h.damage = found->second;
  // A round with no counted kills still qualifies with 100 damage or more.
  if (n == 0 && h.damage < 100) return std::nullopt;

  h.round = round;
  h.player = player;
  // With kills, the team is taken from the earliest one by tick.
  const std::uint8_t team = n > 0 ? h.kills.front().attacker_team : team_of(player, round.number);
  h.won = team != 0 && team == round.winner;
  constexpr std::uint32_t no_tick = 0;
  // Tick 0 is the smallest key, so the bisection lands on the player's first death in this round,
  // if any.
  const auto own_deaths = std::lower_bound(deaths_.begin(), deaths_.end(), Death{player, round.number, no_tick});
  h.survived = own_deaths == deaths_.end() || std::get<0>(*own_deaths) != player ||
               std::get<1>(*own_deaths) != round.number;

  if (n > 0 && h.won) {
    // The victims of the round that fell before the player's first kill: those of the player's team are fallen
    // teammates (the player excepted), all others fallen opponents.
    const std::uint32_t first = h.kills.front().tick;
    const auto before = [](const auto& list, auto from, auto until) {
      return static_cast<std::size_t>(std::lower_bound(list.begin(), list.end(), until) -
                                      std::lower_bound(list.begin(), list.end(), from));
    };
    // Both bounds use tick first exclusively, so deaths at the very tick of the player's first
    // kill are not counted.
    const std::size_t fallen = before(round_kills_, RoundKill{round.number, no_tick}, RoundKill{round.number, first});
    const std::size_t of_team =
        before(team_deaths_, TeamDeath{round.number, team, no_tick}, TeamDeath{round.number, team, first});
    // The player's own deaths sit in team_deaths_ under team_of(player), so they are subtracted
    // only when that is the team being counted.
    const std::size_t self = team_of(player, round.number) == team
                                 ? before(deaths_, Death{player, round.number, no_tick}, Death{player, round.number, first})
                                 : 0;
    const std::size_t fallen_mates = of_team - self;
    // Victims of an unknown team count as opponents here.
    const std::size_t fallen_opponents = fallen - of_team;
    // Assumes five per side. Example: 4 mates and 1 opponent down before the first kill gives
    // fallen 5 and of_team 4, so 4 opponents alive and a 1v4 clutch.
    const std::size_t opponents_alive = fallen_opponents >= 5 ? 0 : 5 - fallen_opponents;
    if (fallen_mates >= 4 && opponents_alive >= 2) h.clutch = static_cast<std::uint32_t>(opponents_alive);
  }
  h.score = score_of(h);
  return h;
}

std::vector<Highlight> Highlighter::highlights(PlayerId player) const {
  std::vector<Highlight> out;
  auto at = std::lower_bound(candidates_.begin(), candidates_.end(), std::pair{player, std::size_t{0}});
  for (; at != candidates_.end() && at->first == player; ++at) {
    // Candidates are only a prefilter; round_highlight still rejects, for instance, a round whose
    // kills were all team kills.
    if (auto h = round_highlight(player, match_.rounds[at->second])) out.push_back(std::move(*h));
  }
  return out;
}

std::optional<Highlight> round_highlight(const DemoMatch& match, PlayerId player, const Round& round) {
  // Builds every index of the match for one query; a Highlighter kept for many queries avoids
  // repeating that.
  return Highlighter(match).round_highlight(player, round);
}

std::vector<Highlight> highlights(const DemoMatch& match, PlayerId player) {
  return Highlighter(match).highlights(player);
}

bool Highlight::worth_a_video() const { return kills.size() >= 2 || clutch.has_value(); }

std::string bare_weapon(std::string_view weapon) {
  constexpr std::string_view prefix = "weapon_";
  // Only one leading prefix is removed.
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
  // Names outside the table are upper-cased, e.g. p90 becomes P90.
  std::string upper(bare);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');  // ASCII only, whatever the locale
  }
  return upper;
}

std::optional<std::string> Highlight::main_weapon() const {
  auto weapon = most_used_weapon(kills);
  if (!weapon) return std::nullopt;
  // The prefix is stripped so the name can match shown_weapon's table.
  return bare_weapon(*weapon);
}

std::string Highlight::label() const {
  // Example: 3 kills, a 1v2 clutch and mostly weapon_ak47 give "3K · 1v2 · AK-47"; a damage-only
  // highlight starts with "0K".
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
