/*
 * Tests overview::players and round_of, plus the JSON both give. players lists the named players
 * with a round worth a video, ordered by score and then by name. round_of turns a round highlight
 * into a clip record with a label, a kill count and a length in seconds. The matches come from
 * MatchBuilder with three 3000-tick rounds, all won by team 3, so each player's rounds are set
 * apart by tick.
 */
#include "demo_movie/overview.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.hpp"
#include "demo_movie/match_fixture.hpp"

namespace demo_movie::overview {
namespace {

using namespace demo_movie::testing;

// Round 1 [0, 3000], round 2 [3000, 6000], round 3 [6000, 9000]; team 3 wins all.
MatchBuilder three_rounds() {
  MatchBuilder b;
  b.round_end(3000, CT).round_end(6000, CT).round_end(9000, CT);
  return b;
}

// Player 13 is left out because single kills give no round worth showing, 14 because 100 damage
// alone gives none, and 15 because it has no name. bob's triple kill leads, and the two double
// kills tie at 57 and fall back to name order. steam_id is the player id in decimal.
TEST(Players, OnlyPlayersWithARoundWorthAVideoInScoreThenNameOrder) {
  MatchBuilder b = three_rounds();
  // 10 ("zed"): a double kill in round 1 (57) -> sort score 57.
  b.add(kill(1000, 10, CT, 20, T)).add(kill(1064, 10, CT, 21, T));
  // 11 ("amy"): the same double kill in round 2 -> 57, sorted before "zed" by name.
  b.add(kill(4000, 11, CT, 22, T)).add(kill(4064, 11, CT, 23, T));
  // 12 ("bob"): a triple kill (465) in round 3.
  b.add(kill(7000, 12, CT, 24, T)).add(kill(7064, 12, CT, 25, T)).add(kill(7128, 12, CT, 26, T));
  // 13: single kills only, and 14: damage only; 15 has kills but no name.
  b.add(kill(1500, 13, CT, 27, T)).add(kill(4500, 13, CT, 28, T));
  b.hurt(1600, 14, CT, 29, T, 100);
  b.add(kill(7500, 15, CT, 30, T)).add(kill(7564, 15, CT, 31, T));
  b.name(10, "zed").name(11, "amy").name(12, "bob").name(13, "carl").name(14, "dan");
  const auto ps = players(b.build(), std::nullopt);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].name, "bob");
  EXPECT_EQ(ps[1].name, "amy");
  EXPECT_EQ(ps[2].name, "zed");
  EXPECT_EQ(ps[0].steam_id, "12");
  for (const auto& p : ps) EXPECT_FALSE(p.you);

  // With an asking player, that player comes first even ahead of a higher score, and only that
  // entry has you set.
  const auto mine = players(b.build(), PlayerId{10});
  EXPECT_EQ(mine[0].name, "zed");
  EXPECT_TRUE(mine[0].you);
  EXPECT_FALSE(mine[1].you);
}

// best marks only the first round holding the top score; a later round takes it only by scoring
// higher, as the extra kill at 7100 does.
TEST(Players, BestIsTheFirstOfTheHighestScores) {
  MatchBuilder b = three_rounds();
  b.add(kill(1000, 10, CT, 20, T)).add(kill(1064, 10, CT, 21, T));  // 57
  b.add(kill(4000, 10, CT, 22, T));                                  // single kill: not shown
  b.add(kill(7000, 10, CT, 23, T)).add(kill(7064, 10, CT, 24, T));  // 57 again
  b.name(10, "p");
  auto ps = players(b.build(), std::nullopt);
  ASSERT_EQ(ps.size(), 1u);
  ASSERT_EQ(ps[0].rounds.size(), 2u);
  EXPECT_EQ(ps[0].rounds[0].round, 1u);
  EXPECT_TRUE(ps[0].rounds[0].best);
  EXPECT_EQ(ps[0].rounds[1].round, 3u);
  EXPECT_FALSE(ps[0].rounds[1].best);

  b.add(kill(7100, 10, CT, 25, T));  // round 3 becomes a triple kill
  ps = players(b.build(), std::nullopt);
  EXPECT_FALSE(ps[0].rounds[0].best);
  EXPECT_TRUE(ps[0].rounds[1].best);
}

rounds::Highlight highlight(std::uint32_t start, std::uint32_t end, std::vector<std::uint32_t> ticks) {
  rounds::Highlight h;
  h.round = rounds::Round{4, start, end, CT};
  for (auto t : ticks) h.kills.push_back(kill(t, 1, CT, 2, T));
  return h;
}

TEST(RoundOf, WindowAroundTheKills) {
  struct Case {
    const char* name;
    rounds::Highlight h;
    double seconds;
  };
  constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  // A clip runs from 320 ticks (five seconds at 64 a second) before the first kill, but no earlier
  // than the round start, to 192 ticks after the last kill, capped at 128 ticks past the round
  // end. With no kills it is the round plus 128 ticks, and it is never under one second. For
  // example, kills at 4000 and 5010 give 3680 to 5128, which is 1448 ticks or 22.625 s.
  const Case cases[] = {
      {"lead-in clipped at tick 0", highlight(0, 5000, {200, 300}), (300 + 192 - 0) / 64.0},
      {"lead-in clipped at the round start", highlight(900, 5000, {1000, 1100}), (1100 + 192 - 900) / 64.0},
      {"five seconds of lead-in", highlight(0, 5000, {1000, 1100}), (1100 + 192 - 680) / 64.0},
      {"at most two seconds past the round end", highlight(0, 5000, {4000, 5010}), (5128 - 3680) / 64.0},
      {"no kills: the whole round", highlight(1000, 2000, {}), (2000 + 128 - 1000) / 64.0},
      {"at least one second", highlight(5000, 4000, {}), 1.0},
      {"near the last tick", highlight(top - 1000, top - 100, {top - 400}), (top - 400 + 192.0 - (top - 720)) / 64},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(round_of(c.h, false).seconds, c.seconds) << c.name;
  }
}

// Kills at 1000 and 1064 give 680 to 1256, which is 576 ticks or 9.0 s. The kill-free round gives
// 6528 ticks, 102.0 s, label 0K and a null weapon.
TEST(RoundOf, JsonRecords) {
  rounds::Highlight h = highlight(0, 5000, {1000, 1064});
  h.won = true;
  EXPECT_EQ(base::json::dump_compact(to_json(round_of(h, true))),
            R"({"round":4,"label":"2K · AK-47","kills":2,"weapon":"ak47","won":true,"seconds":9.0,"best":true})");

  rounds::Highlight quiet = highlight(0, 6400, {});
  quiet.won = false;
  DemoOverview o{"d1", "de_mirage", {DemoPlayer{"7", "bot", false, {round_of(quiet, true)}}}};
  EXPECT_EQ(base::json::dump_compact(to_json(o)),
            R"({"demoId":"d1","map":"de_mirage","players":[{"steamId":"7","name":"bot","you":false,"rounds":[)"
            R"({"round":4,"label":"0K","kills":0,"weapon":null,"won":false,"seconds":102.0,"best":true}]}]})");
}

}  // namespace
}  // namespace demo_movie::overview
