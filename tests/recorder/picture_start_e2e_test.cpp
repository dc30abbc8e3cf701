// The real binary records the real (virtual) display, with game sound from a private sound server, while a drawer
// puts a new picture on the screen every two frames. In the first second after each encoder start (the recording's
// own, and a restart after the encoder died) the saved clip must show every picture newer than the one before and
// none longer than the drawer kept it plus a frame (or, on a machine so busy that the recording holds pictures longer
// once its encoders have caught up, than the longest such hold): an encoder that stops grabbing while it starts up
// shows the last picture it has in place of those it missed, a hole the rest of the recording does not have. The X
// server draws at the drawer's real-time priority where the system grants it, so each picture is on screen when the
// drawer says, however busy the encoder's start makes the machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "recorder/internal.hpp"
#include "support/app_process.hpp"
#include "support/procs.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/time_code.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kFps = 60;
constexpr double kFrameMs = 1000.0 / kFps;
constexpr std::chrono::microseconds kInterval{2'000'000 / kFps};  // two frames
constexpr double kStartSeconds = 1;  // checked after each start: where its grabs wait, and past it
constexpr double kSteadySeconds = 2;  // from this long after each start an encoder has caught up

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

struct MeasuredHold {
  double at = 0;          // from the part's first frame (s)
  std::int64_t index = 0;
  std::size_t frames = 0;
  double held_ms = 0;
  double late_ms = 0;     // how late the next picture was drawn
  double over_ms = 0;     // held past the drawer's interval, the next one's lateness and a frame and a half
};

struct PartCheck {
  std::string wrong;                // a picture older than the one before it, or frames that do not read
  std::vector<MeasuredHold> holds;  // every picture whose hold was measured
  std::size_t untimely = 0;         // pictures left out: the drawer put the next one on screen late

  double longest_over() const {
    double most = 0;
    for (const auto& h : holds) most = std::max(most, h.over_ms);
    return most;
  }
  // The holds longer than their bound and than `allowance_ms` past it.
  std::string held_past(double allowance_ms) const {
    std::string out;
    for (const auto& h : holds)
      if (h.over_ms > allowance_ms)
        out += fmt::format("  +{:.3f} s: picture {} held {:.1f} ms ({} frames; the next drawn {:.1f} ms late)\n",
                           h.at, h.index, h.held_ms, h.frames, h.late_ms);
    return out;
  }
};

// Every picture in frames [from, to) newer than the one before, and how long each was held past what the drawer kept
// it on screen plus a frame: its interval, and however late the next one came. A picture whose successor the drawer
// put on screen more than a frame late says nothing about the recorder (the machine was that busy, and the grabs
// with it): it is left out, and so is a run cut by `to`.
PartCheck check_part(const testing_support::TimeCodes& clip,
                     const std::map<std::int64_t, testing_support::TimeCodeDrawer::Drawn>& drawn, std::size_t from,
                     std::size_t to) {
  PartCheck out;
  const auto runs = testing_support::holds(clip.frames, from, to);
  const double interval_ms = static_cast<double>(kInterval.count()) / 1000;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    const double at = clip.frames[run.first].at - clip.frames[from].at;
    if (run.index < 0) {
      out.wrong += fmt::format("  +{:.3f} s: {} frames whose picture does not read\n", at, run.count);
      continue;
    }
    if (i > 0 && runs[i - 1].index >= run.index)
      out.wrong += fmt::format("  +{:.3f} s: picture {} after picture {}\n", at, run.index, runs[i - 1].index);
    if (i + 1 == runs.size() && run.first + run.count == to) continue;
    const auto next = drawn.find(run.index + 1);
    if (next == drawn.end() || next->second.late_ms > kFrameMs) {
      ++out.untimely;
      continue;
    }
    // A grab a little late keeps its place on the frame grid: half a frame of slack, so whole frames count.
    const double held = static_cast<double>(run.count) * clip.frame * 1000;
    const double late = std::max(next->second.late_ms, 0.0);
    out.holds.push_back({at, run.index, run.count, held, late, held - (interval_ms + kFrameMs + late + kFrameMs / 2)});
  }
  return out;
}

// The runs of frames [from, to), for a failure's message.
std::string listing(const testing_support::TimeCodes& clip, std::size_t from, std::size_t to) {
  std::string out;
  for (const auto& run : testing_support::holds(clip.frames, from, to))
    out += fmt::format(" {}x{}", run.index, run.count);
  return out;
}

TEST(PictureStartEndToEnd, EachEncoderStartGrabsFromItsFirstFrame) {
  testing_support::TempHome home;  // first: nothing started after it reaches the real one
  testing_support::TempDir work;
  // A common screen size: a smaller picture makes an encoder so quick to set itself up that its grabs hardly wait.
  auto x = testing_support::Xvfb::start("1280x720x24");
  ASSERT_TRUE(x) << x.error();
  if (auto rt = x->ask_realtime(); !rt) std::printf("%s\n", rt.error().c_str());
  auto server = testing_support::PulseServer::start();
  ASSERT_TRUE(server) << server.error();
  testing_support::TimeCodeDrawer::Options options;
  options.interval = kInterval;
  auto drawer = testing_support::TimeCodeDrawer::start(x->display(), work.path() / "drawer", options);
  ASSERT_TRUE(drawer) << drawer.error();

  // The clip is longer than the recording: it holds all of it. Game sound on: its inputs are part of what an
  // encoder opens before it grabs.
  home.write_settings({{"clipSeconds", 60}, {"autoClip", false}, {"autoClipDota", false}, {"fps", kFps},
                       {"soundEffects", false}, {"gameAudio", true}, {"microphone", false}, {"watermark", false}});
  auto env = home.env();
  env.emplace_back("DISPLAY", x->display());
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "x11grab");
  for (auto& e : (*server)->env()) env.push_back(e);
  testing_support::AppProcess app({}, env);
  auto started = app.command("recorder_start", nlohmann::json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << app.stderr_text();
  ASSERT_EQ(started["ok"]["audio"], nlohmann::json{"game"}) << app.stderr_text();
  const fs::path buffer = home.local_data() / "buffer";
  auto more_segments = [&](std::size_t count) {
    const std::size_t now = recorder::segments(buffer).size();
    return testing_support::eventually([&] { return recorder::segments(buffer).size() >= now + count; }, 60s);
  };
  // A segment counts once it is begun, and the one the encoder is writing when it dies stays out of the clip: three
  // leave the first encoder two whole ones.
  ASSERT_TRUE(more_segments(3)) << app.stderr_text();

  // The encoder dies; supervision starts another.
  const std::size_t restarts = count_of(app.stderr_text(), "recorder: restarting capture");
  const auto encoders = testing_support::children_named(app.pid(), "ffmpeg");
  ASSERT_EQ(encoders.size(), 1u) << app.stderr_text();
  const auto killed = Clock::now();
  ::kill(encoders[0], SIGKILL);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return count_of(app.stderr_text(), "recorder: restarting capture") > restarts; }, 30s))
      << app.stderr_text();
  ASSERT_TRUE(more_segments(3)) << app.stderr_text();

  auto saved = app.command("recorder_save_clip", nlohmann::json::object(), 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app.stderr_text();
  app.command("recorder_stop");
  app.control("quit");
  EXPECT_EQ(app.wait_exit(20s), 0);
  drawer->stop();
  const auto drawn = drawer->drawn();
  const auto clip = testing_support::read_time_codes(saved["ok"]["path"].get<std::string>(), drawn);
  ASSERT_EQ(clip.error, "");
  ASSERT_NEAR(clip.frame * 1000, kFrameMs, 1);

  // The second encoder's first frame: the first to show a picture drawn after the first encoder died.
  std::size_t restart = 0;
  for (std::size_t i = 0; i < clip.frames.size() && restart == 0; ++i) {
    const auto d = drawn.find(clip.frames[i].index);
    if (d != drawn.end() && d->second.at > killed) restart = i;
  }
  ASSERT_GT(restart, 0u) << "no frame of the second encoder in the clip";
  // The first frame `seconds` or more after frame `first`.
  auto window_end = [&](std::size_t first, double seconds) {
    std::size_t i = first;
    while (i < clip.frames.size() && clip.frames[i].at < clip.frames[first].at + seconds) ++i;
    return i;
  };
  const std::size_t first_end = std::min(window_end(0, kStartSeconds), restart);
  const std::size_t second_end = window_end(restart, kStartSeconds);
  // Both windows are whole: a start cut short would hide its hole.
  EXPECT_GE(static_cast<double>(first_end) * clip.frame, kStartSeconds - 0.1);
  EXPECT_GE(static_cast<double>(second_end - restart) * clip.frame, kStartSeconds - 0.1);
  const auto start = check_part(clip, drawn, 0, first_end);
  const auto again = check_part(clip, drawn, restart, second_end);
  // On a machine so busy that the encoders, long past their starts, hold a picture a frame longer now and then, a
  // start may do as much.
  const std::size_t steady_first = std::min(window_end(0, kSteadySeconds), restart);
  const std::size_t steady_second = window_end(restart, kSteadySeconds);
  const double allowance = std::max(check_part(clip, drawn, steady_first, restart).longest_over(),
                                    check_part(clip, drawn, steady_second, clip.frames.size()).longest_over());
  EXPECT_EQ(start.wrong + start.held_past(allowance), "")
      << "the recording's start; picture x frames:" << listing(clip, 0, first_end);
  EXPECT_EQ(again.wrong + again.held_past(allowance), "")
      << "the encoder's restart at " << clip.frames[restart].at
      << " s; picture x frames:" << listing(clip, restart, second_end);
  // A drawer late all the time leaves nothing to judge by. (While an encoder starts, a busy machine that grants the
  // drawing no real-time priority draws half the pictures late: the encoder's own start takes the processor.)
  std::printf("pictures measured after the start: %zu (%zu drawn late); after the restart: %zu (%zu drawn late); "
              "longest hold past its bound from two seconds after each start: %.1f ms\n",
              start.holds.size(), start.untimely, again.holds.size(), again.untimely, allowance);
  EXPECT_GE(start.holds.size(), 3u);
  EXPECT_GE(again.holds.size(), 3u);
}

}  // namespace
