/*
 * Checks the per-player kill records built from a parsed match. of_player picks a player's kills
 * against the other side, returns them in tick order and fills in alive counts, the kill's place
 * in the round and a score. with_lines then decides which kills get the bullet camera and how high
 * the hit landed, from kill lines keyed by tick and the victim's controller slot. parse_id and
 * to_json are checked separately. Matches come from MatchBuilder in the shared fixture, where
 * round_end sets round boundaries and add appends kills.
 */
#include "demo_movie/kills.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.hpp"
#include "demo_movie/match_fixture.hpp"

namespace demo_movie::kills {
namespace {

using namespace demo_movie::testing;

// The player whose kills are checked; ids 101-104 serve as mates and 201-206 as opponents.
constexpr PlayerId P = 100;

// Expected values of one kill record; round_kills is not listed because expect_kills takes it from
// the length of the whole list, so each list must hold one round's kills only.
struct Expect {
  std::uint32_t nth, mates, foes;
  double score;
};

// ASSERT_EQ returns from this helper on a size mismatch, so records are only compared when the
// counts agree; name tags every failure with its case.
void expect_kills(const std::vector<MatchKill>& got, const std::vector<Expect>& want, const char* name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].nth_in_round, want[i].nth) << name << " kill " << i;
    EXPECT_EQ(got[i].round_kills, want.size()) << name << " kill " << i;
    EXPECT_EQ(got[i].mates_alive, want[i].mates) << name << " kill " << i;
    EXPECT_EQ(got[i].foes_alive, want[i].foes) << name << " kill " << i;
    EXPECT_DOUBLE_EQ(got[i].score, want[i].score) << name << " kill " << i;
  }
}

TEST(OfPlayer, AliveCountsClutchKillsAndBaseScores) {
  // Mates 101-104 all fall before the player's first kill.
  MatchBuilder b;
  // Kills by 205 at ticks 501-504 leave the player alone on CT. Every one of his four kills
  // carries 45 for the round's total of four kills, not for its own place, so the first is 10 + 45
  // + 20 + 5 x 5 = 100.
  b.round_end(6400, CT);
  for (PlayerId m = 101; m <= 104; ++m) b.add(kill(400 + static_cast<std::uint32_t>(m), 205, T, m, CT));
  b.add(kill(1000, P, CT, 201, T)).add(kill(1100, P, CT, 202, T)).add(kill(1200, P, CT, 203, T));
  b.add(kill(1300, P, CT, 204, T));
  // The fourth opponent killed with four mates down: 1 mate, 2 foes, a clutch bonus of 20 + 5 x 2.
  expect_kills(of_player(b.build(), P), {{1, 1, 5, 100}, {2, 1, 4, 95}, {3, 1, 3, 90}, {4, 1, 2, 85}}, "1v5");
  // A fifth kill raises every earlier score by 15, because the bonus follows the round's total:
  // 100 becomes 115.
  b.add(kill(1400, P, CT, 205, T));
  // The last opponent: 1 foe left is shown as 1 and is no clutch any more.
  expect_kills(of_player(b.build(), P), {{1, 1, 5, 115}, {2, 1, 4, 110}, {3, 1, 3, 105}, {4, 1, 2, 100}, {5, 1, 1, 70}},
               "ace");

  // The sides seen are CT {P, 101} and T {201, 202, 203}, so each team counts 3. With 101 dead, 2
  // mates are alive, counting the player, and the three kills add 30 to every score.
  MatchBuilder plain;
  plain.round_end(6400, CT);
  plain.add(kill(500, 201, T, 101, CT));
  plain.add(kill(1000, P, CT, 201, T)).add(kill(1000, P, CT, 202, T)).add(kill(1100, P, CT, 203, T));
  // Three players recorded on the larger side; kills at the same tick do not see each other fall.
  expect_kills(of_player(plain.build(), P), {{1, 2, 3, 40}, {2, 2, 3, 40}, {3, 2, 1, 40}}, "same tick");
}

TEST(OfPlayer, TeamSizeIsTheLargestRecordedSideCappedAtFive) {
  // A raw DemoMatch with no builder, so each kill's round is set by hand below.
  rounds::DemoMatch m;
  m.rounds = {{1, 0, 6400, CT}};
  m.kills = {kill(500, 201, T, 101, CT), kill(1000, P, CT, 201, T)};
  for (auto& k : m.kills) k.round = 1;
  EXPECT_EQ(of_player(m, P).at(0).mates_alive, 4u);  // no teams recorded: five a side

  // Four CT and two T records for round 1 give a team size of 4, so 101's death leaves 3 mates and
  // all 4 foes alive.
  for (PlayerId p : {P, PlayerId{101}, PlayerId{102}, PlayerId{103}}) m.teams[{p, 1}] = CT;
  for (PlayerId p : {PlayerId{201}, PlayerId{202}}) m.teams[{p, 1}] = T;
  auto ks = of_player(m, P);
  EXPECT_EQ(ks.at(0).mates_alive, 3u);
  EXPECT_EQ(ks.at(0).foes_alive, 4u);

  // Ten T records in round 2 change the count for a round-1 kill, so records from every round
  // count; the cap brings the side back to five, giving 4 mates again.
  for (PlayerId p = 300; p < 310; ++p) m.teams[{p, 2}] = T;
  EXPECT_EQ(of_player(m, P).at(0).mates_alive, 4u);

  // Four a side and three mates down: nobody left beside the player still shows 1, and it is a clutch.
  rounds::DemoMatch four = m;
  four.teams.clear();
  for (PlayerId p : {P, PlayerId{101}, PlayerId{102}, PlayerId{103}}) four.teams[{p, 1}] = CT;
  four.kills = {kill(500, 201, T, 101, CT), kill(510, 201, T, 102, CT), kill(520, 201, T, 103, CT),
                kill(1000, P, CT, 201, T)};
  for (auto& k : four.kills) k.round = 1;
  ks = of_player(four, P);
  EXPECT_EQ(ks.at(0).mates_alive, 1u);
  EXPECT_EQ(ks.at(0).foes_alive, 4u);
  EXPECT_DOUBLE_EQ(ks.at(0).score, 10 + 20 + 5 * 4);
}

TEST(OfPlayer, KillScoreTable) {
  struct Case {
    const char* name;
    std::vector<rounds::Kill> kills;
    double first_score;
  };
  // flags builds one kill at tick 1000 with the given weapon and lets change set its flags; none
  // leaves all flags off.
  const auto flags = [](const char* weapon, auto change) { return with(kill(1000, P, CT, 201, T, weapon), change); };
  const auto none = [](rounds::Kill&) {};
  // Only the first kill's score is checked. The double is 44 = 10 + 15 for the round's two kills +
  // 19 for the AWP with no-scope and headshot. Smoke, air and blind together add 24. Each listed
  // special weapon scores 15 against the plain 10, with or without the weapon_ prefix.
  const Case cases[] = {
      {"rifle", {kill(1000, P, CT, 201, T)}, 10},
      {"no-scope headshot awp of a double",
       {flags("awp", [](rounds::Kill& k) { k.no_scope = k.headshot = true; }), kill(1100, P, CT, 202, T)}, 44},
      {"every flag", {flags("ak47", [](rounds::Kill& k) { k.through_smoke = k.in_air = k.blind = true; })}, 34},
      {"three kills", {kill(1000, P, CT, 201, T), kill(1100, P, CT, 202, T), kill(1200, P, CT, 203, T)}, 40},
      {"six kills",
       {kill(1000, P, CT, 201, T), kill(1100, P, CT, 202, T), kill(1200, P, CT, 203, T), kill(1300, P, CT, 204, T),
        kill(1400, P, CT, 205, T), kill(1500, P, CT, 206, T)},
       70},
      {"ssg08", {flags("ssg08", none)}, 15},
      {"knife", {flags("knife", none)}, 15},
      {"taser", {flags("taser", none)}, 15},
      {"deagle", {flags("deagle", none)}, 15},
      {"knife_t", {flags("knife_t", none)}, 15},
      {"revolver", {flags("revolver", none)}, 15},
      {"hegrenade", {flags("weapon_hegrenade", none)}, 15},
      {"bayonet", {flags("bayonet", none)}, 15},
      {"knife_karambit", {flags("knife_karambit", none)}, 15},
      {"m4a1", {flags("m4a1", none)}, 10},
      {"no weapon", {flags("", none)}, 10},
  };
  for (const Case& c : cases) {
    MatchBuilder b;
    b.round_end(6400, CT);
    for (const auto& k : c.kills) b.add(k);
    const auto ks = of_player(b.build(), P);
    ASSERT_EQ(ks.size(), c.kills.size()) << c.name;
    EXPECT_DOUBLE_EQ(ks.at(0).score, c.first_score) << c.name;
  }
}

TEST(OfPlayer, OnlyKillsOfAnOpposingPlayingSideCount) {
  MatchBuilder b;
  // Kills before 3000 fall in round 1 and later ones in round 2.
  b.round_end(3000, CT).round_end(6000, T);
  b.add(kill(1000, P, CT, 101, CT));  // teammate
  b.add(kill(1100, P, CT, P, CT));    // suicide
  b.add(kill(1200, P, 0, 201, T));    // unknown own team
  b.add(kill(1300, P, 1, 202, T));    // spectator side
  b.add(kill(4000, 300, T, 201, CT));
  EXPECT_TRUE(of_player(b.build(), P).empty());
  // An id with no kills gives an empty list.
  EXPECT_TRUE(of_player(b.build(), 999).empty());

  // Only the killer's side must be known and playing. This kill lands in round 2 because its tick
  // follows round 1's end at 3000.
  b.add(kill(4100, P, T, 203, 0));  // victim side unknown: counted
  const auto ks = of_player(b.build(), P);
  ASSERT_EQ(ks.size(), 1u);
  EXPECT_EQ(ks[0].round, 2u);
}

TEST(OfPlayer, RecordFieldsAndJson) {
  MatchBuilder b;
  // Round 2's freeze ends at 9000, so the kill at 10432 is (10432 - 9000) / 64 = 22.375 seconds
  // into its round.
  b.freeze_end(9000);
  b.round_end(5000, T).round_end(20000, CT);
  b.add(with(kill(10432, P, CT, 7, T, "weapon_ak47"), [](rounds::Kill& k) { k.headshot = k.blind = true; }));
  b.add(kill(8990, P, CT, 8, T, "glock"));  // after round 1's grace, before round 2's freeze end
  b.add(kill(200, P, T, 9, CT, "usp_silencer"));
  b.name(7, "bot Ivan");
  // Five a side is recorded for round 2, giving team size 5: all 5 mates, counting the player, are
  // alive, and victim 8, killed at 8990, leaves 4 foes.
  for (PlayerId p = 1; p <= 5; ++p) {
    b.match.teams[{1000 + p, 2}] = CT;
    b.match.teams[{2000 + p, 2}] = T;
  }
  // The kills were added out of tick order, and the records come back sorted by tick.
  const auto ks = of_player(b.build(), P);
  ASSERT_EQ(ks.size(), 3u);
  EXPECT_EQ(ks[0].id, "200-9");
  EXPECT_EQ(ks[0].round, 1u);
  EXPECT_EQ(ks[1].id, "8990-8");
  // A kill before its round's freeze end reports 0 seconds, not a negative time.
  EXPECT_EQ(ks[1].seconds_in_round, 0.0);
  EXPECT_EQ(ks[1].victim_name, "");
  EXPECT_EQ(ks[2].nth_in_round, 2u);
  // The weapon loses its weapon_ prefix and the victim id is written as a string; bullet and
  // hitHeight keep their defaults because with_lines was not applied.
  EXPECT_EQ(base::json::dump_compact(to_json(ks[2])),
            R"({"id":"10432-7","round":2,"tick":10432,"secondsInRound":22.375,"victim":"7","victimName":"bot Ivan",)"
            R"("weapon":"ak47","headshot":true,"noScope":false,"throughSmoke":false,"inAir":false,"blind":true,)"
            R"("matesAlive":5,"foesAlive":4,"nthInRound":2,"roundKills":2,"score":39.0,"bullet":false,"hitHeight":1.0})");
}

TEST(ParseId, UnsignedDecimalWithAnOptionalPlus) {
  // Accepts 64-bit ids, one leading plus and leading zeros. Rejects empty input, a bare or doubled
  // plus, a minus, whitespace on either side, trailing letters and any value past the uint64
  // maximum.
  EXPECT_EQ(parse_id("76561198000000001"), 76561198000000001u);
  EXPECT_EQ(parse_id("+7"), 7u);
  EXPECT_EQ(parse_id("007"), 7u);
  EXPECT_EQ(parse_id("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"", "+", "-7", "7a", " 7", "7 ", "++7", "18446744073709551616", "99999999999999999999"}) {
    EXPECT_EQ(parse_id(bad), std::nullopt) << bad;
  }
}

// The victim 7 has controller slot 8; round 1 is [0, 10000], the last round 2 is [10000, 20000].
struct Bullet {
  // One bullet-camera case: the kill's weapon, tick and smoke flag, the line stored under the
  // victim's slot if any, and whether bullet is expected.
  const char* name;
  const char* weapon;
  std::uint32_t tick;
  bool smoke;
  std::optional<lines::KillLine> line;
  bool bullet;
};

// The parameters come in a different order from KillLine's fields, so a case passes distance first
// and only the rest it changes.
lines::KillLine line(std::optional<double> distance, std::uint32_t penetrated = 0,
                     std::optional<std::int32_t> hitgroup = std::nullopt) {
  return lines::KillLine{distance, hitgroup, penetrated};
}

TEST(WithLines, BulletCameraRules) {
  // A penetration count equal to this value means unknown, and that also denies the bullet.
  constexpr std::uint32_t missing = std::numeric_limits<std::uint32_t>::max();
  // From the cases, bullet needs a line under the victim's slot with zero penetration, a missing
  // distance or one from 250 to 3000 inclusive, no smoke and a firearm. Knives, bayonet, grenade
  // and taser never qualify, while pistols and the weapon_ prefix do.
  const Bullet cases[] = {
      {"no line", "ak47", 5000, false, std::nullopt, false},
      {"no distance", "ak47", 5000, false, line(std::nullopt), true},
      {"too close", "ak47", 5000, false, line(249.9), false},
      {"closest", "ak47", 5000, false, line(250), true},
      {"farthest", "ak47", 5000, false, line(3000), true},
      {"too far", "ak47", 5000, false, line(3000.1), false},
      {"through a wall", "ak47", 5000, false, line(1000, 1), false},
      {"penetration unknown", "ak47", 5000, false, line(1000, missing), false},
      {"through smoke", "ak47", 5000, true, line(1000), false},
      {"prefixed weapon", "weapon_ak47", 5000, false, line(1000), true},
      {"pistol", "usp_silencer_off", 5000, false, line(1000), true},
      {"knife", "knife_karambit", 5000, false, line(1000), false},
      {"bayonet", "bayonet", 5000, false, line(1000), false},
      {"grenade", "hegrenade", 5000, false, line(1000), false},
      {"taser", "taser", 5000, false, line(1000), false},
      {"round 1 near its end", "ak47", 9990, false, line(1000), true},
      {"last round, 65 ticks before its end", "ak47", 19935, false, line(1000), true},
      {"last round, 64 ticks before its end", "ak47", 19936, false, line(1000), false},
      {"last round, no line", "ak47", 15000, false, std::nullopt, false},
  };
  // Only the last round refuses kills 64 or fewer ticks before its end: 20000 - 19936 = 64 is
  // refused and 65 passes, while round 1's kill at 9990 passes.
  for (const Bullet& c : cases) {
    MatchBuilder b;
    b.round_end(10000, CT).round_end(20000, CT);
    b.add(with(kill(c.tick, P, CT, 7, T, c.weapon), [&](rounds::Kill& k) { k.through_smoke = c.smoke; }));
    b.match.slots[7] = 8;
    lines::KillLines ls;
    if (c.line) ls[{c.tick, 8}] = *c.line;
    ls[{c.tick, 7}] = line(1000);  // a line under the wrong slot is never used
    const rounds::DemoMatch m = b.build();
    const auto ks = with_lines(of_player(m, P), m, ls);
    ASSERT_EQ(ks.size(), 1u) << c.name;
    EXPECT_EQ(ks[0].bullet, c.bullet) << c.name;
  }
}

TEST(WithLines, LastRoundEndNearTheTopOfTheTickRange) {
  constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();
  MatchBuilder b;
  // The last round ends at the top of the uint32 range, and a kill 10 ticks before it must still
  // fall inside the 64-tick cut-off with no room above the end tick.
  b.round_end(10000, CT).round_end(top, CT);
  b.add(kill(top - 10, P, CT, 7, T));
  b.match.slots[7] = 8;
  const rounds::DemoMatch m = b.build();
  lines::KillLines ls{{{top - 10, 8}, line(1000)}};
  EXPECT_FALSE(with_lines(of_player(m, P), m, ls).at(0).bullet);
}

TEST(WithLines, HitHeightByHitGroup) {
  // Hit groups 1-8 map to fixed heights whatever the headshot flag; groups 0 and 9 or a missing
  // group give 1.0 for a headshot and 0.78 otherwise.
  const std::pair<std::optional<std::int32_t>, double> groups[] = {
      {1, 1.0}, {2, 0.78}, {3, 0.62}, {4, 0.75}, {5, 0.75}, {6, 0.3}, {7, 0.3}, {8, 0.93},
  };
  // Builds one kill at tick 5000 with its line keyed by slot 8; slot sets the victim's slot, so
  // any other value leaves the victim with no line.
  const auto height = [](std::optional<lines::KillLine> l, bool headshot, std::uint32_t slot = 8) {
    MatchBuilder b;
    b.round_end(10000, CT).round_end(20000, CT);
    b.add(with(kill(5000, P, CT, 7, T), [&](rounds::Kill& k) { k.headshot = headshot; }));
    b.match.slots[7] = slot;
    lines::KillLines ls;
    if (l) ls[{5000, 8}] = *l;
    const rounds::DemoMatch m = b.build();
    return with_lines(of_player(m, P), m, ls).at(0).hit_height;
  };
  for (const auto& [group, h] : groups) {
    EXPECT_DOUBLE_EQ(height(line(1000, 0, group), false), h) << *group;
    EXPECT_DOUBLE_EQ(height(line(1000, 0, group), true), h) << *group;
  }
  for (std::optional<std::int32_t> group : {std::optional<std::int32_t>{0}, std::optional<std::int32_t>{9},
                                            std::optional<std::int32_t>{}}) {
    EXPECT_DOUBLE_EQ(height(line(1000, 0, group), true), 1.0);
    EXPECT_DOUBLE_EQ(height(line(1000, 0, group), false), 0.78);
  }
  // With no line at all the height stays 1.0, even without a headshot.
  EXPECT_DOUBLE_EQ(height(std::nullopt, false), 1.0);
  EXPECT_DOUBLE_EQ(height(line(1000, 0, 6), false, 9), 1.0);  // the victim's slot has no line
}

}  // namespace
}  // namespace demo_movie::kills
