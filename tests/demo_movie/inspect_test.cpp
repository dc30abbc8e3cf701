// Whole demos written like a short match, read by the parse driver and answered by the inspect, player, kill and
// plan commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "demo_movie/analysis.hpp"
#include "demo_movie/lines.hpp"
#include "demo_movie/parse.hpp"
#include "match_demo.hpp"
#include "support/temp_home.hpp"

namespace {

using demo_movie::rounds::Round;
using match_demo::Death;
using match_demo::MatchDemo;
using match_demo::Player;
using nlohmann::ordered_json;

// The decimal ids of alice and dave, as the commands print them.
const std::string kAlice = "76561198000000001";
const std::string kDave = "76561198000000004";

using match_demo::alice;
using match_demo::bob;
using match_demo::carl;
using match_demo::dave;
using match_demo::short_match;

// A match whose stream holds a command of the unknown kind 20 after its first kills.
std::string with_unknown_command() {
  MatchDemo m("de_test", {alice, carl});
  m.death(100, Death{.victim = 2, .attacker = 0}).freeze_end(200);
  // take() returns the bytes written so far, so the unknown command lands after the first kill and
  // freeze end and before the round end.
  std::string bytes = m.take();
  const std::string unknown("\x14\x05\x00", 3);
  bytes += unknown;
  m.round_end(300, 2);
  bytes += m.finish();
  // The offset from the writer does not count the three inserted bytes, so the 32-bit offset in
  // the header at bytes 8 to 11, least significant byte first, is rewritten to point past them.
  const std::uint32_t offset = m.file_info_offset() + static_cast<std::uint32_t>(unknown.size());
  for (int k = 0; k < 4; ++k) bytes[8 + k] = static_cast<char>(offset >> (8 * k));
  return bytes;
}

// A temporary folder for the test's files. dir refers into temp, so it must be declared after
// temp, and both live as long as the Folder.
struct Folder {
  testing_support::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  // The stream is a temporary that closes at the end of the statement, so the file is complete on
  // disk before the path is returned.
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
};

struct ReadOutcome {
  base::Result<demo_movie::rounds::DemoMatch> match;
  std::string diagnostics;
};

// Runs the tracked parse with a fresh cancel flag, already set when cancelled is true, and a byte
// counter that starts at 0, and captures whatever it prints to stderr.
ReadOutcome read(const std::filesystem::path& path, bool cancelled = false) {
  auto flag = std::make_shared<std::atomic<bool>>(cancelled);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  testing::internal::CaptureStderr();
  auto match = demo_movie::parse::read_tracked(path, flag, counter);
  return {std::move(match), testing::internal::GetCapturedStderr()};
}

TEST(ParseDriver, ReadsTheMatch) {
  Folder f;
  auto r = read(f.write("a.dem", short_match()));
  ASSERT_TRUE(r.match) << r.match.error();
  const auto& m = *r.match;
  EXPECT_EQ(m.map, "de_test");
  EXPECT_EQ(m.rounds, (std::vector<Round>{{1, 64, 1000, 2}, {2, 1100, 2000, 3}}));
  const std::uint64_t a = 76561198000000001ull, b = 76561198000000002ull, d = 76561198000000004ull;
  // The bot is keyed by the small number 3, which also maps to slot 3.
  EXPECT_EQ(m.names, (std::map<std::uint64_t, std::string>{{a, "alice"}, {b, "bob"}, {3, "BOT Carl"}, {d, "dave"}}));
  EXPECT_EQ(m.slots, (std::map<std::uint64_t, std::uint32_t>{{a, 1}, {b, 2}, {3, 3}, {d, 4}}));
  ASSERT_EQ(m.kills.size(), 5u);
  const demo_movie::rounds::Kill world{"world", 0, b, 400, 1, false, false, false, false, false, 0, 2};
  // The third kill, the world death of bob, is compared field by field.
  EXPECT_EQ(m.kills[2], world);
  EXPECT_EQ(m.kills[1].weapon, "awp");
  EXPECT_TRUE(m.kills[1].no_scope);
  EXPECT_EQ(m.kills[3].attacker, 3u);  // the bot
  EXPECT_EQ(m.kills[3].round, 2u);
  EXPECT_EQ(m.damage, (std::map<demo_movie::rounds::PlayerRound, std::uint32_t>{{{a, 1}, 100}}));
  // combat holds each player's combat ticks in order, and a tick can appear twice, as 200 does for
  // alice.
  EXPECT_EQ(m.combat.at(a), (std::vector<std::uint32_t>{200, 200, 256, 320, 1200}));
  EXPECT_EQ(m.combat.at(b), (std::vector<std::uint32_t>{400, 1300}));
  // A clean read prints nothing.
  EXPECT_EQ(r.diagnostics, "");
}

// Rounds from team scores when the demo has no round-end events; the odd user ids, teams and events.
TEST(ParseDriver, RoundsFromScoreChangesAndOddEvents) {
  MatchDemo m("", {alice, bob, carl, dave});
  m.fire(-1, 1);  // before the first tick: counted at tick 0
  m.death(200, Death{.victim = 2, .attacker = 0});
  m.death(300, Death{.victim = 99, .attacker = 0});  // no controller in that slot: no kill, no combat
  m.hurt(350, 1, -1, 30);   // unknown attacker: not recorded
  m.hurt(360, 3, 0, -20);   // negative damage counts as 0
  m.score(500, 2, 1);
  m.score(700, 1, 5);  // neither playing side
  m.death(800, Death{.victim = 258, .attacker = 3});  // user id 258 is slot 3, the bot
  m.score(1000, 3, 1);
  m.score(1500, 2, 2).score(1500, 3, 2);  // both at once: no round
  m.score(1600, 2, 4);                    // two points: no round
  m.controller(1700, Player{1, 76561198000000002ull, "bobby", 3});
  m.fire(1700, 1);
  auto r = read(Folder().write("s.dem", m.finish()));
  ASSERT_TRUE(r.match) << r.match.error();
  EXPECT_EQ(r.match->map, "");
  // With no round-end events, a one-point score change by one side ends a round: side 2 scoring at
  // 500 ends round 1 from tick 0, and side 3 at 1000 ends round 2. The later changes are
  // simultaneous, worth two points, or by a side that is not playing, so they make no round.
  EXPECT_EQ(r.match->rounds, (std::vector<Round>{{1, 0, 500, 2}, {2, 500, 1000, 3}}));
  ASSERT_EQ(r.match->kills.size(), 2u);
  EXPECT_EQ(r.match->kills[1].victim, 3u);
  // The kill at tick 800 comes after the round change at 500, so it counts in round 2.
  EXPECT_EQ(r.match->kills[1].round, 2u);
  const std::uint64_t b = 76561198000000002ull;
  // The fire before the first tick counts at 0, and the fire at 1700, after the controller change,
  // still belongs to bob's id, which now carries the name "bobby".
  EXPECT_EQ(r.match->combat.at(b), (std::vector<std::uint32_t>{0, 1700}));
  EXPECT_EQ(r.match->names.at(b), "bobby");
  EXPECT_FALSE(r.match->combat.contains(99));
  // Only the hurt with both players known counts, with no damage.
  EXPECT_EQ(r.match->damage, (std::map<demo_movie::rounds::PlayerRound, std::uint32_t>{{{76561198000000001ull, 1}, 0}}));
}

TEST(ParseDriver, FailuresAndTheirDiagnostics) {
  Folder f;
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
    std::string diagnostic;
  };
  MatchDemo no_rounds("de_test", {alice, carl});
  no_rounds.freeze_end(10).death(100, Death{.victim = 2, .attacker = 0}).death(110, Death{.victim = 0, .attacker = 2});
  // A junk header and a demo that has kills but no round end both fail as demoUnreadable, each
  // with its own line; the second line reports what was seen, 2 kills and 1 freeze end.
  const Case cases[] = {
      {"junk.dem", "PBDEMS2\x01 and then some", "demoUnreadable",
       "demo movie: not a CS2 demo: Supports only Source 2 replays\n"},
      {"no_rounds.dem", no_rounds.finish(), "demoUnreadable",
       "demo movie: no rounds in the demo (2 kills, 1 freeze ends)\n"},
  };
  for (const Case& c : cases) {
    auto r = read(f.write(c.name, c.bytes));
    ASSERT_FALSE(r.match) << c.name;
    EXPECT_EQ(r.match.error(), c.error) << c.name;
    EXPECT_EQ(r.diagnostics, c.diagnostic) << c.name;
  }
  // A missing file fails the same way but prints nothing.
  auto missing = read(f.dir / "missing.dem");
  EXPECT_EQ(missing.match.error(), "demoUnreadable");
  EXPECT_EQ(missing.diagnostics, "");
  // A pipe put at a checked demo's name is refused at once, by the reading and by the kill lines alike.
  ASSERT_EQ(::mkfifo((f.dir / "pipe.dem").c_str(), 0600), 0);
  EXPECT_EQ(read(f.dir / "pipe.dem").match.error(), "demoUnreadable");
  EXPECT_TRUE(demo_movie::lines::read(f.dir / "pipe.dem").empty());
}

TEST(ParseDriver, ARunThatFailsSaysWhy) {
  Folder f;
  auto r = read(f.write("bad.dem", with_unknown_command()));
  ASSERT_FALSE(r.match);
  EXPECT_EQ(r.match.error(), "demoUnreadable");
  // Only the prefix is fixed; the rest of the line is the reader's own error text.
  EXPECT_TRUE(r.diagnostics.starts_with("demo movie: could not read the demo: ")) << r.diagnostics;
}

TEST(ParseDriver, ACancelledReadAnswersCancelledWithoutADiagnostic) {
  Folder f;
  // The flag is set before reading begins, so even a valid demo yields no match.
  auto r = read(f.write("a.dem", short_match()), true);
  ASSERT_FALSE(r.match);
  EXPECT_EQ(r.match.error(), "cancelled");
  EXPECT_EQ(r.diagnostics, "");
}

TEST(ParseDriver, TheCounterFollowsTheFile) {
  Folder f;
  MatchDemo m("de_test", {alice, carl});
  // 2999 filler packets of 100 bytes each make a file of about 300 KB; after the read the counter
  // equals the file's exact byte count, neither short of it nor past it.
  for (int t = 1; t < 3000; ++t) m.filler(t, std::string(100, static_cast<char>(t)));
  m.round_end(3000, 2);
  const std::string bytes = m.finish();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto match = demo_movie::parse::read_tracked(f.write("big.dem", bytes), std::make_shared<std::atomic<bool>>(false),
                                               counter);
  ASSERT_TRUE(match);
  EXPECT_EQ(counter->load(), bytes.size());
}

TEST(KillLines, DistanceHitGroupAndPenetration) {
  Folder f;
  MatchDemo m("de_test", {alice, carl});
  // Lines are keyed by tick and victim slot, and victim user ids 2 and 258 both land on 3. The
  // death before the first tick is keyed at tick 0, and its distance of 0 and hit group of -1 read
  // as unknown.
  m.death(-1, Death{.victim = 2, .attacker = 0, .distance_m = 0, .hitgroup = -1});
  m.death(100, Death{.victim = 258, .attacker = 0, .distance_m = 2.54f, .hitgroup = 3, .penetrated = -4});
  m.death(120, Death{.victim = 2, .attacker = 0, .penetrated = std::nullopt});
  m.death(130, Death{.victim = -1, .attacker = 0});
  // The death with victim -1 gives no line, so the four deaths give three lines.
  const auto lines = demo_movie::lines::read(f.write("l.dem", m.finish()));
  ASSERT_EQ(lines.size(), 3u);
  const auto& first = lines.at({0, 3});
  EXPECT_FALSE(first.distance);
  EXPECT_FALSE(first.hitgroup);
  EXPECT_EQ(first.penetrated, 0u);
  const auto& second = lines.at({100, 3});
  ASSERT_TRUE(second.distance);
  // A distance_m of 2.54 comes back as 100, a factor of 100 / 2.54.
  EXPECT_NEAR(*second.distance, 100.0, 1e-4);
  EXPECT_EQ(second.hitgroup, 3);
  EXPECT_EQ(second.penetrated, 0u);
  // A penetration count of -4 reads as 0, while an absent one reads as the largest 32-bit value.
  EXPECT_EQ(lines.at({120, 3}).penetrated, 4294967295u);

  testing::internal::CaptureStderr();
  EXPECT_TRUE(demo_movie::lines::read(f.write("junk.dem", "not a demo")).empty());
  EXPECT_TRUE(demo_movie::lines::read(f.write("bad.dem", with_unknown_command())).empty());
  const std::string said = testing::internal::GetCapturedStderr();
  // Stderr from both reads is captured together, so the prefix checked is that of the first
  // message, from the file that is not a demo.
  EXPECT_TRUE(said.starts_with("demo movie: could not read the kill lines: ")) << said;
}

// The commands over an application state, as the shell runs them.
struct DemoCommands : testing::Test {
  Folder folder;
  shell::App app{shell::Folders{folder.dir, folder.dir, folder.dir, folder.dir, folder.dir}};
  // Guards reading, because the event sink and the test body both touch it and events may come
  // from another thread.
  std::mutex mu;
  std::vector<double> reading;

  DemoCommands() {
    app.manage(std::make_shared<demo_movie::DemoMovie>());
    app.set_event_sink([this](std::string_view name, const ordered_json& payload) {
      std::lock_guard lock(mu);
      if (name == "demo-movie://reading") reading.push_back(payload.get<double>());
    });
  }
  demo_movie::DemoMovie& state() { return app.state<demo_movie::DemoMovie>(); }
  std::string open(const std::string& name, const std::string& bytes) {
    // Only registers the written file in the state's id table, without inspecting it; the returned
    // id is dereferenced, so the insert must succeed.
    return *state().ids.insert(folder.write(name, bytes));
  }
  ordered_json kills(const std::string& id, const std::string& player) {
    auto k = demo_movie::demo_movie_kills(state(), id, player);
    // On failure the error text itself is returned as a JSON string, so one EXPECT_EQ can compare
    // either outcome.
    if (!k) return k.error();
    return demo_movie::director::to_json(*k);
  }
};

TEST_F(DemoCommands, InspectPlayersKillsAndPlan) {
  const std::string id = open("a.dem", short_match());
  auto overview = demo_movie::demo_movie_inspect(app, id);
  ASSERT_TRUE(overview) << overview.error();
  // Only alice is in the overview, with her single round of two kills marked best.
  EXPECT_EQ(*overview, ordered_json::parse(R"({"demoId":")" + id + R"(","map":"de_test","players":[
      {"steamId":")" + kAlice + R"(","name":"alice","you":false,"rounds":[
        {"round":1,"label":"2K · AK-47","kills":2,"weapon":"ak47","won":true,"seconds":7.0,"best":true}]}]})"));

  // Everyone with a kill is listed; bob, who has no kill of his own, is left out.
  EXPECT_EQ(*demo_movie::demo_movie_movie_players(state(), id), ordered_json::parse(R"([
      {"steamId":")" + kAlice + R"(","name":"alice","you":false,"kills":2},
      {"steamId":"3","name":"BOT Carl","you":false,"kills":1},
      {"steamId":")" + kDave + R"(","name":"dave","you":false,"kills":1}])"));

  // Each kill id joins its tick and the victim's id, so 256-3 is the bot's death at tick 256.
  // secondsInRound counts from the round start at tick 64, at 64 ticks a second: (256 - 64) / 64 =
  // 3.0 and (320 - 64) / 64 = 4.0.
  const ordered_json expected_kills = ordered_json::parse(R"({"kills":[
      {"id":"256-3","round":1,"tick":256,"secondsInRound":3.0,"victim":"3","victimName":"BOT Carl","weapon":"ak47",
       "headshot":true,"noScope":false,"throughSmoke":false,"inAir":false,"blind":false,"matesAlive":2,"foesAlive":2,
       "nthInRound":1,"roundKills":2,"score":31.0,"bullet":true,"hitHeight":1.0},
      {"id":"320-)" + kDave + R"(","round":1,"tick":320,"secondsInRound":4.0,"victim":")" + kDave + R"(",
       "victimName":"dave","weapon":"awp","headshot":false,"noScope":true,"throughSmoke":false,"inAir":false,
       "blind":false,"matesAlive":2,"foesAlive":1,"nthInRound":2,"roundKills":2,"score":38.0,"bullet":false,
       "hitHeight":0.78}],
    "suggested":[{"id":"256-3","camera":"player","slow":false},
                 {"id":"320-)" + kDave + R"(","camera":"victim","slow":true}]})");
  EXPECT_EQ(kills(id, kAlice), expected_kills);
  // A leading plus is accepted, and an id that is not in the demo gives empty lists rather than an
  // error; text that is not an unsigned decimal gives playerNotInDemo.
  EXPECT_EQ(kills(id, "+" + kAlice), expected_kills);
  EXPECT_EQ(kills(id, "123"), ordered_json::parse(R"({"kills":[],"suggested":[]})"));
  for (const char* bad : {"", "+", "-1", "12a", "18446744073709551616"}) EXPECT_EQ(kills(id, bad), "playerNotInDemo");

  const auto choices = demo_movie::director::read_choices(expected_kills["suggested"]);
  // The plan uses the suggested choices and a default direction.
  auto shots = demo_movie::demo_movie_plan(state(), id, kAlice, *choices, {});
  ASSERT_TRUE(shots);
  // An action shot lasts its tick span at 64 ticks a second: (345 - 64) / 64 = 4.390625 and (435 -
  // 345) / 64 = 1.40625. In the replay each step multiplies its ticks by slow: 134×1 + 13×2 + 32×4
  // + 13×2 + 13×1 = 327 ticks, and 327 / 64 = 5.109375. The replay is seen through dave's eyes
  // around the kill, and the final action shot carries no kill.
  EXPECT_EQ(demo_movie::director::to_json(*shots), ordered_json::parse(R"([
      {"kind":"action","camera":"eyes","subject":")" + kAlice + R"(","round":1,"startTick":64,"endTick":345,
       "target":"","aim":1.0,"killTick":null,"steps":[],"seconds":4.390625,"kills":["256-3","320-)" + kDave + R"("]},
      {"kind":"replay","camera":"eyes","subject":")" + kDave + R"(","round":1,"startTick":160,"endTick":365,
       "target":"","aim":1.0,"killTick":320,"steps":[{"toTick":294,"slow":1},{"toTick":307,"slow":2},
       {"toTick":339,"slow":4},{"toTick":352,"slow":2},{"toTick":365,"slow":1}],"seconds":5.109375,
       "kills":["320-)" + kDave + R"("]},
      {"kind":"action","camera":"eyes","subject":")" + kAlice + R"(","round":1,"startTick":345,"endTick":435,
       "target":"","aim":1.0,"killTick":null,"steps":[],"seconds":1.40625,"kills":[]}])"));
  EXPECT_EQ(demo_movie::demo_movie_plan(state(), id, "x", *choices, {}).error(), "playerNotInDemo");

  // The kill lines were read once: with the file gone the cached ones still serve.
  std::filesystem::remove(folder.dir / "a.dem");
  EXPECT_EQ(kills(id, kAlice), expected_kills);
}

TEST_F(DemoCommands, ReadingProgressRisesToTheEnd) {
  MatchDemo m("de_test", {alice, bob, carl, dave});
  m.death(100, Death{.victim = 2, .attacker = 0}).death(110, Death{.victim = 3, .attacker = 0});
  // 19800 filler packets of 200 bytes, about 4 MB, make the read long enough to send several
  // progress values; these must never fall, the first must be above 0 and the last exactly 1.
  for (int t = 200; t < 20000; ++t) m.filler(t, std::string(200, static_cast<char>(t * 7)));
  m.round_end(20000, 2);
  const std::string id = open("big.dem", m.finish());
  ASSERT_TRUE(demo_movie::demo_movie_inspect(app, id, std::chrono::milliseconds(1)));
  std::lock_guard lock(mu);
  ASSERT_FALSE(reading.empty());
  EXPECT_TRUE(std::is_sorted(reading.begin(), reading.end()));
  EXPECT_GT(reading.front(), 0.0);
  EXPECT_EQ(reading.back(), 1.0);
}

TEST_F(DemoCommands, TheLastInspectedMatchIsTheOneThatAnswers) {
  const std::string a = open("a.dem", short_match());
  const std::string b = open("b.dem", short_match());
  MatchDemo singles("de_test", {alice, carl});
  singles.death(100, Death{.victim = 2, .attacker = 0}).round_end(200, 2);
  const std::string c = open("c.dem", singles.finish());

  // Opening only registers a demo; until it is inspected, the player and kill commands answer
  // demoNotFound.
  EXPECT_EQ(demo_movie::demo_movie_movie_players(state(), a).error(), "demoNotFound");
  EXPECT_EQ(kills(a, kAlice), "demoNotFound");
  ASSERT_TRUE(demo_movie::demo_movie_inspect(app, a));
  // Only single kills without a clutch: nothing to film, and A stays the inspected match.
  EXPECT_EQ(demo_movie::demo_movie_inspect(app, c).error(), "nothingToFilm");
  EXPECT_TRUE(demo_movie::demo_movie_movie_players(state(), a));
  ASSERT_TRUE(demo_movie::demo_movie_inspect(app, b));
  // Inspecting b replaces a, so a answers demoNotFound again, even for a plan.
  EXPECT_EQ(demo_movie::demo_movie_movie_players(state(), a).error(), "demoNotFound");
  EXPECT_EQ(demo_movie::demo_movie_plan(state(), a, kAlice, {}, {}).error(), "demoNotFound");
  EXPECT_TRUE(demo_movie::demo_movie_movie_players(state(), b));

  // An id that was never issued is demoNotFound, while a registered junk file is demoUnreadable;
  // its diagnostic is captured and dropped.
  EXPECT_EQ(demo_movie::demo_movie_inspect(app, std::string(32, 'a')).error(), "demoNotFound");
  const std::string junk = open("junk.dem", "PBDEMS3 and more");
  testing::internal::CaptureStderr();
  EXPECT_EQ(demo_movie::demo_movie_inspect(app, junk).error(), "demoUnreadable");
  testing::internal::GetCapturedStderr();
}

}  // namespace
