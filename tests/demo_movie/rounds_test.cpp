/*
 * Tests how a DemoMatch divides ticks into rounds from freeze ends and round ends, and how it
 * files kills, damage and teams under those rounds. It also tests how ScoreWatch turns score
 * readings into round ends, how weapon names are reduced and shown, and how round highlights for
 * one player are scored, labelled and collected. Most tests build a match with MatchBuilder and
 * read the assembled fields, so the highlight cases depend on the assembly rules checked first.
 */
#include "demo_movie/rounds.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "demo_movie/match_fixture.hpp"

namespace demo_movie::rounds {
namespace {

using namespace demo_movie::testing;

// Largest tick, used to check that a tick plus the grace does not wrap near the top of the range.
constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();

// A round runs from its start tick to its end tick. The start is the last freeze end lying
// strictly between the previous round end (0 for the first round) and this one; with none, it is
// the previous round end. In the first case, round 2 sees 1200 and 1500 after 1000 and starts at
// 1500.
TEST(Assemble, RoundsStartAtTheLastFreezeEndInsideThem) {
  // Round ends are {tick, winning team}; expected rounds are {number, start, end, winner}. A
  // freeze end equal to a round end never starts a round.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> freezes;
    std::vector<RoundEnd> ends;
    std::vector<Round> rounds;
  };
  const Case cases[] = {
      {"freeze ends", {200, 1200, 1500}, {{1000, 2}, {3000, 3}}, {{1, 200, 1000, 2}, {2, 1500, 3000, 3}}},
      {"no freeze ends", {}, {{1000, 2}, {3000, 3}}, {{1, 0, 1000, 2}, {2, 1000, 3000, 3}}},
      {"freeze end on a round end starts nothing", {1000, 3000}, {{1000, 2}, {3000, 3}},
       {{1, 0, 1000, 2}, {2, 1000, 3000, 3}}},
      {"only some rounds have one", {1700}, {{1000, 2}, {3000, 3}, {5000, 2}},
       {{1, 0, 1000, 2}, {2, 1700, 3000, 3}, {3, 3000, 5000, 2}}},
      {"no round ends", {200}, {}, {}},
  };
  // Each case starts from an empty match. The two further inputs to assemble stay empty. With no
  // round ends there are no rounds, even when freeze ends exist.
  for (const Case& c : cases) {
    DemoMatch m;
    m.assemble(c.freezes, c.ends, {}, {});
    EXPECT_EQ(m.rounds, c.rounds) << c.name;
  }
}

// An event goes to the first round whose end plus 32 ticks is at or past its tick. An event after
// the last round's grace still goes to the last round.
TEST(Assemble, EventsGoToTheRoundOfTheirTickWithHalfASecondGrace) {
  struct Case {
    std::uint32_t tick;
    std::uint32_t round;
  };
  MatchBuilder b;
  b.round_end(1000, 2).round_end(3000, 3);
  // 1032 is 1000 + 32 and stays in round 1, while 1033 falls to round 2. 3033 and 90000 pass round
  // 2's grace but stay in round 2 because no round follows.
  const Case cases[] = {{0, 1}, {1000, 1}, {1032, 1}, {1033, 2}, {3032, 2}, {3033, 2}, {90000, 2}};
  for (const Case& c : cases) b.add(kill(c.tick, 1, T, 2, CT));
  const DemoMatch m = b.build();
  // The cases are in tick order, so kills[i] pairs with cases[i].
  ASSERT_EQ(m.kills.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(m.kills[i].round, cases[i].round) << cases[i].tick;

  // With no rounds at all, a kill is still kept, under round 0.
  MatchBuilder none;
  none.add(kill(500, 1, T, 2, CT));
  EXPECT_EQ(none.build().kills.at(0).round, 0u);
}

TEST(Assemble, GraceDoesNotWrapAtTheTopOfTheTickRange) {
  // With 32-bit sums the grace of the second round would wrap to tick 21 and the kill would go to round 3.
  MatchBuilder b;
  b.round_end(100, 2).round_end(top - 10, 3).round_end(top, 2);
  // top - 5 is past round 2's end at top - 10 but within 32 ticks of it, so round 2 is the
  // expected answer.
  b.add(kill(top - 5, 1, T, 2, CT));
  EXPECT_EQ(b.build().kills.at(0).round, 2u);
}

// Damage is summed per {player, round}, with each hurt capped at 100. Hurts to a teammate or to
// oneself add nothing and record no team. Teams are keyed the same way: the dealer's team from a
// hurt or kill always replaces the entry, while a victim's nonzero team only fills an empty one.
TEST(Assemble, TeamsAndDamage) {
  MatchBuilder b;
  b.round_end(1000, 2).round_end(3000, 3);
  b.hurt(100, 1, T, 2, CT, 250);   // capped at 100
  b.hurt(110, 1, T, 2, CT, 30);
  b.hurt(120, 1, T, 3, T, 90);     // team damage: nothing, not even a team
  b.hurt(130, 4, CT, 4, CT, 50);   // self-damage
  b.hurt(1200, 1, 0, 2, CT, 40);   // a different team of the attacker
  b.add(kill(200, 5, T, 6, CT));   // attacker team set
  b.add(kill(300, 5, CT, 7, 0));   // replaces 5's team; victim team 0 is not recorded
  b.add(kill(400, 8, T, 5, 2));    // victim team never replaces
  b.add(kill(500, 0, 0, 9, CT));   // the world: no attacker entry
  const DemoMatch m = b.build();

  // 130 is the capped 250 (100) plus 30. The 90 to teammate 3 adds nothing.
  EXPECT_EQ(m.damage.at({1, 1}), 130u);
  EXPECT_EQ(m.damage.at({1, 2}), 40u);
  // Player 4 only hurt himself, so he has no damage entry.
  EXPECT_FALSE(m.damage.contains({4, 1}));
  EXPECT_FALSE(m.teams.contains({3, 1}));
  EXPECT_FALSE(m.teams.contains({4, 1}));
  EXPECT_FALSE(m.teams.contains({7, 1}));
  // Player 0 (the world) never gets a team entry.
  EXPECT_FALSE(m.teams.contains({0, 1}));
  EXPECT_EQ(m.team_of(1, 1), T);
  EXPECT_EQ(m.team_of(1, 2), 0);  // the hurt's attacker team 0 is recorded as such
  EXPECT_EQ(m.team_of(2, 1), CT);
  // Kill 300 set 5 to CT, and kill 400, where 5 is the victim, left it.
  EXPECT_EQ(m.team_of(5, 1), CT);
  EXPECT_EQ(m.team_of(6, 1), CT);
  EXPECT_EQ(m.team_of(9, 1), CT);
  // An unknown player reads as team 0.
  EXPECT_EQ(m.team_of(42, 1), 0);
}

// note_combat appends each tick per player in call order, keeping duplicates and out-of-order
// ticks. Player 0 is dropped.
TEST(Assemble, NoteCombatKeepsDuplicatesAndIgnoresNobody) {
  DemoMatch m;
  m.note_combat(7, 10);
  m.note_combat(7, 10);
  m.note_combat(0, 11);
  m.note_combat(7, 5);
  EXPECT_EQ(m.combat.at(7), (std::vector<std::uint32_t>{10, 10, 5}));
  EXPECT_FALSE(m.combat.contains(0));
}

// settle records a round end at its tick only when both teams are known and exactly one score rose
// by exactly one since the last settled reading.
TEST(ScoreWatch, OnlyASinglePointOfOneTeamIsARoundEnd) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> two, three;
    std::vector<RoundEnd> rounds;
  };
  const Case cases[] = {
      {"team 2 scores", 8, 5, {{50, 2}}},
      {"team 3 scores", 7, 6, {{50, 3}}},
      {"both at once", 8, 6, {}},
      {"two points", 9, 5, {}},
      {"a decrease", 6, 5, {}},
      {"no change", 7, 5, {}},
      {"a team unknown", 8, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    ScoreWatch w;
    w.current = {7, 5};
    w.settle(10);  // first reading: settles without a round
    w.current = {c.two, c.three};
    w.settle(50);
    EXPECT_EQ(w.rounds, c.rounds) << c.name;
    // settled takes the reading even when no round end is recorded.
    EXPECT_EQ(w.settled, (ScoreWatch::Scores{c.two, c.three})) << c.name;
  }
}

// The first complete reading, {0, 0}, follows an unknown one and counts as nothing. The rises at 3
// and 4 each count, and settle(5) sees no change.
TEST(ScoreWatch, CountsConsecutiveRoundsAndNeverWrapsAtTheTop) {
  ScoreWatch w;
  w.settle(1);
  EXPECT_FALSE(w.settled.team2);
  w.current = {0, 0};
  w.settle(2);
  w.current = {1, 0};
  w.settle(3);
  w.current = {1, 1};
  w.settle(4);
  w.settle(5);
  EXPECT_EQ(w.rounds, (std::vector<RoundEnd>{{3, 2}, {4, 3}}));

  ScoreWatch top_score;
  top_score.current = {top, 5};
  top_score.settle(1);
  // Under unsigned wrap, top to 0 would look like a rise of one; it records nothing.
  top_score.current = {0, 5};
  top_score.settle(2);
  EXPECT_TRUE(top_score.rounds.empty());
}

// most_used_weapon counts kills per weapon name and skips empty names. It returns the highest
// count, the first seen on ties, and nullopt when no kill has a name.
TEST(MostUsedWeapon, HighestCountThenFirstSeenAndNeverEmpty) {
  const auto of = [](std::vector<std::string> names) {
    std::vector<Kill> ks;
    for (auto& n : names) ks.push_back(kill(0, 1, T, 2, CT, n));
    return most_used_weapon(ks);
  };
  // ak47 and awp tie at two each; ak47 was seen first.
  EXPECT_EQ(of({"ak47", "awp", "awp", "ak47"}), "ak47");
  EXPECT_EQ(of({"awp", "ak47", "ak47"}), "ak47");
  EXPECT_EQ(of({"", "", "awp"}), "awp");
  EXPECT_EQ(of({"weapon_ak47", "ak47", "ak47"}), "ak47");
  EXPECT_EQ(of({"", ""}), std::nullopt);
  EXPECT_EQ(of({}), std::nullopt);
}

// shown_weapon maps bare names to the game's display names; knife_t and knife both show as Knife,
// and knife_karambit comes back in capitals. bare_weapon drops a leading "weapon_" and leaves bare
// names as they are.
TEST(Weapons, ShownNames) {
  const std::pair<const char*, const char*> table[] = {
      {"ak47", "AK-47"},       {"m4a1", "M4A4"},         {"m4a1_silencer", "M4A1-S"}, {"awp", "AWP"},
      {"ssg08", "SSG 08"},     {"deagle", "Desert Eagle"}, {"glock", "Glock-18"},   {"usp_silencer", "USP-S"},
      {"famas", "FAMAS"},      {"galilar", "Galil AR"},  {"mac10", "MAC-10"},         {"mp9", "MP9"},
      {"hegrenade", "HE Grenade"}, {"knife", "Knife"},   {"knife_t", "Knife"},        {"p250", "P250"},
      {"knife_karambit", "KNIFE_KARAMBIT"},
  };
  for (const auto& [bare, shown] : table) EXPECT_EQ(shown_weapon(bare), shown) << bare;
  EXPECT_EQ(bare_weapon("weapon_ak47"), "ak47");
  EXPECT_EQ(bare_weapon("ak47"), "ak47");
}

// One round of 100 seconds; player 100 plays for team 3 with mates 101-104 against 201-205.
constexpr PlayerId P = 100;

// One highlight case: the round's winner, the kills and hurts put into the match, and what
// round_highlight should give for P.
struct HighlightCase {
  const char* name;
  std::uint8_t winner;
  std::vector<Kill> kills;
  std::vector<HurtRecord> hurts;
  std::optional<double> score;  // none: no highlight
  const char* label;
  std::optional<std::uint32_t> clutch;
  bool won;
  bool survived;
  bool worth;
};

// Kills by P on CT, one per tick, against victims 201, 202 and so on, all on T.
std::vector<Kill> by_player(std::vector<std::uint32_t> ticks, const char* weapon = "ak47") {
  std::vector<Kill> out;
  PlayerId victim = 201;
  for (auto t : ticks) out.push_back(kill(t, P, CT, victim++, T, weapon));
  return out;
}

// Concatenates kill lists, keeping order.
std::vector<Kill> operator+(std::vector<Kill> a, const std::vector<Kill>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Four mates fall before the player's first kill, and `opponents_down` opponents too.
std::vector<Kill> mates_fall(unsigned opponents_down) {
  std::vector<Kill> out;
  // Mate 101 first kills opponents 205 downward at ticks 300, 310 and so on. Then 201 kills mates
  // 101 to 104 at ticks 601 to 604, leaving P alone against 5 - opponents_down.
  for (PlayerId o = 0; o < opponents_down; ++o) out.push_back(kill(300 + 10 * static_cast<std::uint32_t>(o), 101, CT, 205 - o, T));
  for (PlayerId m = 101; m <= 104; ++m) out.push_back(kill(500 + static_cast<std::uint32_t>(m), 201, T, m, CT));
  return out;
}

// Scores move with one factor at a time. A lost round in which P died takes two kills from 57 to
// 48; 99 damage without kills gives no highlight, while 100 gives 13. A clutch needs all four
// mates down, at least two opponents left and a won round; mates_fall(2) gives 1v3.
TEST(RoundHighlight, ScoresLabelsAndClutches) {
  const auto hs = [](Kill k) { return with(std::move(k), [](Kill& x) { x.headshot = true; }); };
  const std::vector<HighlightCase> cases = {
      {"one kill", CT, by_player({1000}), {}, 19, "1K · AK-47", {}, true, true, false},
      {"two kills a second apart", CT, by_player({1000, 1064}), {}, 57, "2K · AK-47", {}, true, true, true},
      {"two kills 15 s apart", CT, by_player({1000, 1960}), {}, 29, "2K · AK-47", {}, true, true, true},
      {"three kills", CT, by_player({1000, 1064, 1128}), {}, 465, "3K · AK-47", {}, true, true, true},
      {"four kills", CT, by_player({1000, 1064, 1128, 1192}), {}, 873, "4K · AK-47", {}, true, true, true},
      {"ace", CT, by_player({1000, 1064, 1128, 1192, 1256}), {}, 1081, "ACE · AK-47", {}, true, true, true},
      {"six kills", CT, by_player({1000, 1064, 1128, 1192, 1256, 1320}), {}, 1089, "ACE · AK-47", {}, true, true,
       true},
      {"kills out of order", CT, by_player({1064, 1000}), {}, 57, "2K · AK-47", {}, true, true, true},
      {"damage", CT, by_player({1000}),
       {{P, 201, 900, 250, CT, T}, {P, 202, 910, 100, CT, T}, {P, 203, 920, 50, CT, T}}, 29, "1K · AK-47", {}, true,
       true, false},
      {"headshots", CT, {hs(kill(1000, P, CT, 201, T)), hs(kill(1064, P, CT, 202, T))}, {}, 73, "2K · AK-47", {},
       true, true, true},
      {"special kills count once each", CT,
       {with(kill(1000, P, CT, 201, T), [](Kill& k) { k.no_scope = k.in_air = true; }),
        with(kill(1064, P, CT, 202, T), [](Kill& k) { k.blind = true; }),
        with(kill(1128, P, CT, 203, T), [](Kill& k) { k.through_smoke = true; })},
       {}, 477, "3K · AK-47", {}, true, true, true},
      {"weapon bonus", CT, by_player({1000}, "awp") + std::vector<Kill>{kill(1064, P, CT, 202, T, "deagle")}, {}, 61,
       "2K · AWP", {}, true, true, true},
      {"weapon bonus needs the exact name", CT, by_player({1000, 1064}, "weapon_awp"), {}, 57, "2K · AWP", {}, true,
       true, true},
      {"lost and died", T, by_player({1000, 1064}) + std::vector<Kill>{kill(1200, 203, T, P, CT)}, {}, 48,
       "2K · AK-47", {}, false, false, true},
      {"damage only", CT, {}, {{P, 201, 900, 100, CT, T}}, 13, "0K", {}, true, true, false},
      {"too little damage", CT, {}, {{P, 201, 900, 99, CT, T}}, {}, "", {}, false, false, false},
      {"clutch 1v3", CT, mates_fall(2) + by_player({1000, 1064, 1128}), {}, 725, "3K · 1v3 · AK-47", 3, true, true,
       true},
      {"single-kill clutch", CT, mates_fall(2) + by_player({1000}), {}, 679, "1K · 1v3 · AK-47", 3, true, true, true},
      {"one opponent left is no clutch", CT, mates_fall(4) + by_player({1000}), {}, 19, "1K · AK-47", {}, true, true,
       false},
      {"three mates down is no clutch", CT,
       std::vector<Kill>{kill(501, 201, T, 101, CT), kill(502, 201, T, 102, CT), kill(503, 201, T, 103, CT)} +
           by_player({1000}),
       {}, 19, "1K · AK-47", {}, true, true, false},
      {"a lost clutch is none", T, mates_fall(2) + by_player({1000, 1064, 1128}), {}, 459, "3K · AK-47", {}, false,
       true, true},
      {"team kills and suicides do not count", CT,
       {kill(1000, P, CT, 101, CT), kill(1010, P, CT, P, CT), kill(1064, P, CT, 300, 0)}, {}, 10 + 6, "1K · AK-47",
       {}, true, false, false},
  };
  for (const HighlightCase& c : cases) {
    MatchBuilder b;
    b.round_end(6400, c.winner);
    for (const Kill& k : c.kills) b.add(k);
    // Hurts are set directly rather than through hurt(), so they skip that method's cap and
    // filters.
    b.hurts = c.hurts;
    const DemoMatch m = b.build();
    // The match has one round ending at 6400, which is 100 seconds in the header's terms.
    const auto h = round_highlight(m, P, m.rounds.at(0));
    ASSERT_EQ(h.has_value(), c.score.has_value()) << c.name;
    if (!h) continue;
    EXPECT_DOUBLE_EQ(h->score, *c.score) << c.name;
    EXPECT_EQ(h->label(), c.label) << c.name;
    EXPECT_EQ(h->clutch, c.clutch) << c.name;
    EXPECT_EQ(h->won, c.won) << c.name;
    EXPECT_EQ(h->survived, c.survived) << c.name;
    EXPECT_EQ(h->worth_a_video(), c.worth) << c.name;
    EXPECT_EQ(h->player, P);
    EXPECT_EQ(h->round, m.rounds.at(0));
    // The highlight's kills come out in tick order even when added out of order.
    for (std::size_t i = 1; i < h->kills.size(); ++i) EXPECT_LE(h->kills[i - 1].tick, h->kills[i].tick);
  }
}

// label() shows the display name of the stripped weapon, while main_weapon() keeps the bare name.
TEST(RoundHighlight, LabelStripsThePrefixAndShowsTheGameName) {
  MatchBuilder b;
  b.round_end(6400, CT);
  for (const Kill& k : by_player({1000, 1064}, "weapon_m4a1")) b.add(k);
  const DemoMatch m = b.build();
  const auto h = round_highlight(m, P, m.rounds.at(0));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->label(), "2K · M4A4");
  EXPECT_EQ(h->main_weapon(), "m4a1");
}

// highlights keeps, in round order, each round where round_highlight yields one. Round 2 has no
// kill by P and is skipped. Round 3 is lost but still kept, with both its kills.
TEST(Highlights, KeepsTheRoundsThatYieldOneInOrder) {
  MatchBuilder b;
  b.round_end(1000, CT).round_end(2000, CT).round_end(3000, T);
  b.add(kill(500, P, CT, 201, T));
  b.add(kill(2500, P, CT, 202, T));
  b.add(kill(2600, P, CT, 203, T));
  const auto hs = highlights(b.build(), P);
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].round.number, 1u);
  EXPECT_EQ(hs[1].round.number, 3u);
  EXPECT_EQ(hs[1].kills.size(), 2u);
}

}  // namespace
}  // namespace demo_movie::rounds
