// Counter-Strike 2: sequences of pushes shaped like the game's, through the payload handler.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_game.hpp"

namespace {

using namespace std::chrono_literals;
using gsi_test::Rig;
using Json = nlohmann::json;

using gsi_test::kMe;
using gsi_test::show;

// What the game posts, trimmed to what matters here; everything is optional as in the real feed.
struct Cs2Push {
  // Defaults describe a live competitive round on de_mirage with 10 match kills and 2 deaths. Each
  // test changes only the fields it needs, and a nullopt leaves its key out of the document.
  std::optional<std::string> map = "de_mirage";
  std::string map_phase = "live";
  // Events number rounds one above this value: round 3 shows as r=4.
  std::optional<std::uint32_t> round = 3;
  std::string mode = "competitive";
  std::optional<std::string> round_phase = "live";
  // bomb and win_team are written only inside a round block, so they need round_phase set.
  std::optional<std::string> bomb = std::nullopt;
  std::optional<std::string> win_team = std::nullopt;
  // false leaves the whole player block out.
  bool player = true;
  std::string steamid = kMe;
  std::uint32_t kills = 10;
  std::uint32_t deaths = 2;
  // Round kills and headshots go into player.state, beside the match totals.
  std::uint32_t round_kills = 0;
  std::uint32_t round_hs = 0;
  // Events show the weapon without its weapon_ prefix, as w=ak47.
  std::string weapon = "weapon_ak47";
  std::string token = gsi_test::kToken;
};

// Provider and auth are always present; the map, round and player blocks follow the optional
// fields.
Json doc(const Cs2Push& p) {
  Json j = {{"provider",
             {{"name", "Counter-Strike: Global Offensive"},
              {"appid", 730},
              {"version", 14057},
              {"steamid", kMe},
              {"timestamp", 1700000000}}},
            {"auth", {{"token", p.token}}}};
  if (p.map) {
    j["map"] = {{"mode", p.mode},
                {"name", *p.map},
                {"phase", p.map_phase},
                {"team_ct", {{"score", 2}, {"name", "CT"}}},
                {"team_t", {{"score", 1}}}};
    // The round number sits inside the map block, so a push without a map carries none.
    if (p.round) j["map"]["round"] = *p.round;
  }
  if (p.round_phase) {
    j["round"] = {{"phase", *p.round_phase}};
    if (p.bomb) j["round"]["bomb"] = *p.bomb;
    if (p.win_team) j["round"]["win_team"] = *p.win_team;
  }
  if (p.player) {
    j["player"] = {
        {"steamid", p.steamid},
        {"name", "me"},
        {"team", "CT"},
        {"activity", "playing"},
        {"state",
         {{"health", 100}, {"armor", 100}, {"money", 800}, {"round_kills", p.round_kills}, {"round_killhs", p.round_hs}}},
        {"weapons",
         {{"weapon_0", {{"name", "weapon_knife"}, {"type", "Knife"}, {"state", "holstered"}}},
          {"weapon_1", {{"name", p.weapon}, {"type", "Rifle"}, {"state", "active"}, {"ammo_clip", 30}}},
          {"weapon_2", {{"name", "weapon_glock"}, {"type", "Pistol"}, {"state", "active"}}}}},
        {"match_stats", {{"kills", p.kills}, {"assists", 1}, {"deaths", p.deaths}, {"mvps", 0}, {"score", 20}}}};
  }
  return j;
}

struct Cs2Rig : Rig {
  // How many history entries earlier posts have already returned.
  std::size_t seen = 0;
  // Posts one document and answers the events it added to the history.
  std::vector<std::string> post(const Json& j) {
    cs2::on_update(app, j);
    // The handler has returned; the history is then read under the game's lock.
    std::lock_guard lock(cs->mu);
    std::vector<std::string> out;
    for (std::size_t i = seen; i < cs->inner.history.size(); ++i) out.push_back(show(cs->inner.history[i]));
    // Moving the mark means the next post answers only its own additions.
    seen = cs->inner.history.size();
    return out;
  }
  std::vector<std::string> post(const Cs2Push& p) { return post(doc(p)); }
  cs2::Inner inner() {
    std::lock_guard lock(cs->mu);
    // A copy taken under the lock, so checks read a settled state.
    return cs->inner;
  }
};

using V = std::vector<std::string>;

TEST(Cs2, KillsHeadshotsAndMultiKill) {
  Cs2Rig r;
  EXPECT_EQ(r.post(Cs2Push{}), V({"roundStart r=4"}));  // the first report of match kills only records them
  // Match kills rose by 2 and round kills are 3, so the two kills are numbered 2 and 3. The one
  // headshot goes to the later kill, and three round kills also give a multi-kill.
  EXPECT_EQ(r.post(Cs2Push{.kills = 12, .round_kills = 3, .round_hs = 1}),
            V({"kill w=ak47 r=4 k=2", "headshot w=ak47 r=4 k=3", "multiKill w=ak47 r=4 k=3"}));
  // Round over with a winner gives the round end before the bomb; unchanged kills add nothing.
  EXPECT_EQ(r.post(Cs2Push{.round_phase = "over", .bomb = "exploded", .win_team = "T", .kills = 12, .round_kills = 3,
                        .round_hs = 1}),
            V({"roundEnd d=T r=4", "bomb d=exploded"}));
  // The round moves from 3 to 4: the new round starts as r=5, while the death in the same push
  // still carries the old round r=4.
  EXPECT_EQ(r.post(Cs2Push{.round = 4, .kills = 12, .deaths = 3, .round_kills = 3, .round_hs = 1}),
            V({"roundStart r=5", "death w=ak47 r=4"}));
  // The first kill of round r=5 counts from 1.
  EXPECT_EQ(r.post(Cs2Push{.round = 4, .kills = 13, .deaths = 3, .round_kills = 1}), V({"kill w=ak47 r=5 k=1"}));
}

TEST(Cs2, EventsFollowTheDocumentsAsATable) {
  struct Step {
    Cs2Push push;
    V events;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Worked rows: with round kills of 0, match kills going from 10 to 12 still give two kills, each
  // numbered 1. A lower kill total resets the baseline silently, so 10, then 2, then 3 gives one
  // kill. A wrong token leaves out even the first round start.
  const std::vector<Case> cases = {
      {"bomb planted while the round stays live: no event",
       {{Cs2Push{}, {"roundStart r=4"}}, {Cs2Push{.bomb = "planted"}, {}}}},
      {"phase over with the bomb exploded",
       {{Cs2Push{}, {"roundStart r=4"}}, {Cs2Push{.round_phase = "over", .bomb = "exploded"}, {"roundEnd r=4", "bomb d=exploded"}}}},
      {"match end then warmup on the same map",
       {{Cs2Push{}, {"roundStart r=4"}},
        {Cs2Push{.map_phase = "gameover", .round_phase = "over", .win_team = "CT"}, {"matchEnd d=de_mirage", "roundEnd d=CT r=4"}},
        {Cs2Push{.map_phase = "gameover", .round_phase = "over"}, {}},
        {Cs2Push{.map_phase = "warmup", .round = 0, .round_phase = "warmup", .kills = 0, .deaths = 0}, {}},
        {Cs2Push{.map_phase = "warmup", .round = 0, .round_phase = "warmup", .kills = 1, .deaths = 0, .round_kills = 1},
         {"kill w=ak47 r=1 k=1"}}}},
      {"round advanced in this payload: events carry the old round",
       {{Cs2Push{.round_phase = "live"}, {"roundStart r=4"}},
        {Cs2Push{.round = 4, .round_phase = "over", .win_team = "CT", .kills = 11, .round_kills = 1},
         {"roundEnd d=CT r=4", "kill w=ak47 r=4 k=1"}}}},
      {"no map: the stored round plus one",
       {{Cs2Push{}, {"roundStart r=4"}}, {Cs2Push{.map = std::nullopt, .kills = 11, .round_kills = 1}, {"kill w=ak47 r=4 k=1"}}}},
      {"another player's state is skipped",
       {{Cs2Push{}, {"roundStart r=4"}}, {Cs2Push{.steamid = "76561198000000002", .kills = 25, .round_kills = 4}, {}}}},
      {"kills going down start a new match without events",
       {{Cs2Push{}, {"roundStart r=4"}}, {Cs2Push{.kills = 2, .deaths = 0}, {}}, {Cs2Push{.kills = 3, .deaths = 0, .round_kills = 1},
                                                                          {"kill w=ak47 r=4 k=1"}}}},
      {"round kills of zero still give at least one",
       {{Cs2Push{}, {"roundStart r=4"}}, {Cs2Push{.kills = 12}, {"kill w=ak47 r=4 k=1", "kill w=ak47 r=4 k=1"}}}},
      {"wrong token changes nothing", {{Cs2Push{.token = "00112233445566778899AABBCCDDEEFF"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cs2Rig r;
    for (const auto& s : c.steps) {
      // Each step comes one second after the last on the fake clock.
      r.fake.advance(1s);
      EXPECT_EQ(r.post(s.push), s.events);
    }
  }
}

TEST(Cs2, MatchIdentity) {
  Cs2Rig r;
  r.post(Cs2Push{});
  auto first = r.inner().gsi.match_id;
  // The id joins the map name and the time in milliseconds of the push that began the match.
  EXPECT_EQ(first, fmt::format("de_mirage-{}", r.fake.now_ms()));
  r.fake.advance(1s);
  r.post(Cs2Push{.map_phase = "gameover"});
  EXPECT_EQ(r.inner().gsi.match_id, first);  // the id stays after the end
  r.fake.advance(1s);
  // Warmup after a game over begins a new match, with a new time in its id.
  r.post(Cs2Push{.map_phase = "warmup"});
  EXPECT_EQ(r.inner().gsi.match_id, fmt::format("de_mirage-{}", r.fake.now_ms()));
  r.fake.advance(1s);
  r.post(Cs2Push{.round = 1});  // the round counter went down
  EXPECT_EQ(r.inner().gsi.match_id, fmt::format("de_mirage-{}", r.fake.now_ms()));
  r.fake.advance(1s);
  // A new map begins a new match, and match_start takes the same time.
  r.post(Cs2Push{.map = "de_inferno"});
  EXPECT_EQ(r.inner().gsi.match_id, fmt::format("de_inferno-{}", r.fake.now_ms()));
  EXPECT_EQ(r.inner().gsi.match_start, r.fake.now_ms());
}

TEST(Cs2, AceCue) {
  struct Case {
    const char* name;
    bool recording, sound;
    std::string mode, phase;
    int aces;
  };
  // The kill and ace events come in every case; only the cue counted by fake.aces depends on
  // recording, the sound effects switch, competitive mode and a live phase.
  for (const auto& c : std::vector<Case>{{"recording, competitive", true, true, "competitive", "live", 1},
                                         {"not recording", false, true, "competitive", "live", 0},
                                         {"sound effects off", true, false, "competitive", "live", 0},
                                         {"deathmatch", true, true, "deathmatch", "live", 0},
                                         {"warmup", true, true, "competitive", "warmup", 0}}) {
    SCOPED_TRACE(c.name);
    Cs2Rig r;
    r.fake.recording = c.recording;
    r.fake.switches.sound_effects = c.sound;
    // Round kills are 4 first, then 5, so the fifth kill is the one that aces.
    r.post(Cs2Push{.map_phase = c.phase, .mode = c.mode, .kills = 14, .round_kills = 4});
    auto ev = r.post(Cs2Push{.map_phase = c.phase, .mode = c.mode, .kills = 15, .round_kills = 5});
    EXPECT_EQ(ev, V({"kill w=ak47 r=4 k=5", "ace w=ak47 r=4 k=5"}));
    EXPECT_EQ(r.fake.aces, c.aces);
  }
}

// Three kills in round 4 on de_mirage, then what ends the wait.
TEST(Cs2, AutoClipEndsAsATable) {
  struct Case {
    const char* name;
    std::vector<Cs2Push> after;  // posted 5 s after the third kill
    double saved_after_s;    // seconds after that push; negative: saved at once
    std::string title;
  };
  // Every case starts from the same three kills, and the pending clip spans the first kill to the
  // third plus 3 s. The hastening rows save 2.5 s later because that end already lies 2 s in the
  // past, matching the 2.5 s floor in the auto-clip tests. With nothing, the save comes 40 s after
  // the push, which is 45 s after the third kill. A round moving to 4 gives the next kill a new
  // key, which hands the pending clip back.
  const std::vector<Case> cases = {
      {"death hastens", {Cs2Push{.kills = 13, .deaths = 3, .round_kills = 3}}, 2.5, "3K \xC2\xB7 Mirage"},
      {"round end hastens", {Cs2Push{.round_phase = "over", .kills = 13, .round_kills = 3}}, 2.5, "3K \xC2\xB7 Mirage"},
      {"match end hastens", {Cs2Push{.map_phase = "gameover", .kills = 13, .round_kills = 3}}, 2.5, "3K \xC2\xB7 Mirage"},
      {"a kill of the next round saves at once",
       {Cs2Push{.round = 4, .kills = 13, .round_kills = 0}, Cs2Push{.round = 4, .kills = 14, .round_kills = 1}}, -1,
       "3K \xC2\xB7 Mirage"},
      {"nothing: one longest wait after the third kill", {Cs2Push{.kills = 13, .round_kills = 3}}, 40,
       "3K \xC2\xB7 Mirage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cs2Rig r;
    r.post(Cs2Push{});
    r.fake.advance(2s);
    auto first_kill_ms = r.fake.now_ms();
    r.post(Cs2Push{.kills = 11, .round_kills = 1});
    r.fake.advance(1s);
    r.post(Cs2Push{.kills = 12, .round_kills = 2});
    r.fake.advance(1s);
    auto third_kill_ms = r.fake.now_ms();
    r.post(Cs2Push{.kills = 13, .round_kills = 3});
    {
      auto in = r.inner();
      ASSERT_TRUE(in.auto_clip.pending);
      // The key ends with the round the events carry.
      EXPECT_TRUE(in.auto_clip.key.ends_with("#4")) << in.auto_clip.key;
      EXPECT_EQ(in.auto_clip.pending->title, "3K \xC2\xB7 Mirage");
      EXPECT_EQ(gsi::epoch_ms(in.auto_clip.pending->start), first_kill_ms);
      EXPECT_EQ(gsi::epoch_ms(in.auto_clip.pending->end), third_kill_ms + 3000);
    }
    // After five seconds with no push, the wait is far from over and nothing is saved.
    r.fake.pass(5000ms);
    EXPECT_TRUE(r.fake.saved.empty());
    for (const auto& p : c.after) r.post(p);
    if (c.saved_after_s < 0) {
      r.fake.run_due();
      ASSERT_EQ(r.fake.saved.size(), 1u);
    } else {
      // The save must land within 100 ms of the expected time, on either side.
      r.fake.pass(std::chrono::milliseconds(static_cast<int>(c.saved_after_s * 1000) - 100));
      EXPECT_TRUE(r.fake.saved.empty());
      r.fake.pass(200ms);
      ASSERT_EQ(r.fake.saved.size(), 1u);
    }
    EXPECT_EQ(r.fake.saved[0].title, c.title);
    EXPECT_EQ(gsi::epoch_ms(r.fake.saved[0].start), first_kill_ms);
    r.fake.pass(120s);
    EXPECT_EQ(r.fake.saved.size(), 1u);  // the same key never saves twice with as many kills
  }
}

TEST(Cs2, NoClipInWarmupOrWhenSwitchedOff) {
  for (bool warmup : {true, false}) {
    Cs2Rig r;
    r.fake.switches.auto_clip = warmup;  // warmup with the switch on; live with it off
    std::string phase = warmup ? "warmup" : "live";
    r.post(Cs2Push{.map_phase = phase});
    // Three kills and a multi-kill are still reported; only the clip is withheld.
    EXPECT_EQ(r.post(Cs2Push{.map_phase = phase, .kills = 13, .round_kills = 3}).size(), 4u);
    r.fake.pass(60s);
    EXPECT_TRUE(r.fake.saved.empty());
    EXPECT_FALSE(r.inner().auto_clip.pending);
  }
}

TEST(Cs2, DeathmatchStreaks) {
  Cs2Rig r;
  // Deathmatch sends no round block, and kills and deaths start at 0.
  Cs2Push p{.mode = "deathmatch", .round_phase = std::nullopt, .kills = 0, .deaths = 0};
  r.post(p);
  // The first kill comes a second after this push, and the streak begins there.
  auto streak_start = r.fake.now_ms() + 1000;
  for (int i = 1; i <= 5; ++i) {
    r.fake.advance(i == 1 ? 1000ms : 10000ms);  // 10000 ms apart continue the streak
    p.kills = static_cast<std::uint32_t>(i);
    p.round_kills = 1;
    r.post(p);
  }
  auto in = r.inner();
  EXPECT_EQ(in.streak_count, 5u);
  ASSERT_TRUE(in.auto_clip.pending);
  EXPECT_EQ(in.auto_clip.pending->title, "5K \xC2\xB7 Mirage");  // never ACE in deathmatch
  // In deathmatch the key joins the match id and the streak's start in milliseconds.
  EXPECT_EQ(in.auto_clip.key, fmt::format("{}~{}", in.gsi.match_id, streak_start));
  // 10001 ms is just past the 10000 ms gap that continues a streak.
  r.fake.advance(10001ms);
  p.kills = 6;
  r.post(p);
  r.fake.run_due();
  EXPECT_EQ(r.inner().streak_count, 1u);  // a new streak, and the old one is saved at once
  ASSERT_EQ(r.fake.saved.size(), 1u);
  EXPECT_EQ(r.fake.saved[0].title, "5K \xC2\xB7 Mirage");
}

TEST(Cs2, DeathmatchWaitsTwelveSeconds) {
  Cs2Rig r;
  Cs2Push p{.mode = "deathmatch", .round_phase = std::nullopt, .kills = 0, .deaths = 0};
  r.post(p);
  // Three kills arrive in one push.
  p.kills = 3;
  r.post(p);
  // The save must land between 11.9 s and 12.1 s after them.
  r.fake.pass(11900ms);
  EXPECT_TRUE(r.fake.saved.empty());
  r.fake.pass(200ms);
  ASSERT_EQ(r.fake.saved.size(), 1u);
  EXPECT_EQ(r.fake.saved[0].title, "3K \xC2\xB7 Mirage");
}

TEST(Cs2, TitleWithoutAMapTitle) {
  Cs2Rig r;
  r.post(Cs2Push{.map = "de_"});
  r.post(Cs2Push{.map = "de_", .kills = 13, .round_kills = 3});
  // de_ gives an empty map title, yet the separator stays after the label.
  EXPECT_EQ(r.inner().auto_clip.pending->title, "3K \xC2\xB7 ");
}

TEST(Cs2, TitleWithABlankMapIsTheLabelAlone) {
  Cs2Rig r;
  r.post(Cs2Push{.map = "\xC2\xA0"});  // a no-break space
  r.post(Cs2Push{.map = "\xC2\xA0", .kills = 13, .round_kills = 3});
  EXPECT_EQ(r.inner().auto_clip.pending->title, "3K");
}

TEST(Cs2, MapTitles) {
  // The cases show the rules: a known prefix and its underscore go, while xx_ is kept; runs of
  // underscores split words and empty words drop; each word starts with a capital; and a name that
  // is dust2 after the prefix becomes Dust II. The escaped cases run non-ASCII first letters
  // through the same capitalizing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de_mirage", "Mirage"},       {"de_ancient_night", "Ancient Night"}, {"cs_office", "Office"},
      {"workshop_map", "Workshop Map"}, {"de_dust2", "Dust II"},           {"dust2", "Dust II"},
      {"de_", ""},                   {"ar_baggage", "Baggage"},             {"xx_dust2", "Xx Dust2"},
      {"de__a__b_", "A B"},          {"de_\xC3\xA9tage", "\xC3\x89tage"},  {"gd_cbble", "Cbble"},
      {"de_\xC3\x9F" "eta", "SSeta"},  {"de_\xEF\xAC\x81re_\xC3\x9F", "FIre SS"},
  };
  for (const auto& [map, title] : cases) EXPECT_EQ(cs2::map_title(map), title) << map;
}

TEST(Cs2, SaveFailureIsReportedNotRetried) {
  Cs2Rig r;
  // Every save answers with this error.
  r.fake.save_error = "notRecording";
  r.post(Cs2Push{});
  // Kills going from 10 to 13 arm the clip; the death in the next push hastens it.
  r.post(Cs2Push{.kills = 13, .deaths = 2, .round_kills = 3});
  r.post(Cs2Push{.kills = 13, .deaths = 3, .round_kills = 3});
  ::testing::internal::CaptureStderr();
  r.fake.pass(60s);
  auto err = ::testing::internal::GetCapturedStderr();
  // There is one attempt in 60 s: the failure is logged to stderr and not tried again.
  EXPECT_EQ(r.fake.saved.size(), 1u);
  EXPECT_NE(err.find("cs2: auto clip not saved: notRecording\n"), std::string::npos) << err;
}

TEST(Cs2, Status) {
  Cs2Rig r;
  EXPECT_EQ(cs2::status(r.app).state, "notChecked");
  r.post(Cs2Push{});
  EXPECT_EQ(cs2::status(r.app).state, "connected");
  // 65 s without a push turns the state back to notChecked.
  r.fake.advance(65s);
  EXPECT_EQ(cs2::status(r.app).state, "notChecked");
}

}  // namespace
