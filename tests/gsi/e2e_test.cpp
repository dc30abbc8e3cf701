// The real binary recording the test pattern of a private X server's size: Counter-Strike 2 documents posted with curl make a multi-kill, and an
// automatic clip is saved with its events file.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "recorder/internal.hpp"
#include "support/app_process.hpp"
#include "support/procs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing_support::eventually;

// Posts a document the way a game does; answers the HTTP status curl saw.
std::string curl_post(std::uint16_t port, const Json& doc) {
  base::Command c;
  c.program = "curl";
  c.args = {"-s",           "-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json",
            "-H",           "Expect:",         "--max-time", "60", "--data-binary", doc.dump(),
            "http://127.0.0.1:" + std::to_string(port) + "/"};
  auto out = base::run(c, testing_support::scaled(90s));
  return out ? out->out : out.error();
}

Json cs2_push(const std::string& token, std::uint32_t kills, std::uint32_t deaths, std::uint32_t round_kills) {
  return {{"provider", {{"name", "Counter-Strike: Global Offensive"}, {"appid", 730}, {"steamid", "76561198000000001"}}},
          {"map", {{"mode", "competitive"}, {"name", "de_dust2"}, {"phase", "live"}, {"round", 6}}},
          {"round", {{"phase", "live"}}},
          {"player",
           {{"steamid", "76561198000000001"},
            {"state", {{"health", deaths > 0 ? 0 : 100}, {"round_kills", round_kills}, {"round_killhs", 0}}},
            {"weapons", {{"weapon_0", {{"name", "weapon_awp"}, {"state", "active"}}}}},
            {"match_stats", {{"kills", kills}, {"assists", 0}, {"deaths", deaths}}}}},
          {"auth", {{"token", token}}}};
}

TEST(GsiEndToEnd, MultiKillSavesAnAutomaticClipWithItsEventsFile) {
  // A small screen keeps the test pattern's encoding light on a busy machine.
  auto x = testing_support::Xvfb::start("640x480x24");
  ASSERT_TRUE(x) << x.error();
  testing_support::TempHome home;
  // Counter-Strike 2 only: its listener is then the one port the application listens on.
  home.write_settings({{"clipSeconds", 10}, {"autoClip", true}, {"autoClipDota", false}, {"soundEffects", false},
                       {"fps", 30}});
  auto env = home.env();
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("DISPLAY", x->display());
  testing_support::AppProcess app({}, env);

  // The start-up work prepares the game: a token in "cs2-token" and the listener up on a port of the system's
  // choosing. Dota 2, switched off, has neither.
  auto token_file = home.config() / "cs2-token";
  ASSERT_TRUE(eventually([&] { return app.command("recorder_cs2_status")["ok"]["state"] == "notFound"; }))
      << app.stderr_text();
  std::vector<std::uint16_t> ports;
  ASSERT_TRUE(eventually([&] { return (ports = testing_support::listening_ports(app.pid())).size() == 1; }))
      << ports.size();
  const std::uint16_t cs2_port = ports[0];
  EXPECT_EQ(app.command("recorder_dota2_status")["ok"]["state"], "notChecked");
  auto token = base::read_file(token_file);
  ASSERT_TRUE(token);
  ASSERT_EQ(token->size(), 32u);

  auto started = app.command("recorder_start", Json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << app.stderr_text();
  auto buffer = home.local_data() / "buffer";
  ASSERT_TRUE(eventually([&] { return recorder::segments(buffer).size() >= 4; }, 60s)) << app.stderr_text();

  // A wrong token is answered and changes nothing.
  EXPECT_EQ(curl_post(cs2_port, cs2_push("00000000000000000000000000000000", 0, 0, 0)), "200");
  EXPECT_EQ(app.command("recorder_cs2_status")["ok"]["state"], "notFound");

  // Each push is handled before the next connection is answered, so the pushes count in order.
  EXPECT_EQ(curl_post(cs2_port, cs2_push(*token, 10, 4, 0)), "200");
  EXPECT_TRUE(eventually([&] { return app.command("recorder_cs2_status")["ok"]["state"] == "connected"; }));
  EXPECT_EQ(curl_post(cs2_port, cs2_push(*token, 11, 4, 1)), "200");
  EXPECT_EQ(curl_post(cs2_port, cs2_push(*token, 13, 4, 3)), "200");
  EXPECT_EQ(curl_post(cs2_port, cs2_push(*token, 13, 5, 3)), "200");  // the player dies: the clip is saved soon

  auto saved = app.wait_event("recorder://auto-clip-saved", 60s);
  ASSERT_TRUE(saved) << app.stderr_text();
  EXPECT_EQ((*saved)["title"], "3K \xC2\xB7 Dust II") << saved->dump();
  std::filesystem::path video = (*saved)["path"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(video));
  // The game's own line follows the event.
  EXPECT_TRUE(app.wait_stderr("cs2: auto clip saved (3K \xC2\xB7 Dust II)")) << app.stderr_text();

  auto events_file = video;
  events_file.replace_extension("events.json");
  auto text = base::read_file(events_file);
  ASSERT_TRUE(text) << text.error();
  auto doc = Json::parse(*text);
  EXPECT_EQ(doc["version"], 2);
  EXPECT_EQ(doc["game"], "cs2");
  EXPECT_EQ(doc["map"], "de_dust2");
  EXPECT_TRUE(doc["match"]["id"].get<std::string>().starts_with("de_dust2-"));
  std::vector<std::string> kinds;
  for (const auto& e : doc["events"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "kill"), 3) << text->c_str();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "multiKill"), 1) << text->c_str();

  // Listed again, the clip carries its context and game.
  auto clips = app.command("recorder_clips");
  ASSERT_TRUE(clips.contains("ok")) << clips.dump();
  bool found = false;
  for (const auto& c : clips["ok"]) {
    if (c["path"] != video.native()) continue;
    found = true;
    EXPECT_EQ(c["game"], "cs2");
    EXPECT_EQ(c["context"]["map"], "de_dust2");
    EXPECT_EQ(c["context"]["kills"], 3);
    EXPECT_EQ(c["context"]["multiKill"], 3);
    EXPECT_EQ(c["context"]["rounds"], Json::array({7, 7}));
    EXPECT_EQ(c["context"]["hero"], nullptr);
  }
  EXPECT_TRUE(found) << clips.dump();

  app.command("recorder_stop", Json::object(), 30s);
  app.control("quit");
  EXPECT_EQ(app.wait_exit(30s), 0);
}

}  // namespace
