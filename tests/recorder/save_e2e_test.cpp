// The real binary under Xvfb with the real encoder: a clip saved by command and by the hotkey, and a session.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "clip_meta/clip_meta.hpp"
#include "recorder/internal.hpp"
#include "support/app_process.hpp"
#include "support/encoder_log.hpp"
#include "support/media.hpp"
#include "support/procs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double seconds_of(const fs::path& video) { return recorder::read_clip_info(video).duration_seconds.value_or(-1); }

// The capture encoder among the children of `parent` (the one writing segments), or 0.
pid_t capture_encoder_of(pid_t parent) {
  for (int pid : testing_support::all_pids()) {
    auto stat = testing_support::proc_stat(pid);
    if (!stat || stat->ppid != parent) continue;
    auto args = testing_support::proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (args && args->find(std::string("segment\0", 8)) != std::string::npos) return pid;
  }
  return 0;
}

TEST(SaveEndToEnd, CommandHotkeyAndSessionMakeClips) {
  auto x = testing_support::Xvfb::start("640x480x24");
  ASSERT_TRUE(x) << x.error();
  testing_support::TempHome home;
  home.write_settings({{"clipSeconds", 6}, {"autoClip", false}, {"autoClipDota", false}, {"fps", 30},
                       {"soundEffects", false}, {"saveHotkey", "F8"}, {"sessionHotkey", "Ctrl+F9"}});
  auto env = home.env();
  env.emplace_back("DISPLAY", x->display());
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "x11grab");
  testing_support::AppProcess app({}, env);

  auto started = app.command("recorder_start", nlohmann::json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << app.stderr_text();
  EXPECT_EQ(started["ok"]["hotkeyUnavailable"], false);
  auto buffer = home.local_data() / "buffer";
  // About 7 s of recording: four finished segments and the one being written.
  ASSERT_TRUE(testing_support::eventually([&] { return recorder::segments(buffer).size() >= 5; }, 60s))
      << app.stderr_text();

  auto saved = app.command("recorder_save_clip", nlohmann::json::object(), 30s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app.stderr_text();
  const auto& clip = saved["ok"];
  fs::path video = clip["path"].get<std::string>();
  EXPECT_EQ(video.parent_path(), home.clips());
  EXPECT_TRUE(clip["name"].get<std::string>().starts_with("Velmorak_"));
  EXPECT_EQ(clip["sizeBytes"], fs::file_size(video));
  EXPECT_NEAR(clip["durationSeconds"].get<double>(), 6.0, 1.0);
  EXPECT_EQ(clip["width"], 640);
  EXPECT_EQ(clip["height"], 480);
  EXPECT_EQ(clip["session"], false);
  ASSERT_TRUE(clip["posterPath"].is_string());
  EXPECT_GT(fs::file_size(clip["posterPath"].get<std::string>()), 0u);
  auto meta = clip_meta::read(video);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->version, 1u);
  EXPECT_TRUE(meta->watermark.has_value());
  auto event = app.wait_event("recorder://clip-saved", 5s);
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["path"], clip["path"]);

  // The save key, pressed on the X display.
  ASSERT_TRUE(x->run("xdotool", {"key", "F8"}));
  auto by_key = app.wait_event("recorder://clip-saved", 30s);
  ASSERT_TRUE(by_key) << app.stderr_text();
  EXPECT_NE((*by_key)["path"], clip["path"]);
  EXPECT_TRUE(fs::exists((*by_key)["path"].get<std::string>()));

  // A session, opened and closed by command: one session clip.
  auto opened = app.command("recorder_session");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  EXPECT_TRUE(opened["ok"]["sessionSeconds"].is_number());
  // Open until about three segments were copied in.
  ASSERT_TRUE(testing_support::eventually([&] {
    auto st = app.command("recorder_status")["ok"]["sessionSeconds"];
    return st.is_number() && st.get<double>() >= 6;
  }, 60s));
  auto closed = app.command("recorder_session");
  ASSERT_TRUE(closed.contains("ok")) << closed.dump();
  EXPECT_EQ(closed["ok"]["sessionSaving"], true);
  auto session_clip = app.wait_event("recorder://clip-saved", 30s);
  ASSERT_TRUE(session_clip) << app.stderr_text();
  EXPECT_EQ((*session_clip)["session"], true);
  fs::path session_video = (*session_clip)["path"].get<std::string>();
  EXPECT_GE(seconds_of(session_video), 4.0);
  int session_files = 0;
  for (const auto& e : fs::directory_iterator(home.clips()))
    if (e.path().filename().string().starts_with("Velmorak_Session_") && e.path().extension() == ".mp4") ++session_files;
  EXPECT_EQ(session_files, 1);
  EXPECT_TRUE(fs::is_empty(home.local_data() / "sessions"));

  auto listed = app.command("recorder_clips");
  ASSERT_TRUE(listed.contains("ok"));
  EXPECT_EQ(listed["ok"].size(), 3u);

  app.command("recorder_stop");
  app.control("quit");
  EXPECT_EQ(app.wait_exit(10s), 0);
}

TEST(SaveEndToEnd, RestartedCaptureGoesOnWithTheRingAndLosesNoFootage) {
  testing_support::TempHome home;
  fs::create_directories(home.config());
  // 10-second clips: five segments, a ring of nine.
  std::ofstream(home.config() / "recorder.json")
      << R"({"clipSeconds":10,"startOnLaunch":false,"autoClip":false,"autoClipDota":false,"fps":30,"height":720,)"
      << R"("quality":"low","soundEffects":false,"watermark":false,"gameAudio":false,"microphone":false})";
  auto env = home.env();
  env.emplace_back("DISPLAY", "");
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "testsrc");
  testing_support::AppProcess app({}, env);
  auto started = app.command("recorder_start", nlohmann::json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << app.stderr_text();
  auto buffer = home.local_data() / "buffer";

  // Once the ring has come round, stop the encoder while it writes seg_003: the newest footage then sits in
  // seg_000 to seg_003 and the oldest in seg_004 to seg_008.
  auto newest_is = [&](const char* name) {
    auto listed = recorder::segments(buffer);
    return listed.size() == 9 && listed.back().path.filename() == name;
  };
  ASSERT_TRUE(testing_support::eventually([&] { return newest_is("seg_003.ts"); }, 120s)) << app.stderr_text();
  pid_t encoder = capture_encoder_of(app.pid());
  ASSERT_NE(encoder, 0);
  ASSERT_EQ(::kill(encoder, SIGKILL), 0);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return app.stderr_text().find("recorder: restarting capture\n") != std::string::npos; }, 30s))
      << app.stderr_text();
  const auto restarted = std::chrono::system_clock::now();
  // Two finished segments of the new encoder, and the one it is writing.
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        auto listed = recorder::segments(buffer);
        return std::count_if(listed.begin(), listed.end(), [&](const auto& s) { return s.modified > restarted; }) >= 3;
      },
      60s))
      << app.stderr_text();

  auto saved = app.command("recorder_save_clip", nlohmann::json::object(), 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app.stderr_text();
  const fs::path video = saved["ok"]["path"].get<std::string>();
  // Five segments, one of them perhaps cut short where the encoder was stopped.
  EXPECT_GE(seconds_of(video), 7.5);
  EXPECT_LE(seconds_of(video), 10.5);

  // The pattern's clock through the clip: the old encoder's footage without a hole up to where it stopped, then the
  // new encoder's from its start.
  auto clock = testing_support::pattern_clock(video, 90, testing_support::kTestPatternSize);
  ASSERT_GE(clock.size(), 28u);
  std::size_t restarts = 0, holes = 0, restart_at = 0;
  for (std::size_t i = 1; i < clock.size(); ++i) {
    double step = clock[i] - clock[i - 1];
    if (step < 0) {
      ++restarts;
      restart_at = i;
    } else if (step > 0.75) {
      ++holes;
    }
  }
  std::string trace;
  for (double t : clock) trace += fmt::format("{:.2f} ", t);
  EXPECT_EQ(restarts, 1u) << trace;
  EXPECT_EQ(holes, 0u) << trace;
  EXPECT_LT(clock[restart_at], 1.0) << trace;
  // The old encoder had finished twelve segments (24 s of its pattern) when it was stopped: its footage in the clip
  // reaches that far, nothing of it was written over.
  EXPECT_GE(clock[restart_at - 1], 2.0 * 12 - 1.0) << trace;
  EXPECT_GE(clock[restart_at - 1] - clock[0], 3.5) << trace;
  EXPECT_GE(clock.back() - clock[restart_at], 3.5) << trace;

  EXPECT_TRUE(app.command("recorder_stop").contains("ok"));
  app.control("quit");
  EXPECT_EQ(app.wait_exit(10s), 0);
}

TEST(SaveEndToEnd, ControlPressWhileIdleReportsTheFailedAction) {
  testing_support::TempHome home;
  home.write_settings({{"autoClip", false}, {"autoClipDota", false}});
  testing_support::AppProcess app({}, home.env());
  // The keys are registered by the start-up work, a moment after launch: press until the press is heard.
  std::optional<nlohmann::json> failed;
  for (int i = 0; i < 20 && !failed; ++i) {
    auto r = app.control("shortcut.press", {{"shortcut", "f8"}});
    ASSERT_TRUE(r.contains("ok")) << r.dump();
    failed = app.wait_event("recorder://action-failed", 500ms);
  }
  ASSERT_TRUE(failed) << app.stderr_text();
  EXPECT_EQ(failed->dump(), R"({"action":"save","code":"notRecording"})");
  app.control("quit");
  EXPECT_EQ(app.wait_exit(10s), 0);
}

// Recording on launch, and a start on launch that fails: either way the keys are registered.
TEST(SaveEndToEnd, RecordingOnLaunchWithTheKeysRegisteredEvenWhenItFails) {
  for (bool works : {true, false}) {
    SCOPED_TRACE(works);
    testing_support::TempHome home;
    testing_support::TempDir logs;
    home.write_settings({{"startOnLaunch", true}, {"autoClip", false}, {"autoClipDota", false}, {"soundEffects", false}});
    auto env = home.env();
    env.emplace_back("VELMORAK_FFMPEG", testing_support::fake_encoder().native());
    env.emplace_back("FAKE_ENCODER_LOG", (logs.path() / "log").native());
    if (!works) env.emplace_back("FAKE_ENCODER_SCENARIO", "broken");
    testing_support::AppProcess app({}, env);
    if (works) {
      ASSERT_TRUE(testing_support::eventually([&] { return !testing_support::captures(logs.path() / "log").empty(); }))
          << app.stderr_text();
      EXPECT_EQ(app.command("recorder_status")["ok"]["state"], "recording");
      // The session key opens a session once the start has registered it.
      auto session_open = [&] {
        for (const auto& st : app.events("recorder://status"))
          if (st["sessionSeconds"].is_number()) return true;
        return false;
      };
      for (int i = 0; i < 20 && !session_open(); ++i) {
        app.control("shortcut.press", {{"shortcut", "F9"}});
        testing_support::eventually(session_open, 1s);
      }
      EXPECT_TRUE(session_open()) << app.stderr_text();
      app.command("recorder_stop");
    } else {
      ASSERT_TRUE(app.wait_stderr("recorder: could not start on launch: ffmpegMissing\n")) << app.stderr_text();
      EXPECT_EQ(app.command("recorder_status")["ok"]["state"], "error");
      // The keys are held idle right after that line is written.
      std::optional<nlohmann::json> failed;
      for (int i = 0; i < 20 && !failed; ++i) {
        app.control("shortcut.press", {{"shortcut", "F8"}});
        failed = app.wait_event("recorder://action-failed", 1s);
      }
      ASSERT_TRUE(failed) << app.stderr_text();
      EXPECT_EQ(failed->dump(), R"({"action":"save","code":"notRecording"})");
    }
    app.control("quit");
    EXPECT_EQ(app.wait_exit(), 0);
  }
}

// Quitting with a session open keeps its parts; the next launch joins them into the session clip.
TEST(SaveEndToEnd, SessionOpenAtQuitIsSavedByTheNextLaunch) {
  testing_support::TempHome home;
  testing_support::TempDir work;
  auto segment = work.path() / "one.ts";
  ASSERT_TRUE(testing_support::make_segment(segment));
  home.write_settings({{"autoClip", false}, {"autoClipDota", false}, {"soundEffects", false}});
  auto env = home.env();
  env.emplace_back("VELMORAK_FFMPEG", testing_support::fake_encoder().native());
  env.emplace_back("FAKE_SEGMENT_FILE", segment.native());
  env.emplace_back("FAKE_SEGMENT_MS", "300");
  env.emplace_back("FAKE_PASS_THROUGH", "ffmpeg");
  const auto sessions = home.local_data() / "sessions";
  auto parts_in = [](const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& f : fs::directory_iterator(folder)) n += f.path().extension() == ".ts";
    return n;
  };
  fs::path folder;
  {
    testing_support::AppProcess app({}, env);
    ASSERT_TRUE(app.command("recorder_start", nlohmann::json::object(), 60s).contains("ok")) << app.stderr_text();
    ASSERT_TRUE(app.command("recorder_session").contains("ok"));
    ASSERT_TRUE(testing_support::eventually([&] {
      if (!fs::exists(sessions)) return false;
      for (const auto& d : fs::directory_iterator(sessions)) {
        if (parts_in(d.path()) >= 2) folder = d.path();
      }
      return !folder.empty();
    }, 60s)) << app.stderr_text();
    app.control("quit");
    ASSERT_EQ(app.wait_exit(), 0);
    EXPECT_TRUE(app.events("recorder://clip-saved").empty());
  }
  ASSERT_TRUE(fs::exists(folder));
  const auto parts = parts_in(folder);
  EXPECT_GE(parts, 2u);

  testing_support::AppProcess again({}, env);
  auto saved = again.wait_event("recorder://clip-saved", 60s);
  ASSERT_TRUE(saved) << again.stderr_text();
  EXPECT_EQ((*saved)["session"], true);
  EXPECT_EQ((*saved)["name"], "Velmorak_Session_" + folder.filename().string() + ".mp4");
  EXPECT_NEAR((*saved)["durationSeconds"].get<double>(), 2.0 * static_cast<double>(parts), 0.5);
  EXPECT_FALSE(fs::exists(folder));
  again.control("quit");
  EXPECT_EQ(again.wait_exit(), 0);
}

}  // namespace
