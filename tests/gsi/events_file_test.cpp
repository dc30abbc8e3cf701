// The events file: written byte for byte, read back into the clip context.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.hpp"
#include "clip_context/clip_context.hpp"
#include "support/fake_game.hpp"
#include "gsi/gsi.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

// Event times are wall-clock milliseconds since the epoch, and W is the window start built from
// this value; a file's "t" is (time − kStart) / 1000 seconds, so kStart + 12345 is written as
// 12.345.
const std::uint64_t kStart = 1'700'000'000'000;
const gsi::Wall W = gsi::from_epoch_ms(kStart);

// Only kind and time are set. Every other field keeps its default, and the expected text below
// shows that unset fields get no key in the file.
gsi::GameEvent ev(std::string_view kind, std::uint64_t time) {
  gsi::GameEvent e;
  e.kind = kind;
  e.time = time;
  return e;
}

// Binary mode writes the text byte for byte, which the byte-order-mark and bad UTF-8 cases need.
// The temporary stream flushes and closes at the end of the statement, so the file is complete
// before it is read.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// The window runs from W to W + 30s and takes both ends. roundStart at −1 ms and bomb at +30001 ms
// fall outside; kill at 0 and death at +30000 stay in.
TEST(EventsFile, WrittenByteForByte) {
  testing_support::TempDir dir;
  auto video = dir.path() / "Velmorak_2026-03-14_21-07-05.mp4";
  gsi::History h;
  h.push_back(ev("roundStart", kStart - 1));  // a millisecond before the start
  auto kill = ev("kill", kStart);
  kill.weapon = "ak47";
  kill.round = 4;
  kill.round_kills = 1;
  h.push_back(kill);
  auto end = ev("roundEnd", kStart + 12345);
  end.detail = "CT \"quoted\" \xC3\xA9";
  h.push_back(end);
  h.push_back(ev("death", kStart + 30000));  // at the end: kept
  h.push_back(ev("bomb", kStart + 30001));   // a millisecond after: left out

  // The map's leading space survives into the file. A map that is not blank is written as given,
  // not trimmed.
  ASSERT_TRUE(gsi::write_events(video, "cs2", std::string(" de_mirage"), gsi::MatchRef{"de_mirage-1", kStart}, h, W,
                                W + 30s));
  const std::string expected = R"({
  "version": 2,
  "game": "cs2",
  "map": " de_mirage",
  "match": {
    "id": "de_mirage-1",
    "startedAtMs": 1700000000000
  },
  "events": [
    {
      "t": 0.0,
      "kind": "kill",
      "round": 4,
      "roundKills": 1,
      "weapon": "ak47"
    },
    {
      "t": 12.345,
      "kind": "roundEnd",
      "detail": "CT \"quoted\" )" "\xC3\xA9" R"("
    },
    {
      "t": 30.0,
      "kind": "death"
    }
  ]
})";
  // The events file is named after the video, with ".mp4" replaced by ".events.json".
  auto path = dir.path() / "Velmorak_2026-03-14_21-07-05.events.json";
  EXPECT_EQ(*base::read_file(path), expected);
  // The video itself was never created, so a count of one means only the events file exists and no
  // temporary file was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST(EventsFile, MapAndMatchLeftOutWhenNotGiven) {
  testing_support::TempDir dir;
  gsi::History h{ev("roshan", kStart + 1000)};
  // The three maps are spaces only, no map at all, and a string of Unicode spaces. Each one is
  // blank, so no "map" key is written; with no match either, all three give the same text.
  for (std::optional<std::string> map : {std::optional<std::string>("   "), std::optional<std::string>(),
                                         std::optional<std::string>("\xC2\xA0\xE3\x80\x80")}) {
    // The same file name is reused on each pass, so each write replaces the previous one. The
    // roshan event at kStart + 1000 becomes "t": 1.0.
    ASSERT_TRUE(gsi::write_events(dir.path() / "a.mp4", "dota2", map, std::nullopt, h, W, W + 5s));
    EXPECT_EQ(*base::read_file(dir.path() / "a.events.json"),
              "{\n  \"version\": 2,\n  \"game\": \"dota2\",\n  \"events\": [\n    {\n      \"t\": 1.0,\n"
              "      \"kind\": \"roshan\"\n    }\n  ]\n}");
  }
}

// One event is 1 ms before W and the other 1 ms past W + 10s, so the window is empty. The call
// returns false and leaves the old file untouched.
TEST(EventsFile, EmptyWindowWritesNothingAndKeepsAnOldFile) {
  testing_support::TempDir dir;
  write(dir.path() / "a.events.json", "old");
  gsi::History h{ev("kill", kStart - 1), ev("kill", kStart + 10001)};
  EXPECT_FALSE(gsi::write_events(dir.path() / "a.mp4", "cs2", std::nullopt, std::nullopt, h, W, W + 10s));
  EXPECT_EQ(*base::read_file(dir.path() / "a.events.json"), "old");
}

// The folder does not exist, so opening fails with ENOENT. The call still returns true because the
// window held an event, and the failure is only reported on stderr under the game's name.
TEST(EventsFile, FailedWriteIsReportedAndStillCounts) {
  testing_support::TempDir dir;
  gsi::History h{ev("kill", kStart)};
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(gsi::write_events(dir.path() / "missing" / "a.mp4", "cs2", std::nullopt, std::nullopt, h, W, W + 1s));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cs2: could not write events: No such file or directory (os error 2)\n");
}

// Finishing a clip asks Counter-Strike 2 first and Dota 2 only when it had nothing.
TEST(EventsFile, GameWritersTakeTheirOwnHistory) {
  // The rig's fake games each hold their own history. Counter-Strike 2 has a kill at +0.5 s, and
  // Dota 2 has a kill at +20 s whose weapon is a hero name.
  testing_support::TempDir dir;
  gsi_test::Rig rig;
  rig.cs->inner.gsi.map = "de_nuke";
  rig.cs->inner.gsi.match_id = "de_nuke-5";
  rig.cs->inner.gsi.match_start = 5;
  rig.cs->inner.history.push_back(ev("kill", kStart + 500));
  rig.dota->inner.match_id = "77";
  rig.dota->inner.match_start = 9;
  auto hero_kill = ev("kill", kStart + 20000);
  hero_kill.weapon = "Oracle";
  rig.dota->inner.history.push_back(hero_kill);

  auto video = dir.path() / "clip.mp4";
  // The window W..W+1s contains the Counter-Strike 2 kill, so its map and match are written and
  // then read back.
  EXPECT_TRUE(cs2::write_events(rig.app, video, W, W + 1s));
  auto cs = clip_context::read(video);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->game, "cs2");
  EXPECT_EQ(cs->context.map, "de_nuke");
  EXPECT_EQ(cs->context.match_id, "de_nuke-5");

  auto later = dir.path() / "later.mp4";
  // In the later window, 10 s to 30 s, Counter-Strike 2 has nothing and writes nothing. Dota 2 has
  // its +20 s kill, so it writes the file.
  EXPECT_FALSE(cs2::write_events(rig.app, later, W + 10s, W + 30s));
  EXPECT_TRUE(dota2::write_events(rig.app, later, W + 10s, W + 30s));
  auto d = clip_context::read(later);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->game, "dota2");
  // Dota 2 never set a map, so none appears. The hero comes from the kill's weapon field, and
  // kills counts that one event.
  EXPECT_EQ(d->context, (ClipContext{.match_id = "77", .match_started_at_ms = 9, .kills = 1, .hero = "Oracle"}));
}

// A game of nullopt means the read must fail; otherwise both the game and the context must match.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<std::string> game;  // none: no context
  ClipContext context;
};

// cs wraps an events array in a minimal cs2 document.
TEST(ClipContext, ReadAsATable) {
  auto cs = [](std::string events) { return R"({"version":2,"game":"cs2","events":[)" + events + "]}"; };
  // The cases pin these rules. "kill" and "headshot" count as kills. multiKill, ace and rampage
  // set the best multi-kill from roundKills, capped at 5; a value of 2 or less counts as none.
  // Rounds are the minimum and maximum round seen, so 7, 3, 5 gives [3, 7]. Any field with the
  // wrong type, a repeated key, trailing text, nesting deeper than 128, or bad UTF-8 rejects the
  // whole file.
  const std::vector<ReadCase> cases = {
      {"game in capitals", R"({"version":2,"game":"CS2","events":[]})", std::nullopt, {}},
      {"no game", R"({"version":2,"events":[]})", std::nullopt, {}},
      {"game of another type", R"({"game":2,"events":[]})", std::nullopt, {}},
      {"dota2 with no events", R"({"version":2,"game":"dota2","events":[]})", "dota2", {}},
      {"events key absent", R"({"game":"dota2"})", "dota2", {}},
      {"events null", R"({"game":"dota2","events":null})", std::nullopt, {}},
      {"kills and headshots", cs(R"({"kind":"kill"},{"kind":"headshot","t":"x"},{"kind":"kill"},{"kind":"death"})"),
       "cs2", {.kills = 3}},
      {"best multi-kill capped at 5",
       cs(R"({"kind":"multiKill","roundKills":4},{"kind":"ace","roundKills":6},{"kind":"kill","roundKills":9})"), "cs2",
       {.kills = 1, .multi_kill = 5}},
      {"a multi-kill of two is none", cs(R"({"kind":"multiKill","roundKills":2})"), "cs2", {}},
      {"a multi-kill without round kills is none", cs(R"({"kind":"multiKill"})"), "cs2", {}},
      {"rampage counts", R"({"game":"dota2","events":[{"kind":"rampage","roundKills":5}]})", "dota2",
       {.multi_kill = 5}},
      {"cs2 rounds", cs(R"({"kind":"roundStart","round":7},{"kind":"bomb"},{"kind":"x","round":3},{"kind":"y","round":5})"),
       "cs2", {.rounds = std::array<std::uint32_t, 2>{3, 7}}},
      {"dota2 ignores rounds; hero of the last event with a weapon",
       R"({"game":"dota2","events":[{"kind":"kill","round":2,"weapon":"Axe"},{"kind":"kill","weapon":"Oracle"},{"kind":"roshan"}]})",
       "dota2", {.kills = 2, .hero = "Oracle"}},
      {"cs2 has no hero", cs(R"({"kind":"kill","weapon":"ak47"})"), "cs2", {.kills = 1}},
      {"match with an empty id keeps its start",
       R"({"game":"cs2","map":"de_nuke","match":{"id":"","startedAtMs":42},"events":[]})", "cs2",
       {.map = "de_nuke", .match_started_at_ms = 42}},
      {"white-space id counts; blank map does not",
       R"({"game":"cs2","map":"  ","match":{"id":" "},"events":[]})", "cs2", {.match_id = " "}},
      {"a map of no-break spaces is blank", "{\"game\":\"cs2\",\"map\":\"\xC2\xA0\xE2\x80\xAF\"}", "cs2", {}},
      {"a map of a zero-width space is not", "{\"game\":\"cs2\",\"map\":\"\xE2\x80\x8B\"}", "cs2",
       {.map = "\xE2\x80\x8B"}},
      {"byte-order mark", "\xEF\xBB\xBF{\"game\":\"cs2\"}", std::nullopt, {}},
      {"nulls are absent", R"({"game":"cs2","map":null,"match":null,"events":[{"kind":"kill","round":null,"weapon":null}]})",
       "cs2", {.kills = 1}},
      {"unknown keys skipped", R"({"game":"cs2","extra":[1,{"a":null}],"version":"any","events":[{"kind":"kill","detail":7}]})",
       "cs2", {.kills = 1}},
      {"round as text", cs(R"({"kind":"kill","round":"3"})"), std::nullopt, {}},
      {"round as a fraction", cs(R"({"kind":"kill","round":1.5})"), std::nullopt, {}},
      {"round negative", cs(R"({"kind":"kill","round":-1})"), std::nullopt, {}},
      {"round over 32 bits", cs(R"({"kind":"kill","roundKills":4294967296})"), std::nullopt, {}},
      {"event without kind", cs(R"({"round":1})"), std::nullopt, {}},
      {"kind not text", cs(R"({"kind":1})"), std::nullopt, {}},
      {"event not an object", cs(R"("kill")"), std::nullopt, {}},
      {"weapon not text", cs(R"({"kind":"kill","weapon":3})"), std::nullopt, {}},
      {"startedAtMs negative", R"({"game":"cs2","match":{"startedAtMs":-1}})", std::nullopt, {}},
      {"match not an object", R"({"game":"cs2","match":"m"})", std::nullopt, {}},
      {"map not text", R"({"game":"cs2","map":5})", std::nullopt, {}},
      {"repeated key", R"({"game":"cs2","game":"cs2"})", std::nullopt, {}},
      {"repeated key inside an event", cs(R"({"kind":"kill","kind":"kill"})"), std::nullopt, {}},
      {"trailing text", R"({"game":"cs2"} x)", std::nullopt, {}},
      {"trailing white space", "{\"game\":\"cs2\"} \n\t", "cs2", {}},
      {"not an object", R"(["cs2"])", std::nullopt, {}},
      {"not JSON", "game=cs2", std::nullopt, {}},
      {"nested deeper than 128", R"({"game":"cs2","x":)" + std::string(129, '[') + std::string(129, ']') + "}",
       std::nullopt, {}},
      {"nested 100 deep in an unknown key", R"({"game":"cs2","x":)" + std::string(99, '[') + std::string(99, ']') + "}",
       "cs2", {}},
      {"empty", "", std::nullopt, {}},
      {"bad UTF-8", "{\"game\":\"cs2\",\"map\":\"\xC3(\"}", std::nullopt, {}},
      {"bad UTF-8 outside strings", "{\"game\":\"cs2\"}\xFF", std::nullopt, {}},
  };
  // A single events file is overwritten for each case. It is found through the video path "v.mp4",
  // mirroring the naming used when writing.
  testing_support::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(dir.path() / "v.events.json", c.text);
    auto got = clip_context::read(dir.path() / "v.mp4");
    ASSERT_EQ(got.has_value(), c.game.has_value());
    // A rejected file has no context to compare.
    if (!got) continue;
    EXPECT_EQ(got->game, *c.game);
    EXPECT_EQ(got->context, c.context);
  }
}

TEST(ClipContext, SizeLimitAndFileKinds) {
  testing_support::TempDir dir;
  auto video = dir.path() / "v.mp4";
  // A missing events file makes read fail rather than return an empty context.
  EXPECT_FALSE(clip_context::read(video));  // no events file

  std::string doc = R"({"game":"cs2","events":[{"kind":"kill"}]})";
  // The valid document is padded with spaces to exactly 1 MiB (1 << 20 bytes). That size is
  // accepted; one byte more is refused.
  std::string at_limit = doc + std::string((1u << 20) - doc.size(), ' ');
  write(dir.path() / "v.events.json", at_limit);
  EXPECT_TRUE(clip_context::read(video));
  write(dir.path() / "v.events.json", at_limit + " ");
  EXPECT_FALSE(clip_context::read(video));

  std::filesystem::remove(dir.path() / "v.events.json");
  // A named pipe stands in for the file. Opening it to read would block with no writer, so read
  // must refuse it by its file type.
  ASSERT_EQ(::mkfifo((dir.path() / "v.events.json").c_str(), 0600), 0);
  EXPECT_FALSE(clip_context::read(video));  // a pipe is never opened

  write(dir.path() / "real.json", doc);
  std::filesystem::remove(dir.path() / "v.events.json");
  // The link points at a valid document, so the refusal comes from the link itself and not from
  // the content.
  std::filesystem::create_symlink(dir.path() / "real.json", dir.path() / "v.events.json");
  EXPECT_FALSE(clip_context::read(video));  // nor is a link: the events file is ours, never read through one
}

// In a clip record, absent optional fields become null, while kills is always a number and is 0
// when nothing was counted. Keys keep a fixed order.
TEST(ClipContext, AsItTravelsInAClipRecord) {
  ClipContext full{.map = "de_nuke", .match_id = "m", .match_started_at_ms = 7,
                   .rounds = std::array<std::uint32_t, 2>{1, 9}, .kills = 4, .multi_kill = 3, .hero = std::nullopt};
  EXPECT_EQ(clip_context::to_json(full).dump(),
            R"({"map":"de_nuke","matchId":"m","matchStartedAtMs":7,"rounds":[1,9],"kills":4,"multiKill":3,"hero":null})");
  EXPECT_EQ(clip_context::to_json(ClipContext{}).dump(),
            R"({"map":null,"matchId":null,"matchStartedAtMs":null,"rounds":null,"kills":0,"multiKill":null,"hero":null})");
}

}  // namespace
