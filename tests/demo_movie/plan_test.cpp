/*
 * Tests director::plan, which turns one player's chosen kills into an ordered list of shots. A
 * plan can hold an optional reveal, action spans around groups of kills, and victim or bullet
 * replays, each with a tick span, optional slow-motion steps and a length in seconds. The file
 * also covers ramp, which shapes those steps around a kill, Shot::length, slow_down, pacing::kept,
 * which cuts idle stretches, and movie_kills with movie_plan. Expected plans are built with the
 * helpers below and compared as compact JSON, so any differing field fails.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "demo_movie/director.hpp"
#include "demo_movie/match_fixture.hpp"
#include "demo_movie/pacing.hpp"

namespace demo_movie::director {
namespace {

using namespace demo_movie::testing;
using kills::MatchKill;

constexpr PlayerId P = 100;
constexpr std::uint32_t top = std::numeric_limits<std::uint32_t>::max();

// Round 1 runs [6400, 9000]; the player was in combat every second of it.
constexpr std::uint32_t S = 6400;
constexpr std::uint32_t E = 9000;
// Equals 7040, the tick seen in the JSON expectations below.
constexpr std::uint32_t t = S + 640;  // a kill ten seconds in

rounds::DemoMatch match_with(std::vector<rounds::Round> rs, std::uint32_t combat_from, std::uint32_t combat_to) {
  rounds::DemoMatch m;
  m.rounds = std::move(rs);
  // The counter is 64-bit, so stepping past a combat_to near the top of the uint32 range ends the
  // loop instead of wrapping.
  for (std::uint64_t c = combat_from; c <= combat_to; c += 64) m.note_combat(P, static_cast<std::uint32_t>(c));
  return m;
}

rounds::DemoMatch one_round() { return match_with({{1, S, E, CT}}, S, E); }

// The id has the form tick-victim, for instance 7040-7; KillChoice entries refer to kills by this
// id.
MatchKill kill_at(std::uint32_t tick, PlayerId victim = 7, std::uint32_t round = 1) {
  MatchKill k;
  k.id = std::to_string(tick) + "-" + std::to_string(victim);
  k.round = round;
  k.tick = tick;
  k.victim = std::to_string(victim);
  return k;
}

Shot action(std::uint32_t from, std::uint32_t to, std::vector<std::string> ids = {}, std::uint32_t round = 1) {
  Shot s;
  s.kind = ShotKind::action;
  s.subject = std::to_string(P);
  s.round = round;
  s.start_tick = from;
  s.end_tick = to;
  s.seconds = (to - from) / 64.0;
  s.kills = std::move(ids);
  return s;
}

Shot reveal(std::uint32_t from, std::uint32_t to, std::string subject = "7") {
  Shot s = action(from, to);
  s.kind = ShotKind::reveal;
  s.subject = std::move(subject);
  return s;
}

// seconds is set by hand because steps stretch the playing time beyond the tick count.
Shot slowed(std::uint32_t from, std::uint32_t to, std::uint32_t kill_tick, std::vector<Step> steps, double seconds,
            std::vector<std::string> ids) {
  Shot s = action(from, to, std::move(ids));
  s.kill_tick = kill_tick;
  s.steps = std::move(steps);
  s.seconds = seconds;
  return s;
}

std::string dump(const std::vector<Shot>& shots) { return base::json::dump_compact(to_json(shots)); }

void expect_plan(const std::vector<Shot>& got, const std::vector<Shot>& want, const char* name) {
  EXPECT_EQ(dump(got), dump(want)) << name;
}

// Every shot is a forward span whose steps stay inside it, whatever the input.
void expect_sound(const std::vector<Shot>& shots) {
  for (const Shot& s : shots) {
    EXPECT_LE(s.start_tick, s.end_tick);
    EXPECT_GE(s.seconds, 0.0);
    std::uint32_t previous = s.start_tick;
    for (const Step& step : s.steps) {
      EXPECT_LE(previous, step.to_tick);
      EXPECT_LE(step.to_tick, s.end_tick);
      previous = step.to_tick;
    }
  }
}

// A 3.5 s lead puts the action 224 ticks before the kill, and the action ends 115 ticks after it;
// the reveal fills the 192 ticks (3 s) before that. A 0.5 s lead is raised to 64 ticks and a 20 s
// lead cut to 512. At 512 the reveal would start at 6336, before the round start, so it starts at
// S. No choice, or a choice naming no known kill, gives no shots.
TEST(Plan, RevealThenOneActionShot) {
  const auto m = one_round();
  const std::vector<MatchKill> ks{kill_at(t)};
  const std::vector<KillChoice> cs{{kill_at(t).id, KillCamera::player, false}};
  expect_plan(plan(m, P, ks, cs, true, 3.5), {reveal(t - 416, t - 224), action(t - 224, t + 115, {kill_at(t).id})},
              "3.5 s");
  EXPECT_DOUBLE_EQ(plan(m, P, ks, cs, true, 3.5).at(0).seconds, 3.0);
  expect_plan(plan(m, P, ks, cs, true, 0.5), {reveal(t - 256, t - 64), action(t - 64, t + 115, {kill_at(t).id})},
              "lead at least 1 s");
  expect_plan(plan(m, P, ks, cs, true, 20), {reveal(S, t - 512), action(t - 512, t + 115, {kill_at(t).id})},
              "lead at most 8 s, reveal from the round start");
  expect_plan(plan(m, P, ks, cs, false, 3.5), {action(t - 224, t + 115, {kill_at(t).id})}, "no intro");
  expect_plan(plan(m, P, ks, {}, true, 3.5), {}, "no choices");
  expect_plan(plan(m, P, ks, std::vector<KillChoice>{{"1-2", KillCamera::player, false}}, true, 3.5), {},
              "unknown kill");
}

TEST(Plan, ShortRevealsAreLeftOut) {
  // A kill 1.5 s into the round: the cursor sits at the round start, leaving nothing to reveal.
  const auto m = one_round();
  const std::vector<MatchKill> ks{kill_at(S + 96)};
  expect_plan(plan(m, P, ks, std::vector<KillChoice>{{ks[0].id, KillCamera::player, false}}, true, 3.5),
              {action(S, S + 96 + 115, {ks[0].id})}, "reveal of 0 ticks");
}

TEST(Plan, KillGroups) {
  const auto m = one_round();
  const auto choose = [](const std::vector<MatchKill>& ks) {
    std::vector<KillChoice> cs;
    for (const auto& k : ks) cs.push_back({k.id, KillCamera::player, false});
    return cs;
  };
  // Kills 512 ticks apart share one action shot. At 600 apart they make two, each with its own
  // 224-tick lead, and only the first gets a reveal.
  std::vector<MatchKill> ks{kill_at(t), kill_at(t + 512, 8)};
  expect_plan(plan(m, P, ks, choose(ks), false, 3.5), {action(t - 224, t + 512 + 115, {ks[0].id, ks[1].id})},
              "512 ticks apart: one group");

  ks = {kill_at(t), kill_at(t + 600, 8)};
  expect_plan(plan(m, P, ks, choose(ks), true, 3.5),
              {reveal(t - 416, t - 224), action(t - 224, t + 115, {ks[0].id}),
               action(t + 600 - 224, t + 600 + 115, {ks[1].id})},
              "600 apart: two groups, one reveal");
  // With 8 s of lead the second group starts inside the first one's tail.
  expect_plan(plan(m, P, ks, choose(ks), true, 8),
              {reveal(S, t - 512), action(t - 512, t + 115, {ks[0].id}), action(t + 88, t + 600 + 115, {ks[1].id})},
              "overlapping groups");

  // Close kills of different rounds never share a group.
  auto two_rounds = match_with({{1, S, E, CT}, {2, E + 100, E + 5000, CT}}, S, E + 5000);
  // The round 1 kill gets a 64-tick lead and a tail cut to E + 128. The round 2 kill starts at E +
  // 236, after its round start at E + 100, and keeps its full 115-tick tail.
  ks = {kill_at(E + 20), kill_at(E + 300, 8, 2)};
  expect_plan(plan(two_rounds, P, ks, choose(ks), false, 1),
              {action(E - 44, E + 128, {ks[0].id}), action(E + 236, E + 415, {ks[1].id}, 2)},
              "rounds part groups; the tail stops 2 s after the round end");

  // The order of the choices does not matter; of two kills at one tick only the first chosen is kept.
  ks = {kill_at(t, 7), kill_at(t, 8), kill_at(t + 100, 9)};
  // ks[1] is chosen before ks[0] at the same tick, so ks[1] is kept with its victim camera and
  // ks[0] appears in no shot.
  const std::vector<KillChoice> cs{{ks[2].id, KillCamera::player, false},
                                   {ks[1].id, KillCamera::victim, false},
                                   {ks[0].id, KillCamera::victim, false}};
  const auto got = plan(m, P, ks, cs, false, 3.5);
  std::string all;
  for (const auto& s : got) {
    for (const auto& id : s.kills) all += id + " ";
  }
  EXPECT_EQ(all.find(ks[0].id), std::string::npos);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[1].kind, ShotKind::replay);
  EXPECT_EQ(got[1].subject, "8");
}

// The round 9 kill matches no round and gives no shot, yet the reveal is spent on its group, so
// the later kill gets none.
TEST(Plan, AGroupWhoseRoundIsUnknownGivesNoShotsButCounts) {
  const auto m = one_round();
  const std::vector<MatchKill> ks{kill_at(S - 2000, 7, 9), kill_at(t)};
  expect_plan(plan(m, P, ks,
                   std::vector<KillChoice>{{ks[0].id, KillCamera::player, false}, {ks[1].id, KillCamera::player, false}},
                   true, 3.5),
              {action(t - 224, t + 115, {ks[1].id})}, "no reveal for the second group");
}

// The slow-motion shape around a kill at t. Each step plays the ticks since the previous step at
// its factor: 1 until t - 26, 2 until t - 13, 4 until t + 19, 2 until t + 32, and 1 until t + 45.
// Over t - 39 to t + 45 that is 13 + 26 + 128 + 26 + 13 = 206 weighted ticks, or 3.21875 s.
const std::vector<Step> slowed_steps{{t - 26, 1}, {t - 13, 2}, {t + 19, 4}, {t + 32, 2}, {t + 45, 1}};

TEST(Plan, BulletReplay) {
  const auto m = one_round();
  MatchKill k = kill_at(t);
  k.bullet = true;
  k.hit_height = 0.62;
  Shot replay;
  replay.kind = ShotKind::replay;
  replay.camera = ShotCamera::bullet;
  replay.subject = "100";
  replay.round = 1;
  replay.start_tick = t - 16;
  replay.end_tick = t + 32;
  replay.target = "7";
  replay.aim = 0.62;
  replay.kill_tick = t;
  // 24 ticks at 8, 8 at 4 and 16 at 2 weigh 192 + 32 + 32 = 256 ticks, which is the 4.0 s set
  // below.
  replay.steps = {{t + 8, 8}, {t + 16, 4}, {t + 32, 2}};
  replay.seconds = 4.0;
  replay.kills = {k.id};
  const auto got = plan(m, P, std::vector<MatchKill>{k}, std::vector<KillChoice>{{k.id, KillCamera::bullet, true}},
                        false, 3.5);
  // The replay splits the action around t - 16 to t + 32, and only the replay lists the kill id.
  expect_plan(got, {action(t - 224, t - 16), replay, action(t + 32, t + 115)}, "bullet");
  EXPECT_EQ(base::json::dump_compact(to_json(got.at(1))),
            R"({"kind":"replay","camera":"bullet","subject":"100","round":1,"startTick":7024,"endTick":7072,)"
            R"("target":"7","aim":0.62,"killTick":7040,"steps":[{"toTick":7048,"slow":8},{"toTick":7056,"slow":4},)"
            R"({"toTick":7072,"slow":2}],"seconds":4.0,"kills":["7040-7"]})");
}

TEST(Plan, SlowedActionInsteadOfABulletReplay) {
  const auto m = one_round();
  const MatchKill k = kill_at(t);
  const std::vector<Shot> want{action(t - 224, t - 39), slowed(t - 39, t + 45, t, slowed_steps, 3.21875, {k.id}),
                               action(t + 45, t + 115)};
  const std::vector<MatchKill> ks{k};
  expect_plan(plan(m, P, ks, std::vector<KillChoice>{{k.id, KillCamera::bullet, false}}, false, 3.5), want,
              "bullet camera without a bullet line");
  expect_plan(plan(m, P, ks, std::vector<KillChoice>{{k.id, KillCamera::player, true}}, false, 3.5), want,
              "slowed player camera");

  // A bullet kill too close to the cursor: here 10 ticks after the round start.
  MatchKill early = kill_at(S + 10);
  // The slow-down would begin before the round start, so the shot starts at S. The ramp keeps its
  // steps from the slowest part on, weighing 29 x 4 + 13 x 2 + 13 x 1 = 155 ticks, and no action
  // shot comes before it.
  early.bullet = true;
  expect_plan(plan(m, P, std::vector<MatchKill>{early},
                   std::vector<KillChoice>{{early.id, KillCamera::bullet, true}}, false, 3.5),
              {slowed(S, S + 55, S + 10, {{S + 29, 4}, {S + 42, 2}, {S + 55, 1}}, 155 / 64.0, {early.id}),
               action(S + 55, S + 125)},
              "bullet kill right after the cursor");
}

TEST(Plan, VictimReplays) {
  const auto m = one_round();
  const MatchKill k = kill_at(t);
  Shot replay;
  replay.kind = ShotKind::replay;
  replay.subject = "7";
  replay.round = 1;
  replay.start_tick = t - 160;
  replay.end_tick = t + 38;
  // The replay goes from 160 ticks before the kill to 38 after it, 198 ticks. The action around it
  // stops and resumes at t + 25, so the replay's last 13 ticks are shown again.
  replay.seconds = 198 / 64.0;
  replay.kills = {k.id};
  const std::vector<MatchKill> ks{k};
  expect_plan(plan(m, P, ks, std::vector<KillChoice>{{k.id, KillCamera::victim, false}}, false, 3.5),
              {action(t - 224, t + 25, {k.id}), replay, action(t + 25, t + 115)}, "victim");

  replay.end_tick = t + 45;
  replay.kill_tick = t;
  replay.steps = slowed_steps;
  // The 134 ticks up to t - 26 play at factor 1 and the rest weigh 193 as with slowed_steps, 327
  // in all.
  replay.seconds = 327 / 64.0;
  expect_plan(plan(m, P, ks, std::vector<KillChoice>{{k.id, KillCamera::victim, true}}, false, 3.5),
              {action(t - 224, t + 25, {k.id}), replay, action(t + 25, t + 115)}, "slowed victim");
}

TEST(Plan, ActionShotsShorterThan38TicksAreDroppedWithTheirKills) {
  // After a victim replay the cursor is 25 ticks past that kill; the next kill at +30 would only be shown by
  // 19 ticks of action before the bullet replay of the kill at +60.
  const auto m = one_round();
  std::vector<MatchKill> ks{kill_at(t, 7), kill_at(t + 30, 8), kill_at(t + 60, 9)};
  ks[2].bullet = true;
  const auto got = plan(m, P, ks,
                        std::vector<KillChoice>{{ks[0].id, KillCamera::victim, false},
                                                {ks[1].id, KillCamera::player, false},
                                                {ks[2].id, KillCamera::bullet, false}},
                        false, 3.5);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].camera, ShotCamera::bullet);
  EXPECT_EQ(got[2].start_tick, t + 44);
  for (const auto& s : got) {
    for (const auto& id : s.kills) EXPECT_NE(id, ks[1].id);
  }
}

TEST(Plan, VictimReplayOfAKillBeforeItsRoundStartStillShowsTheKill) {
  // Round 2 starts at its freeze end, 100 ticks after a kill that already belongs to it.
  const auto m = match_with({{1, 1000, 5000, CT}, {2, 10000, 16000, T}}, 1000, 16000);
  // The shot starts at the kill itself. It lasts 38 ticks plain, or 19 x 4 + 13 x 2 + 13 x 1 = 115
  // weighted ticks slowed, and no reveal or action is planned.
  const MatchKill k = kill_at(9900, 7, 2);
  for (bool slow : {false, true}) {
    const auto got =
        plan(m, P, std::vector<MatchKill>{k}, std::vector<KillChoice>{{k.id, KillCamera::victim, slow}}, true, 3.5);
    ASSERT_EQ(got.size(), 1u) << slow;
    EXPECT_EQ(got[0].start_tick, 9900u);
    EXPECT_EQ(got[0].end_tick, slow ? 9945u : 9938u);
    const std::vector<Step> steps = slow ? std::vector<Step>{{9919, 4}, {9932, 2}, {9945, 1}} : std::vector<Step>{};
    EXPECT_EQ(got[0].steps, steps);
    EXPECT_DOUBLE_EQ(got[0].seconds, slow ? 115 / 64.0 : 38 / 64.0);
    expect_sound(got);
  }
}

TEST(Plan, KillsAtTheTopOfTheTickRangeGiveForwardSpans) {
  const auto m = match_with({{1, top - 3000, top - 100, CT}}, top - 3000, top - 100);
  for (KillCamera camera : {KillCamera::player, KillCamera::victim, KillCamera::bullet}) {
    for (bool slow : {false, true}) {
      // The kill sits 30 ticks below the top, so the 115-tick tail and the later ramp steps must
      // stay inside the range for the spans to run forward.
      MatchKill k = kill_at(top - 30);
      k.bullet = true;
      const auto got =
          plan(m, P, std::vector<MatchKill>{k}, std::vector<KillChoice>{{k.id, camera, slow}}, true, 3.5);
      ASSERT_FALSE(got.empty());
      expect_sound(got);
      bool shown = false;
      for (const auto& s : got) shown = shown || (!s.kills.empty() && s.start_tick <= k.tick && k.tick <= s.end_tick);
      EXPECT_TRUE(shown) << static_cast<int>(camera) << slow;
    }
  }
}

TEST(Ramp, StepsAroundTheKillClampedToTheSpan) {
  struct Case {
    const char* name;
    std::uint32_t start, end, kill;
    std::vector<Step> steps;
  };
  // Steps ending at or before the span start are dropped, and the first step past the span end is
  // cut to that end, with any later steps dropped. An empty or backward span gets no steps. At the
  // demo start, kill 5 plus 19 puts the first step at 24.
  const Case cases[] = {
      {"room on both sides", t - 39, t + 45, t, slowed_steps},
      {"long run-up", t - 160, t + 45, t, slowed_steps},
      {"starts after the slow-down began", t - 10, t + 45, t, {{t + 19, 4}, {t + 32, 2}, {t + 45, 1}}},
      {"ends in the slowest part", t - 39, t + 10, t, {{t - 26, 1}, {t - 13, 2}, {t + 10, 4}}},
      {"all after the slow-down", t + 40, t + 60, t, {{t + 60, 1}}},
      {"kill at the start of the demo", 0, 50, 5, {{24, 4}, {37, 2}, {50, 1}}},
      {"empty span", 100, 100, 100, {}},
      {"start after end", 200, 100, 150, {}},
      {"top of the range", top - 50, top, top - 10, {{top - 36, 1}, {top - 23, 2}, {top, 4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ramp(c.start, c.end, c.kill), c.steps) << c.name;
}

TEST(ShotLength, StepsWeightTheirTicksAndNothingAfterTheLastCounts) {
  Shot s;
  s.start_tick = 0;
  s.end_tick = 100;
  EXPECT_DOUBLE_EQ(s.length(), 100 / 64.0);
  s.steps = {{50, 2}};
  EXPECT_DOUBLE_EQ(s.length(), 100 / 64.0);
  // 10 ticks at 1 plus 10 at 4 is 50; ticks 20 to 100, after the last step, count for nothing.
  s.steps = {{10, 1}, {20, 4}};
  EXPECT_DOUBLE_EQ(s.length(), 50 / 64.0);

  Shot plain = s;
  plain.steps.clear();
  // With every factor 1, no steps are kept and the length stays plain. One factor of 2 keeps both
  // steps and gives 50 + 100 = 150 weighted ticks.
  slow_down(plain, {{50, 1}, {100, 1}});
  EXPECT_TRUE(plain.steps.empty());
  EXPECT_DOUBLE_EQ(plain.seconds, 100 / 64.0);
  slow_down(plain, {{50, 1}, {100, 2}});
  EXPECT_EQ(plain.steps.size(), 2u);
  EXPECT_DOUBLE_EQ(plain.seconds, 150 / 64.0);
}

TEST(Pacing, IdleStretchesLongerThanFiveSecondsAreCut) {
  using Parts = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    std::uint32_t from, to;
    std::vector<std::uint32_t> combat;
    Parts parts;
  };
  // A gap over 320 ticks between consecutive combat ticks is cut, keeping 96 ticks after the
  // earlier one and 128 before the later. For example, 1000 and 1321 keep 900 to 1096 and 1193 to
  // 1500. Ticks outside the span are ignored, and the stretches before the first and after the
  // last combat tick stay.
  const Case cases[] = {
      {"320 ticks apart", 900, 1500, {1000, 1320}, {{900, 1500}}},
      {"321 ticks apart: 224 ticks of the gap remain", 900, 1500, {1000, 1321}, {{900, 1096}, {1193, 1500}}},
      {"unsorted, repeated and outside ticks", 900, 1500, {1321, 1000, 5, 1000, 1600, 1321}, {{900, 1096}, {1193, 1500}}},
      {"the stretches before and after are kept", 0, 5000, {2000, 2100}, {{0, 5000}}},
      {"no combat", 0, 5000, {}, {{0, 5000}}},
      {"several cuts", 900, 3100, {1000, 2000, 3000}, {{900, 1096}, {1872, 2096}, {2872, 3100}}},
      {"ticks on the span's ends", 1000, 3000, {1000, 3000}, {{1000, 1096}, {2872, 3000}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pacing::kept(c.from, c.to, c.combat), c.parts) << c.name;
}

TEST(Plan, IdleStretchesAreCutFromActionShots) {
  rounds::DemoMatch m;
  m.rounds = {{1, S, E, CT}};
  for (std::uint32_t c : {t - 300, t - 200, t + 200}) m.note_combat(P, c);
  m.note_combat(P, t);
  const std::vector<MatchKill> ks{kill_at(t - 200), kill_at(t + 200, 8)};
  const auto got = plan(m, P, ks,
                        std::vector<KillChoice>{{ks[0].id, KillCamera::player, false},
                                                {ks[1].id, KillCamera::player, false}},
                        false, 3.5);
  // Combat at t - 200, t and t + 200: no gap over 320, one shot. With t removed the gap is 400.
  ASSERT_EQ(got.size(), 1u);
  // Without combat at t, the 400-tick gap is cut. The first shot ends 96 ticks after t - 200,
  // short of its 115-tick tail, and the second starts 128 ticks before t + 200.
  m.combat[P] = {t - 300, t - 200, t + 200};
  expect_plan(plan(m, P, ks,
                   std::vector<KillChoice>{{ks[0].id, KillCamera::player, false},
                                           {ks[1].id, KillCamera::player, false}},
                   false, 3.5),
              {action(t - 424, t - 104, {ks[0].id}), action(t + 72, t + 315, {ks[1].id})}, "cut");
}

TEST(CommandBodies, KillsAndPlanFromTheMatch) {
  MatchBuilder b;
  b.round_end(9000, CT);
  b.add(with(kill(t, P, CT, 7, T), [](rounds::Kill& k) { k.headshot = true; }));
  b.add(kill(t + 100, P, CT, 8, T, "knife"));
  // Victims 7 and 8 take slots 8 and 9, so the kill line keyed (t, 8) belongs to the kill of 7 at
  // t, which makes it a bullet kill; the knife kill has no line.
  b.match.slots[7] = 8;
  b.match.slots[8] = 9;
  b.name(P, "me");
  const rounds::DemoMatch m = b.build();
  const lines::KillLines ls{{{t, 8}, lines::KillLine{1000.0, 1, 0}}};

  const MovieKills mk = movie_kills(m, P, ls);
  ASSERT_EQ(mk.kills.size(), 2u);
  EXPECT_TRUE(mk.kills[0].bullet);
  EXPECT_FALSE(mk.kills[1].bullet);
  const auto j = to_json(mk);
  // Here the headshot kill is suggested with the player camera and the knife kill with a slowed
  // victim camera, and the JSON object lists kills first.
  EXPECT_EQ(base::json::dump_compact(j["suggested"]),
            R"([{"id":"7040-7","camera":"player","slow":false},{"id":"7140-8","camera":"victim","slow":true}])");
  EXPECT_EQ(j.begin().key(), "kills");
  EXPECT_EQ(j["kills"].size(), 2u);

  // A default Direction plans like plan with an intro and a 3.5 s lead, and a player with no kills
  // gets empty lists.
  EXPECT_EQ(dump(movie_plan(m, P, ls, mk.suggested, Direction{})),
            dump(plan(m, P, mk.kills, mk.suggested, true, 3.5)));
  EXPECT_TRUE(movie_kills(m, 12345, ls).kills.empty());
  EXPECT_EQ(base::json::dump_compact(to_json(movie_kills(m, 12345, ls))), R"({"kills":[],"suggested":[]})");
}

}  // namespace
}  // namespace demo_movie::director
