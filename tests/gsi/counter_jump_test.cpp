// A kill counter that jumps by billions between two pushes makes a bounded amount of work in either game.
#include <gtest/gtest.h>

#include <functional>

#include "support/fake_game.hpp"

namespace {

using Json = nlohmann::json;
using gsi_test::kMe;

// Match kills and round kills both take the given count, so a jump moves both counters of the CS2
// handler at once.
Json cs2_push(std::uint32_t kills) {
  return {{"provider", {{"name", "Counter-Strike: Global Offensive"}, {"appid", 730}, {"steamid", kMe}}},
          {"map", {{"mode", "competitive"}, {"name", "de_mirage"}, {"phase", "live"}, {"round", 3}}},
          {"round", {{"phase", "live"}}},
          {"player",
           {{"steamid", kMe},
            {"state", {{"health", 100}, {"round_kills", kills}, {"round_killhs", 0}}},
            {"weapons", {{"weapon_0", {{"name", "weapon_ak47"}, {"state", "active"}}}}},
            {"match_stats", {{"kills", kills}, {"assists", 0}, {"deaths", 0}}}}},
          {"auth", {{"token", gsi_test::kToken}}}};
}

// Carries the count as the player's total kills in a game in progress.
Json dota2_push(std::uint32_t kills) {
  return {{"provider", {{"name", "Dota 2"}, {"appid", 570}, {"steamid", kMe}}},
          {"map",
           {{"name", "start"},
            {"matchid", "7712345678"},
            {"game_state", "DOTA_GAMERULES_STATE_GAME_IN_PROGRESS"},
            {"clock_time", 600},
            {"win_team", "none"}}},
          {"player", {{"steamid", kMe}, {"kills", kills}, {"deaths", 0}, {"team_name", "radiant"}}},
          {"hero", {{"name", "npc_dota_hero_shadow_shaman"}, {"alive", true}}},
          {"auth", {{"token", gsi_test::kToken}}}};
}

// One game of the rig: how a push reaches it, and its lock and shared core.
struct Game {
  const char* name;
  // Builds a push with the given count and hands it to the game's update handler.
  std::function<void(gsi_test::Rig&, std::uint32_t)> post;
  std::function<std::mutex&(gsi_test::Rig&)> mu;
  // The shared core that owns the event history.
  std::function<gsi::GameCore&(gsi_test::Rig&)> core;
  std::function<std::optional<std::uint32_t>(gsi_test::Rig&)> counter;  // read under the lock
};

// Both games sit in one table, so each test runs the same steps against each.
const Game kGames[] = {
    {"cs2", [](gsi_test::Rig& r, std::uint32_t k) { cs2::on_update(r.app, cs2_push(k)); },
     [](gsi_test::Rig& r) -> std::mutex& { return r.cs->mu; },
     [](gsi_test::Rig& r) -> gsi::GameCore& { return r.cs->inner; },
     [](gsi_test::Rig& r) { return r.cs->inner.gsi.kills; }},
    {"dota2", [](gsi_test::Rig& r, std::uint32_t k) { dota2::on_update(r.app, dota2_push(k)); },
     [](gsi_test::Rig& r) -> std::mutex& { return r.dota->mu; },
     [](gsi_test::Rig& r) -> gsi::GameCore& { return r.dota->inner; },
     [](gsi_test::Rig& r) { return std::optional<std::uint32_t>(r.dota->inner.last_kills); }},
};

// Copies the history under the game's lock, so the test reads one consistent snapshot.
gsi::History history_of(const Game& g, gsi_test::Rig& r) {
  std::lock_guard lock(g.mu(r));
  return g.core(r).history;
}

TEST(KillCounterJump, BoundedWorkInEitherGame) {
  for (const auto& c : kGames) {
    SCOPED_TRACE(c.name);
    gsi_test::Rig r;
    // The first push at 0 sets the baseline counter.
    c.post(r, 0);
    const auto before = history_of(c, r).size();
    // A jump of four billion kills arrives in one push.
    c.post(r, 4'000'000'000u);
    const auto history = history_of(c, r);
    std::size_t kills = 0;
    // Only kill entries are counted here; other kinds added alongside them count only toward the
    // bound of 64.
    for (std::size_t i = before; i < history.size(); ++i) kills += history[i].kind == "kill";
    EXPECT_EQ(kills, 32u);
    EXPECT_LE(history.size() - before, 64u);
    {
      std::lock_guard lock(c.mu(r));
      // The stored counter takes the whole jump, although only 32 kills were reported.
      EXPECT_EQ(c.counter(r), 4'000'000'000u);
    }
    // Timers armed for the jump are bounded by the same 32.
    EXPECT_LE(r.fake.timers.size(), 32u);
  }
}

// Every payload trims the history, in either game, whatever it adds: events older than three hours go, and the
// newest 20000 at most stay.
TEST(History, TrimmedAfterEachPayload) {
  for (const auto& c : kGames) {
    SCOPED_TRACE(c.name);
    gsi_test::Rig r;
    const std::uint64_t now = r.fake.now_ms();
    {
      std::lock_guard lock(c.mu(r));
      auto& history = c.core(r).history;
      // Three events one millisecond past the age limit come first, then recent ones up to ten
      // over the cap: 3 + (kHistoryMax + 7) entries.
      for (int i = 0; i < 3; ++i) history.push_back({.kind = "kill", .time = now - gsi::kHistoryAgeMs - 1});
      while (history.size() < gsi::kHistoryMax + 10) history.push_back({.kind = "kill", .time = now - 1000});
    }
    c.post(r, 0);
    const auto history = history_of(c, r);
    // Both rules applied: the three old events went, and the surplus came off the front, leaving
    // exactly the cap.
    EXPECT_EQ(history.size(), gsi::kHistoryMax);
    EXPECT_EQ(history.front().time, now - 1000);

    // Three hours on, a payload that adds nothing leaves none of them.
    r.fake.advance(std::chrono::milliseconds(gsi::kHistoryAgeMs));
    c.post(r, 0);
    // An event from the previous post would now be exactly kHistoryAgeMs old, which still passes,
    // while the ones at now - 1000 are a second past the limit.
    for (const auto& e : history_of(c, r)) EXPECT_GE(e.time, r.fake.now_ms() - gsi::kHistoryAgeMs) << e.kind;
  }
}

}  // namespace
