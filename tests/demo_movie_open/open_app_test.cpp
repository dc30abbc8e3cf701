// Deep links, dropped files and the file dialog through the real binary.
#include <gtest/gtest.h>

#include <fstream>

#include "base/process.hpp"
#include "support/app_process.hpp"
#include "support/temp_home.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A 17-digit player id; 16 and 18 digits are refused by the link parser.
const std::string kPlayer = "76561198000000001";

// Writes exactly n bytes so that a link's or drop's size can match the file.
void write_bytes(const std::filesystem::path& p, std::size_t n) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << std::string(n, 'x');
}

TEST(DemoLinks, SecondLaunchHandsItsLinkToTheRunningInstance) {
  testing_support::TempHome home;
  write_bytes(home.root() / "Downloads" / "final.dem", 42);
  // The first instance is minimized so the test can see it restored when the second launch hands
  // over its link.
  testing_support::AppProcess running({}, home.env());
  running.control("window.minimize");

  // The second launch gets the link as its only argument and must exit with code 0 once it has
  // passed the link on.
  base::Command second(testing_support::velmorak_binary(),
                       {"velmorak://demo?name=final.dem&size=42&player=" + kPlayer + "&round=7"});
  second.env = home.env();
  ASSERT_EQ(base::run(second, 10s)->code, 0);

  // The link is announced as an event and then taken by command; a second take returns null, so a
  // pending link is taken once.
  ASSERT_TRUE(running.wait_event("demo-movie://link", 10s));
  auto link = running.command("demo_movie_take_link")["ok"];
  EXPECT_EQ(link["name"], "final.dem");
  EXPECT_EQ(link["player"], kPlayer);
  EXPECT_EQ(link["round"], 7);
  ASSERT_TRUE(link["demoId"].is_string());
  // The 42-byte final.dem in Downloads matches name and size, so the link carries a 32-character
  // demo id.
  EXPECT_EQ(link["demoId"].get<std::string>().size(), 32u);
  EXPECT_EQ(running.command("demo_movie_take_link")["ok"], nullptr);
  EXPECT_EQ(running.control("window.state")["ok"]["minimized"], false);
}

TEST(DemoLinks, StartupLinkWithWrongSizeStillPendsWithoutAnId) {
  testing_support::TempHome home;
  write_bytes(home.root() / "Downloads" / "final.dem", 42);
  // Size 43 matches no file, yet the link still pends, with a null demoId and its other fields
  // intact.
  testing_support::AppProcess app({"velmorak://demo?name=final.dem&size=43&player=" + kPlayer + "&round=7"},
                                  home.env());
  ASSERT_TRUE(app.wait_event("demo-movie://link", 10s));
  EXPECT_EQ(app.command("demo_movie_take_link")["ok"],
            json({{"demoId", nullptr}, {"name", "final.dem"}, {"player", kPlayer}, {"round", 7}}));
  // A refused link does nothing at all.
  app.control("deeplink.open", {{"urls", {"velmorak://demo?name=final.dem&size=42&player=1&round=7"}}});
  EXPECT_FALSE(app.wait_event("demo-movie://link", 500ms));
}

TEST(DemoOpen, DroppedFileAndFileDialog) {
  testing_support::TempHome home;
  write_bytes(home.root() / "Desktop" / "drop.dem", 5);
  write_bytes(home.root() / "picked.DEM", 9);
  testing_support::AppProcess app({}, home.env());

  // A dropped file is found by name and exact size; the same name with 6 bytes gives
  // droppedNotFound.
  auto dropped = app.command("demo_movie_open_dropped", {{"name", "drop.dem"}, {"size", 5}})["ok"];
  EXPECT_EQ(dropped["name"], "drop.dem");
  EXPECT_EQ(dropped["sizeBytes"], 5);
  EXPECT_EQ(app.command("demo_movie_open_dropped", {{"name", "drop.dem"}, {"size", 6}})["err"], "droppedNotFound");

  struct Case {
    json paths;
    json expect;
  };
  // The pick command is sent raw so the test can answer the dialog it opens before waiting for the
  // reply with this id.
  int id = app.send_raw({{"cmd", "demo_movie_pick"}, {"args", json::object()}});
  auto dialog = app.wait_dialog();
  ASSERT_TRUE(dialog);
  // The filter offers only the "dem" extension, yet picked.DEM with an upper-case extension is
  // accepted below.
  EXPECT_EQ((*dialog)["filter"], json({{"name", "CS2 demo"}, {"extensions", {"dem"}}}));
  app.control("dialog.answer", {{"id", (*dialog)["id"]}, {"paths", {(home.root() / "picked.DEM").native()}}});
  auto picked = app.wait_answer(id)["ok"];
  EXPECT_EQ(picked["name"], "picked.DEM");
  EXPECT_EQ(picked["sizeBytes"], 9);

  id = app.send_raw({{"cmd", "demo_movie_pick"}, {"args", json::object()}});
  dialog = app.wait_dialog();
  ASSERT_TRUE(dialog);
  // A dialog answered with null paths gives a null ok rather than an error.
  app.control("dialog.answer", {{"id", (*dialog)["id"]}, {"paths", nullptr}});
  EXPECT_EQ(app.wait_answer(id), json({{"id", id}, {"ok", nullptr}}));

  id = app.send_raw({{"cmd", "demo_movie_pick"}, {"args", json::object()}});
  dialog = app.wait_dialog();
  ASSERT_TRUE(dialog);
  // A chosen path where no file exists answers demoNotFound.
  app.control("dialog.answer", {{"id", (*dialog)["id"]}, {"paths", {(home.root() / "missing.dem").native()}}});
  EXPECT_EQ(app.wait_answer(id)["err"], "demoNotFound");
}

}  // namespace
