// A demo dropped from the Downloads folder, inspected and cut through the real binary.
#include <gtest/gtest.h>

#include <fstream>

#include "match_demo.hpp"
#include "support/app_process.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kAlice = "76561198000000001";

TEST(DemoInspectApp, DroppedDemoInspectedListedAndCut) {
  testing_support::TempHome home;
  const std::string bytes = match_demo::short_match();
  std::filesystem::create_directories(home.root() / "Downloads");
  // The demo is written into the temporary home's Downloads folder, so the open command can find
  // it by its bare name.
  std::ofstream(home.root() / "Downloads" / "match.dem", std::ios::binary) << bytes;
  testing_support::AppProcess app({}, home.env());

  // The dropped file is named together with its byte count, and the answer carries the demoId that
  // every later command uses.
  const json opened = app.command("demo_movie_open_dropped", {{"name", "match.dem"}, {"size", bytes.size()}});
  ASSERT_TRUE(opened.contains("ok")) << opened;
  const std::string id = opened["ok"]["demoId"];

  // Before inspection, the demo is not known to the player listing, so it answers demoNotFound.
  EXPECT_EQ(app.command("demo_movie_movie_players", {{"demoId", id}})["err"], "demoNotFound");
  // Inspection and the kill listing read the demo, and each is given 30s.
  const json overview = app.command("demo_movie_inspect", {{"demoId", id}}, 30s);
  ASSERT_TRUE(overview.contains("ok")) << overview;
  EXPECT_EQ(overview["ok"]["map"], "de_test");
  ASSERT_EQ(overview["ok"]["players"].size(), 1u);
  EXPECT_EQ(overview["ok"]["players"][0]["steamId"], kAlice);
  EXPECT_EQ(overview["ok"]["players"][0]["rounds"][0]["label"], "2K · AK-47");
  // The whole file was read: the last progress event says so.
  const auto reading = app.events("demo-movie://reading");
  ASSERT_FALSE(reading.empty());
  EXPECT_EQ(reading.back(), 1.0);

  // The player list holds everyone with a kill, three here, while the overview lists only alice.
  const json players = app.command("demo_movie_movie_players", {{"demoId", id}})["ok"];
  ASSERT_EQ(players.size(), 3u);
  EXPECT_EQ(players[1], json({{"steamId", "3"}, {"name", "BOT Carl"}, {"you", false}, {"kills", 1}}));

  const json kills = app.command("demo_movie_kills", {{"demoId", id}, {"player", kAlice}}, 30s)["ok"];
  ASSERT_EQ(kills["kills"].size(), 2u);
  EXPECT_EQ(kills["kills"][0]["bullet"], true);
  EXPECT_EQ(kills["kills"][1]["hitHeight"], 0.78);
  EXPECT_EQ(kills["suggested"].size(), 2u);
  // A player text that is not a decimal number is refused; it is not matched by name.
  EXPECT_EQ(app.command("demo_movie_kills", {{"demoId", id}, {"player", "bot"}})["err"], "playerNotInDemo");

  // The plan is built from the suggested choices that the kill listing returned, with the intro
  // on.
  const json plan = app.command("demo_movie_plan", {{"demoId", id}, {"player", kAlice}, {"choices", kills["suggested"]},
                                                   {"direction", {{"intro", true}}}})["ok"];
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[1]["kind"], "replay");
  EXPECT_EQ(plan[1]["killTick"], 320);
  double seconds = 0;
  for (const auto& shot : plan) seconds += shot["seconds"].get<double>();
  // The two action shots and the replay add up to 4.390625 + 5.109375 + 1.40625 = 10.90625
  // seconds.
  EXPECT_DOUBLE_EQ(seconds, 4.390625 + 5.109375 + 1.40625);
}

}  // namespace
