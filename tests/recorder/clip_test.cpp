/*
 * Tests the recorder's clip handling: parsing probe text into a duration and picture size,
 * building JSON records from a clip file with its details file and poster, probing real videos,
 * finishing clips under each watermark state, listing the clips folder, and revealing a clip
 * through an opener. The ClipRecords fixture gives each test a temporary home whose folders build
 * the app and registers its state, so the clips folder lies inside that home. Reveal adds fake
 * opener scripts ahead of the search path that append their arguments to a log, and restores the
 * search path afterwards.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include "base/fs.hpp"
#include "clip_meta/clip_meta.hpp"
#include "support/media.hpp"
#include "platform/opener.hpp"
#include "lib/run.hpp"
#include "recorder/recorder.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;

using testing_support::set_mtime;

// An ASSERT in this helper returns only from touch, so a failed write marks the test failed while
// the caller goes on.
void touch(const fs::path& p, const std::string& bytes = "x") { ASSERT_TRUE(base::write_file(p, bytes)); }

TEST(ClipInfoParse, Table) {
  struct Case {
    const char* text;
    std::optional<double> duration;
    std::optional<std::uint32_t> w, h;
  };
  // The first parseable Duration line wins, and an N/A one is passed over. Fewer than three time
  // fields or a negative field yields no duration. 0x0 is passed over for 640x480, and a width too
  // large for 32 bits skips that line for the next. Empty text gives all three unset.
  const Case cases[] = {
      {"  Duration: 00:00:07.03, start: 1.4, bitrate: 5 kb/s\n"
       "  Stream #0:0: Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, progressive), 1920x1080 [SAR 1:1 "
       "DAR 16:9], 60 fps\n",
       7.03, 1920, 1080},
      {"  Duration: 01:02:03.5\r\n", 3723.5, std::nullopt, std::nullopt},
      {"  Duration: N/A, bitrate: N/A\n  Duration: 00:00:02.00,\n", 2.0, std::nullopt, std::nullopt},
      {"  Duration: N/A, start: 0\n", std::nullopt, std::nullopt, std::nullopt},
      {"  Duration: 00:01\n", std::nullopt, std::nullopt, std::nullopt},
      {"  Duration: 00:-01:00.00\n", std::nullopt, std::nullopt, std::nullopt},
      {"Stream: Video: rawvideo, 0x0, 640x480\n", std::nullopt, 640, 480},
      {"Stream: Video: hevc, ax480, 64x48b, x480\n", std::nullopt, std::nullopt, std::nullopt},
      {"Stream: Video: h264, 99999999999x10\nStream: Video: h264, 320x240\n", std::nullopt, 320, 240},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto info = recorder::parse_clip_info(c.text);
    // Presence is compared on its own so that EXPECT_NEAR only dereferences when both sides hold a
    // value.
    EXPECT_EQ(info.duration_seconds.has_value(), c.duration.has_value()) << c.text;
    if (c.duration && info.duration_seconds) {
      EXPECT_NEAR(*info.duration_seconds, *c.duration, 1e-9) << c.text;
    }
    EXPECT_EQ(info.width, c.w) << c.text;
    EXPECT_EQ(info.height, c.h) << c.text;
  }
}

class ClipRecords : public ::testing::Test {
 protected:
  TempHome home;
  shell::App app{home.folders()};
  void SetUp() override { lib::register_state(app); }
  // Dereferences the folder unchecked, relying on the temporary home's folders to make it known.
  fs::path clips() { return *recorder::clips_dir(app); }
};

TEST_F(ClipRecords, RecordWithoutDetailsHasNullsAndSessionFollowsTheExactPrefix) {
  auto v = clips() / "Velmorak_Session_2026-01-01_00-00-00.mp4";
  touch(v, "12345");
  // 1700000000 s plus 987654321 ns gives createdAtMs 1700000000987: the nanoseconds are cut to
  // whole milliseconds, not rounded.
  set_mtime(v, 1700000000, 987654321);
  auto c = recorder::clip_file(v);
  ASSERT_TRUE(c);
  auto j = recorder::to_json(*c);
  EXPECT_EQ(j.dump(),
            "{\"name\":\"Velmorak_Session_2026-01-01_00-00-00.mp4\",\"path\":\"" + v.string() +
                "\",\"sizeBytes\":5,\"createdAtMs\":1700000000987,\"posterPath\":null,\"durationSeconds\":null,"
                "\"width\":null,\"height\":null,\"session\":true,\"cloudClipId\":null,\"title\":null,\"game\":null,"
                "\"context\":null,\"watermark\":null,\"watermarkCorner\":null}");
  // The session flag depends on the exact case of the name prefix, so this lower-case name is not
  // a session.
  auto lower = clips() / "velmorak_session_x.mp4";
  touch(lower);
  EXPECT_FALSE(recorder::clip_file(lower)->session);
  // A file that does not exist gives no record at all rather than one full of nulls.
  EXPECT_FALSE(recorder::clip_file(clips() / "missing.mp4"));
  // Building a record writes nothing.
  EXPECT_FALSE(fs::exists(clip_meta::details_path(v)));
}

TEST_F(ClipRecords, RecordTakesDetailsAndPoster) {
  auto v = clips() / "a.mp4";
  touch(v);
  touch(recorder::poster_path(v));
  // Fields in order: version, duration, width, height, cloud clip id, title, game, watermark and
  // corner.
  clip_meta::ClipMeta m{3, 12.5, 640, 480, "cl", "T", "dota2", true, watermark::Corner::TopRight};
  clip_meta::write(v, m);
  auto j = recorder::to_json(*recorder::clip_file(v));
  EXPECT_EQ(j["posterPath"], recorder::poster_path(v).string());
  EXPECT_EQ(j["durationSeconds"], 12.5);
  EXPECT_EQ(j["width"], 640);
  EXPECT_EQ(j["cloudClipId"], "cl");
  EXPECT_EQ(j["title"], "T");
  EXPECT_EQ(j["game"], "dota2");
  EXPECT_EQ(j["watermark"], true);
  // The corner is written in the JSON as a hyphenated lower-case word.
  EXPECT_EQ(j["watermarkCorner"], "top-right");
}

TEST_F(ClipRecords, ClipDetailsProbesARealVideoAndWritesPosterAndDetails) {
  auto v = clips() / "real.mp4";
  ASSERT_TRUE(testing_support::make_video(v, 3, "320x240"));
  auto c = recorder::clip_details(v);
  ASSERT_TRUE(c);
  // The probed duration may differ a little from the requested three seconds, hence the 0.15 s
  // margin.
  EXPECT_NEAR(*c->duration_seconds, 3.0, 0.15);
  EXPECT_EQ(c->width, 320u);
  EXPECT_EQ(c->height, 240u);
  ASSERT_TRUE(c->poster_path);
  EXPECT_GT(fs::file_size(*c->poster_path), 0u);
  auto meta = clip_meta::read(v);
  ASSERT_TRUE(meta);
  // A details file written by probing is version 1 and records no watermark.
  EXPECT_EQ(meta->version, 1u);
  EXPECT_FALSE(meta->watermark);

  // A readable details file is left alone.
  clip_meta::ClipMeta kept{0, std::nullopt, std::nullopt, std::nullopt, "id", std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt};
  clip_meta::write(v, kept);
  // The second call keeps the existing details and returns its cloud clip id instead of probing
  // over it.
  EXPECT_EQ(recorder::clip_details(v)->cloud_clip_id, "id");
  EXPECT_EQ(clip_meta::read(v), kept);
}

TEST_F(ClipRecords, BadPosterIsRemovedWithALine) {
  auto v = clips() / "not_a_video.mp4";
  touch(v, "not a video");
  touch(recorder::poster_path(v), "old");
  // Capturing must start before make_poster so that its stderr line is caught.
  testing::internal::CaptureStderr();
  recorder::make_poster(v);
  auto err = testing::internal::GetCapturedStderr();
  // The stale poster is deleted, not kept, when no new one can be made.
  EXPECT_NE(err.find("recorder: no poster for " + v.string() + "\n"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(recorder::poster_path(v)));
}

TEST_F(ClipRecords, FinishClipWritesDetailsWithWatermarkStates) {
  auto v = clips() / "f.mp4";
  ASSERT_TRUE(testing_support::make_video(v, 2));
  auto end = std::chrono::system_clock::now();
  struct Case {
    recorder::WatermarkState state;
    std::optional<bool> watermark;
    std::optional<watermark::Corner> corner;
  };
  // A known corner gives true plus that corner, a known absence gives false with no corner, and an
  // unknown state leaves both unset.
  const Case cases[] = {
      {recorder::WatermarkState::of(watermark::Corner::MiddleLeft), true, watermark::Corner::MiddleLeft},
      {recorder::WatermarkState::of(std::nullopt), false, std::nullopt},
      {recorder::WatermarkState::unknown(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The same clip is finished once per case, so each pass overwrites the previous details.
    auto r = recorder::finish_clip(app, v, end, 30, c.state, "Ace");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, "Ace");
    EXPECT_TRUE(r->poster_path);
    EXPECT_EQ(r->watermark, c.watermark);
    EXPECT_EQ(r->watermark_corner, c.corner);
    EXPECT_EQ(r->context, std::nullopt);
  }
  // A clip file that does not exist makes finishing fail with saveFailed.
  EXPECT_EQ(recorder::finish_clip(app, clips() / "gone.mp4", end, 2, recorder::WatermarkState::unknown(), {}).error(),
            "saveFailed");
}

TEST_F(ClipRecords, ListingKeepsMp4OnlyNewestFirstCappedAt500) {
  for (int i = 0; i < 600; ++i) {
    auto v = clips() / ("c" + std::to_string(i) + ".mp4");
    touch(v);
    // Each clip is one second newer than the one before it, so c599 is the newest.
    set_mtime(v, 1600000000 + i);
  }
  touch(clips() / "upper.MP4");
  touch(clips() / "x.mp4.part");
  fs::create_directories(clips() / "sub.mp4.d");
  touch(clips() / "sub.mp4.d" / "inner.mp4");
  // The odd-named files were touched after the loop and so are newer than c599; had any been
  // listed it would come first. The cap keeps c599 down to c100, which is 500 names.
  auto list = recorder::recorder_clips(app);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ((*list)[0]["name"], "c599.mp4");
  EXPECT_EQ((*list)[499]["name"], "c100.mp4");
  // Listing writes no details file.
  EXPECT_FALSE(fs::exists(clips() / "c599.json"));
}

TEST_F(ClipRecords, ClipsFolderUnknownIsTheShellsText) {
  auto folders = home.folders();
  folders.videos.clear();
  shell::App bare(folders);
  // Both commands report the same text when the videos folder is unset.
  EXPECT_EQ(recorder::recorder_clips(bare).error(), "unknown path");
  EXPECT_EQ(recorder::recorder_reveal(bare, std::nullopt).error(), "unknown path");
}

// Fake openers on the search path record their arguments.
class Reveal : public ClipRecords {
 protected:
  void SetUp() override {
    ClipRecords::SetUp();
    bin = home.root() / "bin";
    fs::create_directories(bin);
    log = home.root() / "opener.log";
    // An unset PATH is saved as empty so that TearDown can still restore a value.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  void fake(const std::string& name, int code) {
    auto p = bin / name;
    // Each argument is appended followed by a bar, and the line is ended with a line feed, so one
    // finished call is one log line.
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" << log.string()
                     << "'; done\necho >> '" << log.string() << "'\nexit " << code << "\n";
    // Owner-only read, write and execute is enough for the test's own process to run the script.
    fs::permissions(p, fs::perms::owner_all);
  }
  // The opener may still be running (it is not waited for): its line is whole once it ends in a line feed.
  std::string logged(std::size_t lines = 1) {
    std::string text;
    testing_support::eventually([&] {
      text = base::read_file(log).value_or("");
      // Counting line feeds lets a caller wait for several opener calls in turn.
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
    });
    return text;
  }
  fs::path bin, log;
  std::string old_path;
};

TEST_F(Reveal, RefusesPathsOutsideAndLinksLeadingOut) {
  auto outside = home.root() / "outside.mp4";
  touch(outside);
  // The link lies inside the clips folder, yet it is refused because its target lies outside.
  fs::create_symlink(outside, clips() / "link.mp4");
  touch(clips() / "in.mp4");
  fs::create_directories(home.videos() / "VelmorakX");
  touch(home.videos() / "VelmorakX" / "a.mp4");
  EXPECT_EQ(recorder::recorder_reveal(app, outside.string()).error(), "outsideClips");
  EXPECT_EQ(recorder::recorder_reveal(app, (clips() / "link.mp4").string()).error(), "outsideClips");
  // VelmorakX shares the clips folder's name as a prefix but is a sibling folder, so it is
  // refused.
  EXPECT_EQ(recorder::recorder_reveal(app, (home.videos() / "VelmorakX" / "a.mp4").string()).error(), "outsideClips");
  EXPECT_EQ(recorder::recorder_reveal(app, (clips() / "nope.mp4").string()).error(),
            "No such file or directory (os error 2)");
}

TEST_F(Reveal, ShowsTheCanonicalPathOrFallsBackToTheFolder) {
  touch(clips() / "in, 'q'.mp4");
  fake("dbus-send", 0);
  ASSERT_TRUE(recorder::recorder_reveal(app, (clips() / ".." / "Velmorak" / "in, 'q'.mp4").string()));
  auto got = logged();
  EXPECT_NE(got.find("org.freedesktop.FileManager1.ShowItems|array:string:" +
                     platform::file_uri(clips() / "in, 'q'.mp4") + "|"),
            std::string::npos)
      << got;
  // The ".." in the request never reaches the opener, since the path is made canonical first.
  EXPECT_EQ(got.find(".."), std::string::npos);
  // Comma, space and quote are percent-encoded in the file URI.
  EXPECT_NE(platform::file_uri(clips() / "in, 'q'.mp4").find("in%2C%20%27q%27.mp4"), std::string::npos);

  // The log is cleared so that the next count of lines starts from zero.
  fs::remove(log);
  fake("dbus-send", 1);
  fake("xdg-open", 0);
  ASSERT_TRUE(recorder::recorder_reveal(app, (clips() / "in, 'q'.mp4").string()));
  got = logged(2);  // dbus-send, then xdg-open
  // When dbus-send fails, xdg-open is called with the clips folder as its last argument.
  EXPECT_NE(got.find(clips().string() + "|\n"), std::string::npos) << got;
}

TEST_F(Reveal, NoOpenerIsTheSystemsText) {
  ::setenv("PATH", bin.c_str(), 1);  // neither dbus-send nor xdg-open
  EXPECT_EQ(recorder::recorder_reveal(app, std::nullopt).error(), "No such file or directory (os error 2)");
  // Opening screen settings reports its own text, not the system's.
  EXPECT_EQ(recorder::recorder_open_screen_settings(app).error(), "open failed");
}

}  // namespace
