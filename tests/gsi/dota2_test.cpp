// Dota 2: sequences of pushes shaped like the game's, through the payload handler.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_game.hpp"

namespace {

using namespace std::chrono_literals;
using gsi_test::Rig;
using Json = nlohmann::json;
using V = std::vector<std::string>;

using gsi_test::kMe;
using gsi_test::show;

// matchid and the counters are Json, so a test can send a number or a text, as the match id row
// does.
struct DotaPush {
  Json matchid = "7712345678";
  std::string game_state = "DOTA_GAMERULES_STATE_GAME_IN_PROGRESS";
  Json clock = 600;  // null: absent
  std::string win_team = "none";
  bool player = true;
  std::string steamid = kMe;
  Json kills = 5;  // null: absent
  Json deaths = 1;
  std::optional<std::string> team = "radiant";
  std::optional<std::string> hero = "npc_dota_hero_shadow_shaman";
  Json events = nullptr;  // null: absent
  std::string token = gsi_test::kToken;
};

// Provider and map blocks are always sent; clock, player, counters, team, hero and events follow
// the fields.
Json doc(const DotaPush& p) {
  Json j = {{"provider", {{"name", "Dota 2"}, {"appid", 570}, {"version", 47}, {"timestamp", 1700000000}, {"steamid", kMe}}},
            {"map",
             {{"name", "start"},
              {"matchid", p.matchid},
              {"game_time", 700},
              {"daytime", true},
              {"game_state", p.game_state},
              {"paused", false},
              {"win_team", p.win_team},
              {"customgamename", ""}}},
            {"auth", {{"token", p.token}}}};
  // Only a non-null clock is written.
  if (!p.clock.is_null()) j["map"]["clock_time"] = p.clock;
  if (p.player) {
    j["player"] = {{"steamid", p.steamid}, {"accountid", "39000001"}, {"name", "me"}, {"activity", "playing"},
                   {"assists", 3},         {"last_hits", 40},          {"gold", 1200}, {"kill_streak", 0}};
    if (!p.kills.is_null()) j["player"]["kills"] = p.kills;
    if (!p.deaths.is_null()) j["player"]["deaths"] = p.deaths;
    if (p.team) j["player"]["team_name"] = *p.team;
  }
  if (p.hero) j["hero"] = {{"id", 27}, {"name", *p.hero}, {"level", 7}, {"alive", true}};
  if (!p.events.is_null()) j["events"] = p.events;
  return j;
}

struct DotaRig : Rig {
  // The same mark as in the CS2 rig: history entries already returned.
  std::size_t seen = 0;
  V post(const Json& j) {
    dota2::on_update(app, j);
    std::lock_guard lock(dota->mu);
    V out;
    for (std::size_t i = seen; i < dota->inner.history.size(); ++i) out.push_back(show(dota->inner.history[i]));
    seen = dota->inner.history.size();
    return out;
  }
  V post(const DotaPush& p) { return post(doc(p)); }
  dota2::Inner inner() {
    std::lock_guard lock(dota->mu);
    return dota->inner;
  }
};

const std::string kHero = "Shadow Shaman";

TEST(Dota2, StreakOfThreeInOnePush) {
  DotaRig r;
  // The first push only records 5 kills and 1 death.
  EXPECT_EQ(r.post(DotaPush{}), V{});
  r.fake.advance(1s);
  auto t = r.fake.now_ms();
  // Kills going from 5 to 8 in one push give three kills of streak r=1, named as the streak grows,
  // then a multi-kill at the third.
  EXPECT_EQ(r.post(DotaPush{.kills = 8}),
            V({"kill w=Shadow Shaman r=1 k=1", "kill w=Shadow Shaman d=DOUBLE KILL r=1 k=2",
               "kill w=Shadow Shaman d=TRIPLE KILL r=1 k=3", "multiKill w=Shadow Shaman d=TRIPLE KILL r=1 k=3"}));
  auto in = r.inner();
  ASSERT_TRUE(in.auto_clip.pending);
  EXPECT_EQ(in.auto_clip.pending->title, "Triple Kill \xC2\xB7 Shadow Shaman");
  // The key is the match id and the streak number.
  EXPECT_EQ(in.auto_clip.key, "7712345678#1");
  EXPECT_EQ(gsi::epoch_ms(in.auto_clip.pending->start), t);
  // The clip runs from the push to 5 s after it.
  EXPECT_EQ(gsi::epoch_ms(in.auto_clip.pending->end), t + 5000);
  // The save must land between 19.9 s and 20.1 s after the kills.
  r.fake.pass(19900ms);
  EXPECT_TRUE(r.fake.saved.empty());
  r.fake.pass(200ms);
  ASSERT_EQ(r.fake.saved.size(), 1u);
}

TEST(Dota2, SequencesAsATable) {
  struct Step {
    DotaPush push;
    V events;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::string h = " w=Shadow Shaman";
  // Worked rows: clock 100, 118 and 136 are 18 s apart and keep streak 1, while 155 is 19 s after
  // 136 and starts streak 2. With team radiant, a radiant win reads as win and a dire win as loss;
  // without a team, the winning side is shown as it is. A repeated post game report adds nothing
  // until another state comes in between. Roshan at game time 1200 counts once per match, so a
  // repeat is skipped, 2400 is new, and match 99 counts 1200 again. Counters that go missing and
  // return at the same 7 and 2 replay nothing. Id 0, as a number or a text, is ignored, and 5544
  // is one match either way, so the streak runs on to three.
  const std::vector<Case> cases = {
      {"gaps of exactly 18 keep the streak, 19 breaks it",
       {{DotaPush{.clock = 90}, {}},
        {DotaPush{.clock = 100, .kills = 6}, {"kill" + h + " r=1 k=1"}},
        {DotaPush{.clock = 118, .kills = 7}, {"kill" + h + " d=DOUBLE KILL r=1 k=2"}},
        {DotaPush{.clock = 136, .kills = 8}, {"kill" + h + " d=TRIPLE KILL r=1 k=3", "multiKill" + h + " d=TRIPLE KILL r=1 k=3"}},
        {DotaPush{.clock = 155, .kills = 9}, {"kill" + h + " r=2 k=1"}}}},
      {"a death ends the streak",
       {{DotaPush{.clock = 90}, {}},
        {DotaPush{.clock = 100, .kills = 6}, {"kill" + h + " r=1 k=1"}},
        {DotaPush{.clock = 101, .kills = 6, .deaths = 3}, {"death" + h}},
        {DotaPush{.clock = 103, .kills = 7, .deaths = 3}, {"kill" + h + " r=2 k=1"}}}},
      {"kills falling are recorded without events",
       {{DotaPush{.kills = 10}, {}}, {DotaPush{.kills = 0}, {}}, {DotaPush{.kills = 1}, {"kill" + h + " r=1 k=1"}}}},
      {"game clock going back below the last kill starts a streak",
       {{DotaPush{.clock = nullptr}, {}},
        {DotaPush{.clock = nullptr, .kills = 6}, {"kill" + h + " r=1 k=1"}},
        {DotaPush{.clock = 600, .kills = 7}, {"kill" + h + " r=2 k=1"}}}},
      {"post game twice gives one match end; leaving and entering gives another",
       {{DotaPush{}, {}},
        {DotaPush{.game_state = "DOTA_GAMERULES_STATE_POST_GAME", .win_team = "radiant"}, {"matchEnd" + h + " d=win"}},
        {DotaPush{.game_state = "DOTA_GAMERULES_STATE_POST_GAME", .win_team = "radiant"}, {}},
        {DotaPush{.game_state = "DOTA_GAMERULES_STATE_DISCONNECT"}, {}},
        {DotaPush{.game_state = "DOTA_GAMERULES_STATE_POST_GAME", .win_team = "dire"}, {"matchEnd" + h + " d=loss"}}}},
      {"match result without a team name, and win team none",
       {{DotaPush{}, {}},
        {DotaPush{.game_state = "DOTA_GAMERULES_STATE_POST_GAME", .win_team = "dire", .team = std::nullopt},
         {"matchEnd" + h + " d=dire"}},
        {DotaPush{.matchid = "2"}, {}},
        {DotaPush{.matchid = "2", .game_state = "DOTA_GAMERULES_STATE_POST_GAME", .win_team = "none"},
         {"matchEnd" + h + " d=none"}}}},
      {"Roshan once per game time and match",
       {{DotaPush{.events = Json::array({{{"game_time", 1200}, {"event_type", "roshan_killed"},
                                       {"killed_by_team", "radiant"}, {"killer_player_id", 3}}})},
         {"roshan d=radiant"}},
        {DotaPush{.events = Json::array({{{"game_time", 1200}, {"event_type", "roshan_killed"}},
                                     {{"game_time", 1300}, {"event_type", "aegis_picked_up"}},
                                     {{"game_time", 2400}, {"event_type", "roshan_killed"}}})},
         {"roshan"}},
        {DotaPush{.matchid = "99", .events = Json::array({{{"game_time", 1200}, {"event_type", "roshan_killed"}}})},
         {"roshan"}}}},
      {"another player's block changes no counter, hero or Roshan, but the match block applies",
       {{DotaPush{}, {}},
        {DotaPush{.game_state = "DOTA_GAMERULES_STATE_POST_GAME", .steamid = "76561198000000002", .kills = 20,
              .hero = "npc_dota_hero_axe", .events = Json::array({{{"game_time", 5}, {"event_type", "roshan_killed"}}})},
         {"matchEnd" + h + " d=none"}},
        {DotaPush{.kills = 6}, {"kill" + h + " r=1 k=1"}}}},
      {"main menu's empty player and a spectator's nested players replay no kills",
       {{DotaPush{.kills = 7, .deaths = 2}, {}},
        {DotaPush{.kills = nullptr, .deaths = nullptr, .hero = std::nullopt}, {}},
        {DotaPush{.kills = nullptr, .deaths = nullptr}, {}},
        {DotaPush{.kills = 7, .deaths = 2}, {}},
        {DotaPush{.kills = 0, .deaths = 0}, {}},
        {DotaPush{.kills = 1, .deaths = 0}, {"kill" + h + " r=1 k=1"}}}},
      {"match id 0 is ignored; a number and a text with the same digits are one id",
       {{DotaPush{.matchid = 5544, .kills = 3}, {}},
        {DotaPush{.matchid = 0, .kills = 4}, {"kill" + h + " r=1 k=1"}},
        {DotaPush{.matchid = "0", .kills = 5}, {"kill" + h + " d=DOUBLE KILL r=1 k=2"}},
        {DotaPush{.matchid = "5544", .kills = 6}, {"kill" + h + " d=TRIPLE KILL r=1 k=3", "multiKill" + h + " d=TRIPLE KILL r=1 k=3"}}}},
      {"wrong token", {{DotaPush{.token = "nope"}, {}}, {DotaPush{.kills = 9, .token = "nope"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DotaRig r;
    int i = 0;
    for (const auto& s : c.steps) {
      // The step number tells failing steps apart.
      SCOPED_TRACE(i++);
      r.fake.advance(1s);
      EXPECT_EQ(r.post(s.push), s.events);
    }
  }
}

TEST(Dota2, WallClockStandsInForAMissingOrFractionalClock) {
  // Both a missing clock and a fractional one make the gap between kills come from the fake wall
  // clock.
  for (Json clock : {Json(nullptr), Json(12.5)}) {
    DotaRig r;
    r.post(DotaPush{.clock = clock});
    r.post(DotaPush{.clock = clock, .kills = 6});
    // 18 s keeps the streak, now two kills long.
    r.fake.advance(18s);
    r.post(DotaPush{.clock = clock, .kills = 7});
    EXPECT_EQ(r.inner().streak_kills, 2u);
    // 18001 ms breaks it, starting streak 2 with one kill.
    r.fake.advance(18001ms);
    r.post(DotaPush{.clock = clock, .kills = 8});
    EXPECT_EQ(r.inner().streak_kills, 1u);
    EXPECT_EQ(r.inner().streak_number, 2u);
  }
}

TEST(Dota2, DeathsRisingByTwoGiveOneDeath) {
  DotaRig r;
  r.post(DotaPush{});
  // Deaths going from 1 to 3 in one push give a single death.
  EXPECT_EQ(r.post(DotaPush{.deaths = 3}), V({"death w=Shadow Shaman"}));
}

TEST(Dota2, RampageClipStartsAtTheFirstKillOfTheStreak) {
  DotaRig r;
  // Kills follow at clock 105 to 125, 5 s apart, all in one streak.
  r.post(DotaPush{.clock = 100});
  // The first kill comes one second after this push.
  auto first = r.fake.now_ms() + 1000;
  for (int k = 1; k <= 5; ++k) {
    r.fake.advance(1s);
    auto ev = r.post(DotaPush{.clock = 100 + k * 5, .kills = 5 + k});
    if (k == 5) {
      EXPECT_EQ(ev, V({"kill w=Shadow Shaman d=RAMPAGE r=1 k=5", "rampage w=Shadow Shaman d=RAMPAGE r=1 k=5"}));
    }
  }
  auto in = r.inner();
  ASSERT_TRUE(in.auto_clip.pending);
  EXPECT_EQ(in.auto_clip.pending->title, "Rampage \xC2\xB7 Shadow Shaman");
  EXPECT_EQ(gsi::epoch_ms(in.auto_clip.pending->start), first);
  // The end is 5 s after the fifth kill.
  EXPECT_EQ(gsi::epoch_ms(in.auto_clip.pending->end), r.fake.now_ms() + 5000);
  // The player dies a second later: saved soon after (its end is 4 s ahead, so 4.5 s).
  r.fake.advance(1s);
  // One more death arrives at clock 130.
  r.post(DotaPush{.clock = 130, .kills = 10, .deaths = 2});
  r.fake.pass(4400ms);
  EXPECT_TRUE(r.fake.saved.empty());
  r.fake.pass(200ms);
  ASSERT_EQ(r.fake.saved.size(), 1u);
  EXPECT_EQ(r.fake.saved[0].title, "Rampage \xC2\xB7 Shadow Shaman");
}

TEST(Dota2, SwitchedOffRequestsNothingButStillHastens) {
  DotaRig r;
  r.post(DotaPush{});
  r.post(DotaPush{.kills = 8});
  ASSERT_TRUE(r.inner().auto_clip.pending);
  // The switch turns off after the triple kill has been requested.
  r.fake.switches.auto_clip_dota = false;
  EXPECT_EQ(r.post(DotaPush{.kills = 9}).size(), 2u);  // kill and multiKill, no new request
  // The pending clip still counts three kills.
  EXPECT_EQ(r.inner().auto_clip.kills, 3u);
  // The death still hastens. No time passed since the clip's end was set 5 s ahead, so the save
  // comes 5.5 s later, inside the 5.6 s that pass.
  r.post(DotaPush{.kills = 9, .deaths = 2});
  r.fake.pass(5600ms);
  ASSERT_EQ(r.fake.saved.size(), 1u);
  EXPECT_EQ(r.fake.saved[0].title, "Triple Kill \xC2\xB7 Shadow Shaman");
}

TEST(Dota2, NewStreakSavesThePendingClipAtOnce) {
  DotaRig r;
  r.post(DotaPush{.clock = 100});
  r.post(DotaPush{.clock = 100, .kills = 8});
  // Clock 130 is 30 s after the kills at 100, past the 18 s gap, so a new streak begins and the
  // pending triple is saved at once.
  r.post(DotaPush{.clock = 130, .kills = 9});
  r.fake.run_due();
  ASSERT_EQ(r.fake.saved.size(), 1u);
  EXPECT_EQ(r.fake.saved[0].title, "Triple Kill \xC2\xB7 Shadow Shaman");
}

TEST(Dota2, PushWithOnlyTheTokenConnects) {
  DotaRig r;
  EXPECT_EQ(dota2::status(r.app).state, "notChecked");
  // A body holding only the token is enough to mark the game connected.
  r.post(Json{{"auth", {{"token", gsi_test::kToken}}}});
  EXPECT_EQ(dota2::status(r.app).state, "connected");
}

TEST(Dota2, NamesAndTitles) {
  // The hero prefix goes, even when it appears twice; runs of underscores split words, and each
  // word gets a capital.
  EXPECT_EQ(dota2::pretty_hero("npc_dota_hero_shadow_shaman"), "Shadow Shaman");
  EXPECT_EQ(dota2::pretty_hero("npc_dota_hero_antimage"), "Antimage");
  EXPECT_EQ(dota2::pretty_hero("npc_dota_hero_npc_dota_hero_x__y_"), "X Y");
  EXPECT_EQ(dota2::pretty_hero("npc_dota_hero_"), "");
  EXPECT_EQ(dota2::pretty_hero("npc_dota_hero_\xC3\x9F" "ar_\xEF\xAC\x82y"), "SSar FLy");
  // Three kills read Triple Kill, four Ultra Kill and nine Rampage; a hero name that is blank or
  // absent leaves the label alone.
  EXPECT_EQ(dota2::clip_title(3, std::string("Oracle")), "Triple Kill \xC2\xB7 Oracle");
  EXPECT_EQ(dota2::clip_title(4, std::string("Oracle")), "Ultra Kill \xC2\xB7 Oracle");
  EXPECT_EQ(dota2::clip_title(9, std::string("Oracle")), "Rampage \xC2\xB7 Oracle");
  EXPECT_EQ(dota2::clip_title(3, std::string("  ")), "Triple Kill");
  EXPECT_EQ(dota2::clip_title(3, std::string("\xC2\xA0\xE2\x80\x83")), "Triple Kill");
  EXPECT_EQ(dota2::clip_title(3, std::nullopt), "Triple Kill");
}

}  // namespace
