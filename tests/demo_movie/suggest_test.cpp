#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "demo_movie/director.hpp"

namespace demo_movie::director {
namespace {

using kills::MatchKill;

// A kill of `round` at `tick`; rounds are listed in the order the kills are given.
MatchKill mk(std::uint32_t round, std::uint32_t tick, double score, bool headshot = false) {
  MatchKill k;
  k.id = std::to_string(tick) + "-1";
  k.round = round;
  k.tick = tick;
  k.score = score;
  k.headshot = headshot;
  k.mates_alive = 5;
  k.foes_alive = 5;
  return k;
}

MatchKill clutch(MatchKill k, std::uint32_t foes = 2) {
  k.mates_alive = 1;
  k.foes_alive = foes;
  return k;
}

// `count` kills in `round`, 100 ticks apart from round * 10000, each scoring `score`.
std::vector<MatchKill> round_of(std::uint32_t round, std::size_t count, double score, bool headshot = false) {
  std::vector<MatchKill> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(mk(round, round * 10000 + 100 * static_cast<std::uint32_t>(i), score, headshot));
  return out;
}

std::vector<MatchKill> join(std::initializer_list<std::vector<MatchKill>> parts) {
  std::vector<MatchKill> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint32_t> rounds_taken(const std::vector<KillChoice>& choices, const std::vector<MatchKill>& ks) {
  std::vector<std::uint32_t> out;
  for (const auto& c : choices) {
    for (const auto& k : ks) {
      if (k.id == c.id) out.push_back(k.round);
    }
  }
  return out;
}

TEST(Suggest, NoKillsAndOneKill) {
  EXPECT_TRUE(suggest({}).empty());

  std::vector<MatchKill> one{mk(1, 500, 10)};
  EXPECT_EQ(suggest(one), (std::vector<KillChoice>{{"500-1", KillCamera::victim, true}}));
  one[0].bullet = true;
  EXPECT_EQ(suggest(one), (std::vector<KillChoice>{{"500-1", KillCamera::bullet, true}}));
}

TEST(Suggest, VictimReplaysGrowWithTheNumberOfKills) {
  struct Case {
    std::vector<std::size_t> rounds;  // kills per round, ranked in this order; "2" rounds carry a clutch kill
    std::size_t extra_victims;
  };
  const Case cases[] = {
      {{2}, 0}, {{3}, 0}, {{3, 2}, 0}, {{3, 3}, 1}, {{3, 3, 2}, 1}, {{3, 3, 3}, 2}, {{3, 3, 3, 2}, 2}, {{3, 3, 3, 3}, 3},
  };
  for (const Case& c : cases) {
    std::vector<MatchKill> ks;
    std::size_t total = 0;
    for (std::size_t r = 0; r < c.rounds.size(); ++r) {
      auto part = round_of(static_cast<std::uint32_t>(r + 1), c.rounds[r], 100.0 - static_cast<double>(r), true);
      if (c.rounds[r] == 2 && r > 0) part[0] = clutch(part[0]);
      ks.insert(ks.end(), part.begin(), part.end());
      total += c.rounds[r];
    }
    const auto got = suggest(ks);
    ASSERT_EQ(got.size(), total) << total;
    EXPECT_EQ(got.back(), (KillChoice{ks.back().id, KillCamera::victim, true})) << total;
    std::size_t victims = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_FALSE(got[i].slow);
      if (got[i].camera == KillCamera::victim) ++victims;
    }
    EXPECT_EQ(victims, c.extra_victims) << total;
  }
}

TEST(Suggest, EqualTotalsTakeTheLowerRoundFirst) {
  const auto ks = join({round_of(5, 7, 10), round_of(3, 7, 10)});
  EXPECT_EQ(rounds_taken(suggest(ks), ks), std::vector<std::uint32_t>(7, 3));
}

TEST(Suggest, SmallRoundsNeedAClutchOnceThreeKillsAreTaken) {
  const auto ks = join({round_of(1, 3, 50), round_of(2, 2, 40), {clutch(mk(3, 30000, 30), 1)},
                        {clutch(mk(4, 40000, 20), 2)}, {mk(5, 50000, 10)}});
  EXPECT_EQ(rounds_taken(suggest(ks), ks), (std::vector<std::uint32_t>{1, 1, 1, 4}));

  // Up to two kills taken, any round qualifies.
  const auto singles = join({{mk(1, 10000, 30)}, {mk(2, 20000, 20)}, {mk(3, 30000, 10)}, {mk(4, 40000, 5)}});
  EXPECT_EQ(rounds_taken(suggest(singles), singles), (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(Suggest, TwelveKillCap) {
  // After eleven kills a three-kill round would make 14: passed over; a one-kill clutch makes 12 and ends the walk.
  auto ks = join({round_of(1, 11, 50), round_of(2, 3, 40), {clutch(mk(3, 30000, 30))}, {clutch(mk(4, 40000, 20))}});
  auto taken = rounds_taken(suggest(ks), ks);
  EXPECT_EQ(taken.size(), 12u);
  EXPECT_EQ(taken.back(), 3u);

  // With at most two kills taken the next round is taken whatever its size, and the walk then ends.
  ks = join({round_of(1, 2, 500), round_of(2, 11, 20), round_of(3, 3, 10)});
  taken = rounds_taken(suggest(ks), ks);
  EXPECT_EQ(taken.size(), 13u);
  EXPECT_EQ(std::count(taken.begin(), taken.end(), 3u), 0);

  // A first round of more than twelve is taken whole.
  ks = round_of(1, 14, 10);
  EXPECT_EQ(suggest(ks).size(), 14u);
}

TEST(Suggest, OutputIsInTickOrder) {
  const auto ks = join({round_of(1, 3, 10), round_of(2, 3, 50)});
  const auto got = suggest(ks);
  ASSERT_EQ(got.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(got[i].id, ks[i].id);
}

TEST(Suggest, VictimSetTakesSpecialKillsByScoreOnePerRound) {
  // The headshot in the last kill's round never gets a replay; kills without a special flag never do.
  auto ks = join({round_of(1, 3, 10), round_of(2, 3, 10)});
  ks[3].headshot = true;
  ks[3].score = 99;
  auto got = suggest(ks);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i].camera, KillCamera::player) << i;

  ks[2].blind = true;
  got = suggest(ks);
  EXPECT_EQ(got[2].camera, KillCamera::victim);

  // Nine kills, two further replays: the best special kill of each earlier round, the earlier one on equal scores.
  ks = join({round_of(1, 3, 10, true), round_of(2, 3, 10, true), round_of(3, 3, 10)});
  ks[4].score = 11;
  got = suggest(ks);
  std::vector<KillCamera> cameras;
  for (const auto& c : got) cameras.push_back(c.camera);
  using enum KillCamera;
  EXPECT_EQ(cameras, (std::vector<KillCamera>{victim, player, player, player, victim, player, player, player, victim}));
}

}  // namespace
}  // namespace demo_movie::director
