// The real binary records the real (virtual) display and the game sound of a private sound server while a flasher
// flashes the screen and beeps into the game sink at the same instants. The saved clip must play each beep with its
// flash: within one frame in the middle, every pair within two frames, from the clip's first seconds on, and no
// further apart after the sound server went away and came back or the encoder was restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "recorder/internal.hpp"
#include "support/app_process.hpp"
#include "support/av_offset.hpp"
#include "support/off_clock_sink.hpp"
#include "support/procs.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::FlashPair;

namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A private desktop and sound server, the flasher beeping into one of its sinks, and the application recording
// both with the game sound on.
struct Stage {
  testing_support::TempHome home;  // first: nothing started after it reaches the real one (the flasher included)
  testing_support::TempDir work;
  std::optional<testing_support::Xvfb> x;
  std::unique_ptr<testing_support::PulseServer> server;
  std::optional<testing_support::Flasher> flasher;
  std::unique_ptr<testing_support::AppProcess> app;
  fs::path buffer;

  // Waits for `count` more segments of the ring.
  bool more_segments(std::size_t count) const {
    const std::size_t now = recorder::segments(buffer).size();
    return testing_support::eventually([&] { return recorder::segments(buffer).size() >= now + count; }, 60s);
  }
};

void start_servers(Stage& s) {
  auto x = testing_support::Xvfb::start("640x360x24");
  ASSERT_TRUE(x) << x.error();
  s.x = std::move(*x);
  // As on a desktop, the sound server's threads run at real-time priority where the system grants it: a server
  // starved by a busy machine would move the flasher's beeps, not the recorder's.
  testing_support::PulseServer::Options options;
  options.realtime = true;
  auto server = testing_support::PulseServer::start(options);
  ASSERT_TRUE(server) << server.error();
  s.server = std::move(*server);
}

// The flasher on `sink` (the server's default), then the application, recording.
void start_recording(Stage& s, unsigned fps, const std::string& sink) {
  // The clip is longer than the recording: it holds all of it.
  s.home.write_settings({{"clipSeconds", 60}, {"autoClip", false}, {"autoClipDota", false}, {"fps", fps},
                         {"soundEffects", false}, {"gameAudio", true}, {"microphone", false}, {"watermark", false}});
  auto flasher = testing_support::Flasher::start(s.x->display(), s.server->address(), sink, s.work.path() / "flasher");
  ASSERT_TRUE(flasher) << flasher.error();
  s.flasher = std::move(*flasher);
  auto env = s.home.env();
  env.emplace_back("DISPLAY", s.x->display());
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "x11grab");
  for (auto& e : s.server->env()) env.push_back(e);
  s.app = std::make_unique<testing_support::AppProcess>(std::vector<std::string>{}, env);
  auto started = s.app->command("recorder_start", nlohmann::json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << s.app->stderr_text();
  ASSERT_EQ(started["ok"]["audio"], nlohmann::json{"game"}) << s.app->stderr_text();
  s.buffer = s.home.local_data() / "buffer";
}

// Saves the whole recording, ends the application and the flasher, and reads the clip's pairs; the flasher's
// untimely flashes and beeps left out (how many in `untimely`).
void save_and_read(Stage& s, testing_support::AvOffsets& clip, std::size_t& untimely) {
  auto saved = s.app->command("recorder_save_clip", nlohmann::json::object(), 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << s.app->stderr_text();
  s.app->command("recorder_stop");
  s.app->control("quit");
  EXPECT_EQ(s.app->wait_exit(20s), 0);
  s.flasher->stop();
  clip = testing_support::av_offsets(saved["ok"]["path"].get<std::string>());
  ASSERT_EQ(clip.error, "");
  // A flash the flasher drew late, or a beep it played off its instant, says nothing about the recorder. Half a
  // frame at 60 fps is allowed: a loaded machine draws a few milliseconds late now and then.
  untimely = clip.drop_untimely(*s.flasher, 8);
}

class AvOffsetEndToEnd : public ::testing::TestWithParam<unsigned> {};

TEST_P(AvOffsetEndToEnd, SoundStaysWithThePictureThroughOutagesAndRestarts) {
  const unsigned fps = GetParam();
  const double frame_ms = 1000.0 / fps;
  Stage stage;
  ASSERT_NO_FATAL_FAILURE(start_servers(stage));
  ASSERT_NO_FATAL_FAILURE(start_recording(stage, fps, "game"));
  auto& server = stage.server;
  auto& app = *stage.app;
  auto& flasher = stage.flasher;
  // Three joins before anything happens.
  ASSERT_TRUE(stage.more_segments(4)) << app.stderr_text();

  // The sound server goes away for a second and comes back; the flasher reconnects by itself.
  const auto server_gone = Clock::now();
  server->stop();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(server->launch());
  ASSERT_TRUE(testing_support::eventually(
      [&] { return app.command("recorder_status")["ok"]["audio"] == nlohmann::json{"game"}; }, 30s))
      << "the sound server's return went unnoticed\n" << app.stderr_text();
  const auto sound_back = Clock::now();
  ASSERT_TRUE(stage.more_segments(3)) << app.stderr_text();

  // The encoder dies; the recorder starts another.
  const std::size_t restarts = count_of(app.stderr_text(), "recorder: restarting capture");
  const auto encoders = testing_support::children_named(app.pid(), "ffmpeg");
  ASSERT_EQ(encoders.size(), 1u) << app.stderr_text();
  const auto killed = Clock::now();
  ::kill(encoders[0], SIGKILL);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return count_of(app.stderr_text(), "recorder: restarting capture") > restarts; }, 30s))
      << app.stderr_text();
  const auto restarted = Clock::now();
  ASSERT_TRUE(stage.more_segments(3)) << app.stderr_text();

  testing_support::AvOffsets clip;
  std::size_t untimely = 0;
  ASSERT_NO_FATAL_FAILURE(save_and_read(stage, clip, untimely));
  // The flasher got its sound back too, or the windows after the outage would blame the recorder for its silence.
  std::size_t beeps_after = 0;
  for (const auto& [index, e] : flasher->events()) beeps_after += e.moved_ms && e.at > sound_back;
  ASSERT_GE(beeps_after, 4u) << flasher->describe();
  const std::string report = fmt::format("{} fps, {} pairs left out as untimely\n{}\n{}{}", fps, untimely,
                                         flasher->describe(), clip.describe(), clip.windows(5));
  auto made_between = [&](Clock::time_point from, Clock::time_point to) {
    return [&, from, to](const FlashPair& p) {
      const auto e = flasher->event(p.code);
      return e && e->at >= from && e->at < to;
    };
  };
  const auto whole = clip.stats();
  // The clip's first seconds: the recording's start, where each input's clock begins.
  const auto first = clip.stats([&](const FlashPair& p) { return p.at < clip.start + 5; });
  const auto before = clip.stats(made_between(Clock::time_point::min(), server_gone));
  const auto after_outage = clip.stats(made_between(sound_back + 1s, killed));
  const auto after_restart = clip.stats(made_between(restarted + 1s, Clock::time_point::max()));
  // The whole account once; each failure below says what it is about.
  std::printf("%s", report.c_str());

  ASSERT_GE(whole.count, 3u) << "too few flashes and beeps found in the clip";
  // A flash whose beep was played while both were recorded must have it near: a lone one is sound lost or moved by
  // more than 400 ms. (Near the clip's ends the beep may lie outside it, the sound server takes what it had not yet
  // delivered with it when it goes, and a sink's monitor gives a new stream nothing of what the sink had mixed before
  // it came, up to a second at the recording's start.)
  std::string lone;
  for (const auto& p : clip.lone) {
    const bool recorded = made_between(Clock::time_point::min(), server_gone - 500ms)(p) ||
                          made_between(sound_back + 1s, killed)(p) ||
                          made_between(restarted + 1s, Clock::time_point::max())(p);
    // Only a beep the flasher played can be missing (it skips those it can no longer place on time).
    const auto made = flasher->event(p.code);
    const bool played = made && made->moved_ms.has_value();
    if (recorded && played && p.at > clip.start + 3 && p.at < clip.end - 0.5) lone += fmt::format(" {:.3f} s", p.at);
  }
  EXPECT_EQ(lone, "") << "flashes without their beep";
  EXPECT_LE(std::fabs(whole.median), frame_ms) << "the whole clip: " << testing_support::describe(whole);
  // Left out pair by pair: the outage and its first second, and the encoder's restart (a part cut by the kill, and a
  // new part whose first frame may come in the middle of a flash).
  auto settling = [&](const FlashPair& p) {
    return made_between(server_gone, sound_back + 1s)(p) || made_between(killed, restarted + 2s)(p);
  };
  std::string far;
  for (const auto& p : clip.pairs) {
    if (std::fabs(p.offset_ms) > 2 * frame_ms && !settling(p))
      far += fmt::format(" {:.3f} s ({:+.1f} ms)", p.at, p.offset_ms);
  }
  EXPECT_EQ(far, "") << "pairs more than two frames apart";
  EXPECT_GE(first.count, 2u);
  EXPECT_LE(std::fabs(first.median), frame_ms) << "the clip's first 5 s: " << testing_support::describe(first);
  EXPECT_GE(before.count, 2u);
  EXPECT_GE(after_outage.count, 2u);
  EXPECT_LE(std::fabs(after_outage.median - before.median), frame_ms)
      << "before the sound server went: " << testing_support::describe(before)
      << "; after it came back: " << testing_support::describe(after_outage);
  EXPECT_GE(after_restart.count, 2u);
  // A new encoder lays its frames on a grid of its own, counted from its start instant: a grab lands anywhere within
  // a frame of its place on the old grid, which moves the picture by up to a frame. And a flash shows at the first
  // grab after it: the flasher spreads its flashes evenly over a frame's time, but a median of a few of them still
  // carries a few milliseconds of where they fell.
  constexpr double kFewPairs = 6;
  EXPECT_LE(std::fabs(after_restart.median - before.median), frame_ms + kFewPairs)
      << "before the encoder restart: " << testing_support::describe(before)
      << "; after: " << testing_support::describe(after_restart);
}

// A sound card whose clock runs slow plays fewer frames a second than its rate says. Laid by their count alone, its
// frames would drift earlier against the picture by 90 ms a minute; laid by the card's own timing, they stay.
TEST(AvOffsetClock, SoundFollowsASinkWhoseClockRunsSlow) {
  constexpr unsigned fps = 60;
  constexpr double frame_ms = 1000.0 / fps;
  Stage stage;
  ASSERT_NO_FATAL_FAILURE(start_servers(stage));
  const fs::path pipe = stage.work.path() / "slow-card";
  auto loaded = stage.server->pactl({"load-module", "module-pipe-sink", "file=" + pipe.native(), "sink_name=slow",
                                     "format=float32le", "rate=48000", "channels=2"});
  ASSERT_TRUE(loaded) << loaded.error();
  testing_support::OffClockSink card(pipe, -1500);
  auto made_default = stage.server->pactl({"set-default-sink", "slow"});
  ASSERT_TRUE(made_default) << made_default.error();
  ASSERT_NO_FATAL_FAILURE(start_recording(stage, fps, "slow"));
  ASSERT_TRUE(stage.more_segments(15)) << stage.app->stderr_text();
  testing_support::AvOffsets clip;
  std::size_t untimely = 0;
  ASSERT_NO_FATAL_FAILURE(save_and_read(stage, clip, untimely));
  std::printf("%zu pairs left out as untimely\n%s\n%s%s", untimely, stage.flasher->describe().c_str(),
              clip.describe().c_str(), clip.windows(10).c_str());
  // The first and the last 10 s, 20 s apart: 30 ms of drift left alone. (Where the whole lies is the other tests'
  // question.)
  const auto early = clip.stats([&](const FlashPair& p) { return p.at < clip.start + 10; });
  const auto late = clip.stats([&](const FlashPair& p) { return p.at > clip.end - 10; });
  ASSERT_GE(early.count, 4u);
  ASSERT_GE(late.count, 4u);
  EXPECT_LE(std::fabs(late.median - early.median), frame_ms)
      << "first 10 s: " << testing_support::describe(early) << "; last 10 s: " << testing_support::describe(late);
}

// An output that plays a third of a second late (a pipe sink read through a long pipe; a Bluetooth headset is alike):
// the game put each beep into it at its flash, and the clip lays it there, with its picture, not where the output
// played it.
TEST(AvOffsetLatency, SoundIsLaidWhereTheGamePutItNotWhereALateOutputPlaysIt) {
  constexpr unsigned fps = 60;
  constexpr double frame_ms = 1000.0 / fps;
  Stage stage;
  ASSERT_NO_FATAL_FAILURE(start_servers(stage));
  const fs::path pipe = stage.work.path() / "late-output";
  auto loaded = stage.server->pactl({"load-module", "module-pipe-sink", "file=" + pipe.native(), "sink_name=late",
                                     "format=float32le", "rate=48000", "channels=2"});
  ASSERT_TRUE(loaded) << loaded.error();
  testing_support::OffClockSink card(pipe, 0, 128 << 10);  // 340 ms of sound
  auto made_default = stage.server->pactl({"set-default-sink", "late"});
  ASSERT_TRUE(made_default) << made_default.error();
  ASSERT_NO_FATAL_FAILURE(start_recording(stage, fps, "late"));
  ASSERT_TRUE(stage.more_segments(10)) << stage.app->stderr_text();
  testing_support::AvOffsets clip;
  std::size_t untimely = 0;
  ASSERT_NO_FATAL_FAILURE(save_and_read(stage, clip, untimely));
  // How late the output played each beep after its flash: the first beep it played within a second after.
  const auto played = card.beeps();
  std::vector<double> late_ms;
  for (const auto& [index, e] : stage.flasher->events()) {
    if (!e.moved_ms) continue;
    const auto after = std::lower_bound(played.begin(), played.end(), e.at);
    if (after != played.end() && *after - e.at < 1s)
      late_ms.push_back(std::chrono::duration<double, std::milli>(*after - e.at).count());
  }
  std::sort(late_ms.begin(), late_ms.end());
  std::printf("%zu pairs left out as untimely\n%s\n%s%s", untimely, stage.flasher->describe().c_str(),
              clip.describe().c_str(), clip.windows(5).c_str());
  ASSERT_GE(late_ms.size(), 4u) << "the output played too few beeps";
  const double output_late = late_ms[late_ms.size() / 2];
  std::printf("the output played each beep %.1f ms after its flash (median; %.1f..%.1f)\n", output_late,
              late_ms.front(), late_ms.back());
  ASSERT_GE(output_late, 250) << "the output does not play late";

  const auto whole = clip.stats();
  ASSERT_GE(whole.count, 8u) << "too few flashes and beeps found in the clip";
  EXPECT_LE(std::fabs(whole.median), frame_ms) << "the whole clip: " << testing_support::describe(whole);
  // The pipe is read by a thread of this test: held up on a loaded machine, it stops the sink, which then takes a
  // beep in late, and the clip rightly lays that beep late too. A pair whose beep the output played more than a
  // frame off its usual lateness is shown, not judged.
  auto played_after = [&](const FlashPair& p) -> std::optional<double> {
    const auto made = stage.flasher->event(p.code);
    if (!made) return std::nullopt;
    const auto after = std::lower_bound(played.begin(), played.end(), made->at);
    if (after == played.end() || *after - made->at >= 1s) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*after - made->at).count();
  };
  std::string far, excused;
  for (const auto& p : clip.pairs) {
    if (std::fabs(p.offset_ms) <= 2 * frame_ms) continue;
    const auto output = played_after(p);
    const std::string shown = fmt::format(" {:.3f} s ({:+.1f} ms, played {:.1f} ms after its flash)", p.at,
                                          p.offset_ms, output.value_or(-1));
    if (output && std::fabs(*output - output_late) > frame_ms) {
      excused += shown;
    } else {
      far += shown;
    }
  }
  if (!excused.empty()) std::printf("pairs the output took in out of its pace:%s\n", excused.c_str());
  EXPECT_EQ(far, "") << "pairs more than two frames apart";
}

INSTANTIATE_TEST_SUITE_P(Rates, AvOffsetEndToEnd, ::testing::Values(30u, 60u),
                         [](const auto& info) { return fmt::format("fps{}", info.param); });

}  // namespace
