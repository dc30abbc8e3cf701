// The indexed analysis against a plain, rule-by-rule reading of the same rules, on many small random matches
// full of ties, team kills, suicides, unknown teams and rounds out of order.
#include <gtest/gtest.h>

#include <random>

#include "demo_movie/kills.hpp"
#include "demo_movie/match_fixture.hpp"
#include "demo_movie/rounds.hpp"

namespace demo_movie::rounds {
namespace {

using namespace demo_movie::testing;

// A tick belongs to the first listed round whose end plus 32 ticks reaches it; ticks past every
// round fall to the round count, which is 0 with no rounds. The sum is 64-bit, so an end near the
// top cannot wrap.
std::uint32_t reference_round(const std::vector<Round>& rounds, std::uint32_t tick) {
  for (const Round& r : rounds) {
    if (std::uint64_t{tick} <= std::uint64_t{r.end} + 32) return r.number;
  }
  return static_cast<std::uint32_t>(rounds.size());
}

// Uses the round's teams entry, else the attacker team of the player's first listed kill in that
// round, else 0 for unknown.
std::uint8_t reference_team(const DemoMatch& m, PlayerId player, std::uint32_t round) {
  if (auto found = m.teams.find({player, round}); found != m.teams.end()) return found->second;
  for (const Kill& k : m.kills) {
    if (k.round == round && k.attacker == player) return k.attacker_team;
  }
  return 0;
}

struct Reference {
  std::vector<std::uint32_t> ticks;
  std::optional<std::uint32_t> clutch;
  bool won, survived;
  std::uint32_t damage;
};

// A kill counts when it is the player's in this round, is not a suicide, and the victim's team,
// read as above, differs from the attacker team. A highlight needs a counted kill or 100 damage.
// Clutch: before the first counted kill, at least 4 other teammates and at most 3 opponents died
// (victims of any other team, unknown included, count as opponents); 4 and 2 give a clutch against
// 3.
std::optional<Reference> reference_highlight(const DemoMatch& m, PlayerId player, const Round& round) {
  std::vector<Kill> counted;
  for (const Kill& k : m.kills) {
    if (k.round == round.number && k.attacker == player && k.victim != k.attacker &&
        k.attacker_team != reference_team(m, k.victim, round.number)) {
      counted.push_back(k);
    }
  }
  std::stable_sort(counted.begin(), counted.end(), [](const Kill& a, const Kill& b) { return a.tick < b.tick; });
  Reference r{};
  auto d = m.damage.find({player, round.number});
  r.damage = d == m.damage.end() ? 0 : d->second;
  if (counted.empty() && r.damage < 100) return std::nullopt;
  const std::uint8_t team = counted.empty() ? reference_team(m, player, round.number) : counted[0].attacker_team;
  // Winning needs a known team that matches the round winner.
  r.won = team != 0 && team == round.winner;
  r.survived = true;
  for (const Kill& k : m.kills) {
    if (k.round == round.number && k.victim == player) r.survived = false;
  }
  if (!counted.empty() && r.won) {
    int mates = 0, opponents = 0;
    for (const Kill& k : m.kills) {
      if (k.round != round.number || k.tick >= counted[0].tick) continue;
      if (reference_team(m, k.victim, round.number) == team) {
        if (k.victim != player) ++mates;
      } else {
        ++opponents;
      }
    }
    const int alive = std::max(0, 5 - opponents);
    if (mates >= 4 && alive >= 2) r.clutch = static_cast<std::uint32_t>(alive);
  }
  for (const Kill& k : counted) r.ticks.push_back(k.tick);
  return r;
}

TEST(Reference, IndexedRoundsAndHighlightsFollowTheRules) {
  // A fixed seed makes each trial repeatable from the trial number printed on failure.
  std::mt19937 rng(2024);
  const auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (int trial = 0; trial < 300; ++trial) {
    MatchBuilder b;
    const std::uint32_t rounds = pick(5);
    // Round ends are added out of tick order, and winners 0 to 3 include unknown teams.
    for (std::uint32_t r = 0; r < rounds; ++r) b.round_end(200 + pick(2000), static_cast<std::uint8_t>(pick(4)));
    for (std::uint32_t f = pick(4); f > 0; --f) b.freeze_end(pick(2200));
    const std::uint32_t players = 3 + pick(10);
    for (std::uint32_t k = pick(40); k > 0; --k) {
      // Attackers are drawn from 0 to players - 1 and victims from 1 to players, so suicides and
      // same-team kills both occur, with teams 0 to 3.
      b.add(with(kill(pick(2300), pick(players), static_cast<std::uint8_t>(pick(4)), 1 + pick(players),
                      static_cast<std::uint8_t>(pick(4)), pick(2) ? "ak47" : "awp"),
                 [&](Kill& x) { x.headshot = pick(2); }));
    }
    for (std::uint32_t h = pick(20); h > 0; --h) {
      b.hurt(pick(2300), 1 + pick(players), static_cast<std::uint8_t>(pick(4)), 1 + pick(players),
             static_cast<std::uint8_t>(pick(4)), pick(120));
    }
    DemoMatch m = b.build();
    // Matches made by hand may lack team entries; the first kill of the player in the round then decides.
    for (auto it = m.teams.begin(); it != m.teams.end();) it = pick(3) == 0 ? m.teams.erase(it) : std::next(it);

    // A round starts at the latest freeze end strictly between the previous round's end (0 for the
    // first round) and its own end, or else at that previous end.
    for (std::size_t i = 0; i < m.rounds.size(); ++i) {
      std::uint32_t start = i == 0 ? 0 : m.rounds[i - 1].end;
      std::optional<std::uint32_t> best;
      for (std::uint32_t f : b.freezes) {
        if (f > start && f < m.rounds[i].end && (!best || f > *best)) best = f;
      }
      EXPECT_EQ(m.rounds[i].start, best.value_or(start)) << trial;
    }
    for (const Kill& k : m.kills) EXPECT_EQ(k.round, reference_round(m.rounds, k.tick)) << trial;

    // Kill list: the alive counts of each counted kill, read kill by kill.
    std::uint32_t size = 5;
    // Team size is the most players the teams map puts on one team in one round, at most 5, and 5
    // when the map is empty.
    if (!m.teams.empty()) {
      std::map<std::pair<std::uint32_t, std::uint8_t>, std::uint32_t> sides;
      size = 0;
      for (const auto& [key, team] : m.teams) size = std::max(size, ++sides[{key.second, team}]);
      size = std::min(size, 5u);
    }
    for (PlayerId p = 0; p <= players; ++p) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> want;  // (mates, foes) alive
      for (const Round& round : m.rounds) {
        std::vector<Kill> round_kills;
        for (const Kill& k : m.kills) {
          if (k.round == round.number) round_kills.push_back(k);
        }
        std::stable_sort(round_kills.begin(), round_kills.end(),
                         [](const Kill& a, const Kill& b) { return a.tick < b.tick; });
        // Only p's kills while on team 2 or 3 of a victim from another team count, and the first
        // of them fixes p's team for the round. Mates and foes are victims of strictly earlier
        // kills on each side. A count left below 2 shows as 1, so size 5 with 4 mates down gives
        // 1.
        std::optional<std::uint8_t> team;
        for (const Kill& k : round_kills) {
          if (k.attacker != p || k.victim == p || (k.attacker_team != 2 && k.attacker_team != 3) ||
              k.attacker_team == k.victim_team) {
            continue;
          }
          if (!team) team = k.attacker_team;
          const std::uint8_t other = *team == 2 ? 3 : 2;
          std::uint32_t mates = 0, foes = 0;
          for (const Kill& e : round_kills) {
            if (e.tick < k.tick && e.victim_team == *team) ++mates;
            if (e.tick < k.tick && e.victim_team == other) ++foes;
          }
          const std::uint32_t mates_left = size > mates ? size - mates : 0;
          const std::uint32_t foes_left = size > foes ? size - foes : 0;
          want.emplace_back(mates_left < 2 ? 1 : mates_left, foes_left < 2 ? 1 : foes_left);
        }
      }
      std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
      // of_player must list the counted kills round by round in m.rounds order, with ticks rising
      // within each round.
      for (const auto& k : kills::of_player(m, p)) got.emplace_back(k.mates_alive, k.foes_alive);
      EXPECT_EQ(got, want) << trial << " player " << p;
    }

    const Highlighter highlighter(m);
    for (PlayerId p = 0; p <= players; ++p) {
      std::vector<std::uint32_t> with_highlight;
      for (const Round& round : m.rounds) {
        const auto want = reference_highlight(m, p, round);
        const auto got = highlighter.round_highlight(p, round);
        ASSERT_EQ(got.has_value(), want.has_value()) << trial << " player " << p << " round " << round.number;
        if (!got) continue;
        with_highlight.push_back(round.number);
        std::vector<std::uint32_t> ticks;
        for (const Kill& k : got->kills) ticks.push_back(k.tick);
        EXPECT_EQ(ticks, want->ticks) << trial;
        EXPECT_EQ(got->clutch, want->clutch) << trial;
        EXPECT_EQ(got->won, want->won) << trial;
        EXPECT_EQ(got->survived, want->survived) << trial;
        EXPECT_EQ(got->damage, want->damage) << trial;
      }
      std::vector<std::uint32_t> listed;
      // highlights lists exactly the rounds that gave a highlight, in the order of m.rounds.
      for (const Highlight& h : highlighter.highlights(p)) listed.push_back(h.round.number);
      EXPECT_EQ(listed, with_highlight) << trial << " player " << p;
    }
  }
}

}  // namespace
}  // namespace demo_movie::rounds
