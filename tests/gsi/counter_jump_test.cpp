// A kill counter that jumps by billions between two pushes makes a bounded amount of work in either game.
#include <gtest/gtest.h>

#include <functional>

#include "support/fake_game.hpp"

namespace {

using Json = nlohmann::json;
constexpr const char* kMe = "76561198000000001";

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

TEST(KillCounterJump, BoundedWorkInEitherGame) {
  struct Case {
    const char* game;
    std::function<void(gsi_test::Rig&, std::uint32_t)> post;
    std::function<gsi::History(gsi_test::Rig&)> history;
    std::function<std::optional<std::uint32_t>(gsi_test::Rig&)> counter;
  };
  const Case cases[] = {
      {"cs2", [](gsi_test::Rig& r, std::uint32_t k) { cs2::on_update(r.app, cs2_push(k)); },
       [](gsi_test::Rig& r) {
         std::lock_guard lock(r.cs->mu);
         return r.cs->inner.history;
       },
       [](gsi_test::Rig& r) {
         std::lock_guard lock(r.cs->mu);
         return r.cs->inner.gsi.kills;
       }},
      {"dota2", [](gsi_test::Rig& r, std::uint32_t k) { dota2::on_update(r.app, dota2_push(k)); },
       [](gsi_test::Rig& r) {
         std::lock_guard lock(r.dota->mu);
         return r.dota->inner.history;
       },
       [](gsi_test::Rig& r) {
         std::lock_guard lock(r.dota->mu);
         return std::optional<std::uint32_t>(r.dota->inner.last_kills);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.game);
    gsi_test::Rig r;
    c.post(r, 0);
    const auto before = c.history(r).size();
    c.post(r, 4'000'000'000u);
    const auto history = c.history(r);
    std::size_t kills = 0;
    for (std::size_t i = before; i < history.size(); ++i) kills += history[i].kind == "kill";
    EXPECT_EQ(kills, 32u);
    EXPECT_LE(history.size() - before, 64u);
    EXPECT_EQ(c.counter(r), 4'000'000'000u);
    EXPECT_LE(r.fake.timers.size(), 32u);
  }
}

}  // namespace
