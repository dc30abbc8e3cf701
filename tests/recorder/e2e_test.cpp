// The real binary records the screen of a private X server with the real encoder program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/process.hpp"
#include "recorder/internal.hpp"
#include "support/encoder_log.hpp"
#include "support/procs.hpp"
#include "support/xvfb.hpp"
#include "support/app_process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
using testing_support::eventually;

namespace {

using testing_support::children_named;
using testing_support::cmdline;

// The brightest and darkest grey level of a rectangle of the segment's first picture.
std::pair<int, int> grey_range(const std::filesystem::path& segment, int x, int y, int w, int h) {
  base::Command c;
  c.program = "ffmpeg";
  c.args = {"-hide_banner", "-loglevel", "error", "-i", segment.native(), "-frames:v", "1", "-vf",
            "crop=" + std::to_string(w) + ":" + std::to_string(h) + ":" + std::to_string(x) + ":" + std::to_string(y) +
                ",format=gray",
            "-f", "rawvideo", "-"};
  auto out = base::run(c, 20s);
  if (!out || !out->success() || out->out.empty()) return {-1, -1};
  int lo = 255, hi = 0;
  for (unsigned char p : out->out) lo = std::min<int>(lo, p), hi = std::max<int>(hi, p);
  return {lo, hi};
}

}  // namespace

TEST(RecorderEndToEnd, RecordsTheScreenWithTheWatermarkAndStops) {
  auto x = testing_support::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  testing_support::TempHome home;
  home.write_settings({{"clipSeconds", 30}, {"autoClip", false}, {"autoClipDota", false}, {"fps", 30}});

  auto env = home.env();
  env.emplace_back("DISPLAY", x->display());
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "x11grab");
  testing_support::AppProcess app({}, env);

  auto monitors = app.command("recorder_monitors");
  ASSERT_TRUE(monitors.contains("ok")) << monitors.dump();
  ASSERT_EQ(monitors["ok"].size(), 1u) << monitors.dump();
  EXPECT_EQ(monitors["ok"][0]["width"], 1280);
  EXPECT_EQ(monitors["ok"][0]["height"], 720);

  const auto recording_since = std::chrono::steady_clock::now();
  auto started = app.command("recorder_start", nlohmann::json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << app.stderr_text();
  EXPECT_EQ(started["ok"]["state"], "recording");
  EXPECT_EQ(started["ok"]["encoder"], "libx264");

  auto encoders = children_named(app.pid(), "ffmpeg");
  ASSERT_EQ(encoders.size(), 1u);
  const int encoder = encoders[0];
  const std::string args = cmdline(encoder);
  EXPECT_THAT(args, ::testing::HasSubstr("-f x11grab -draw_mouse 1 -framerate 30 -video_size 1280x720 -i " +
                                         x->display() + "+0,0"));
  EXPECT_THAT(args, ::testing::HasSubstr("overlay=19:342:format=auto"));

  // Segments hold two seconds each, so they appear no faster than one every two seconds (a busy machine may write
  // them late and in bursts, so their modification times are not compared one by one).
  auto buffer = home.local_data() / "buffer";
  ASSERT_TRUE(eventually([&] { return recorder::segments(buffer).size() >= 7; }, 60s)) << app.stderr_text();
  auto segs = recorder::segments(buffer);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording_since).count();
  EXPECT_LE(static_cast<double>(segs.size()), elapsed / 2.0 + 2.0);
  // The newest is still being written; the encoder opens the next segment a moment before its last write to the
  // one it closes, so the two newest are left out.
  const std::size_t closed = segs.size() - 2;
  // The ring reuses names, so the closed segments are looked at in copies.
  testing_support::TempDir copies;
  std::vector<std::filesystem::path> kept;
  for (std::size_t i = 0; i < closed; ++i) {
    kept.push_back(copies.path() / segs[i].path.filename());
    std::filesystem::copy_file(segs[i].path, kept.back());
  }
  // The segments are cut at the first key frame past each two seconds from the first frame. On a loaded machine the
  // encoder's start may hold the first key frames back: the first segment then runs long and the second ends at the
  // next line, short. From the third on they hold two seconds each.
  for (std::size_t i = 2; i < closed; ++i) {
    base::Command probe;
    probe.program = "ffprobe";
    probe.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", kept[i].native()};
    auto duration = base::run(probe, 20s);
    ASSERT_TRUE(duration && duration->success())
        << i << " of " << closed << ": " << (duration ? duration->err : duration.error());
    EXPECT_NEAR(std::stod(duration->out), 2.0, 0.2) << i << " of " << closed << "\n" << app.stderr_text();
  }
  EXPECT_TRUE(app.wait_event("recorder://status", 3s));

  // The logo is drawn in the middle of the left edge of a black screen; elsewhere the picture stays black.
  auto [lo, hi] = grey_range(kept[1], 19, 342, 140, 42);
  EXPECT_GT(hi, 150);
  auto [blo, bhi] = grey_range(kept[1], 600, 100, 140, 42);
  EXPECT_LT(bhi, 40);

  auto t0 = std::chrono::steady_clock::now();
  auto stopped = app.command("recorder_stop");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_EQ(stopped["ok"]["state"], "off");
  EXPECT_LT(took, testing_support::scaled(3500ms));
  EXPECT_FALSE(testing_support::alive(encoder));
  EXPECT_TRUE(children_named(app.pid(), "ffmpeg").empty());
  EXPECT_EQ(app.command("recorder_status")["ok"]["state"], "off");

  app.control("quit");
  EXPECT_EQ(app.wait_exit(10s), 0);
}

TEST(RecorderEndToEnd, ExitStopsTheEncoder) {
  testing_support::TempHome home;
  auto env = home.env();
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  testing_support::AppProcess app({}, env);
  auto started = app.command("recorder_start", nlohmann::json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  auto encoders = children_named(app.pid(), "ffmpeg");
  ASSERT_EQ(encoders.size(), 1u);
  EXPECT_THAT(cmdline(encoders[0]), ::testing::HasSubstr(fmt::format("-re -f lavfi -i testsrc2=size={}:rate=60",
                                                                  testing_support::kTestPatternSize)));
  app.control("quit");
  EXPECT_EQ(app.wait_exit(10s), 0);
  EXPECT_FALSE(testing_support::alive(encoders[0]));
}
