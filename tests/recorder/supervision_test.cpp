#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "base/fs.hpp"
#include "cs2/cs2.hpp"
#include "dota2/dota2.hpp"
#include "recorder/internal.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "support/encoder_log.hpp"
#include "support/env.hpp"
#include "support/lasting_app.hpp"
#include "support/media.hpp"
#include "support/procs.hpp"
#include "support/stderr_watch.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"
#include "tray/tray.hpp"
#include "watermark/watermark.hpp"
#include "webcam/webcam.hpp"

using namespace std::chrono_literals;
using testing_support::eventually;
using ::testing::HasSubstr;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

class Supervision : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  testing_support::TempDir logs;
  // Set before any recorder thread runs; a test adds its own entries the same way, before it starts recording.
  testing_support::ScopedEnv env{{{"VELMORAK_FFMPEG", testing_support::fake_encoder().native()},
                                  {"FAKE_ENCODER_LOG", (logs.path() / "log").native()},
                                  {"FAKE_SEGMENT_MS", "40"},
                                  {"FAKE_ENCODER_SCENARIO", std::nullopt},
                                  {"FAKE_CRASH_MS", std::nullopt},
                                  {"FAKE_SEGMENT_FILE", std::nullopt},
                                  {"FAKE_SEGMENT_DIR", std::nullopt},
                                  {"FAKE_PASS_THROUGH", std::nullopt},
                                  {"FAKE_JOIN_GATE", std::nullopt}}};
  // A test's own entries, kept until the recorder's threads have ended.
  std::vector<std::unique_ptr<testing_support::ScopedEnv>> test_env;
  // Session joins run on threads of their own, which may outlive the test.
  shell::App& app = testing_support::lasting_app(home.folders());
  std::atomic<std::uint64_t> free_space{100 * GiB};
  std::shared_ptr<recorder::Shared> shared;
  std::mutex mu;
  std::vector<nlohmann::json> statuses;
  std::vector<nlohmann::json> clips_saved;

  void SetUp() override {
    recorder::Timings t;
    t.pass = 50ms;
    t.stall = testing_support::scaled(400ms);
    t.quit_deadline = 300ms;
    t.quit_poll = 10ms;
    t.free_space = [this](const std::filesystem::path&) { return std::optional<std::uint64_t>(free_space.load()); };
    t.permission = [](platform::ScreenSource) { return true; };
    customise(t);
    // Automatic clips off: the game listeners stay down.
    home.write_settings({{"autoClip", false}, {"autoClipDota", false}, {"soundEffects", false}});
    auto r = std::make_shared<recorder::Recorder>(std::move(t));
    shared = r->inner;
    app.manage(r);
    app.manage(std::make_shared<recorder_settings::SettingsStore>());
    app.manage(std::make_shared<cs2::Cs2>());
    app.manage(std::make_shared<dota2::Dota2>());
    app.manage(std::make_shared<tray::Tray>());
    app.manage(std::make_shared<webcam::WebcamPreview>());
    app.set_event_sink([this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(mu);
      if (name == "recorder://status") statuses.push_back(payload);
      if (name == "recorder://clip-saved") clips_saved.push_back(payload);
    });
  }
  void use(std::vector<std::pair<std::string, std::optional<std::string>>> entries) {
    test_env.push_back(std::make_unique<testing_support::ScopedEnv>(std::move(entries)));
  }
  void TearDown() override {
    // Ends the recording and waits for its supervision.
    recorder::shutdown(app);
    app.set_event_sink([](std::string_view, const nlohmann::json&) {});
  }
  virtual void customise(recorder::Timings&) {}

  recorder::Status status() { return recorder::recorder_status(app.state<recorder::Recorder>()); }
  std::optional<tray::TrayState> tray_state() {
    auto& t = app.state<tray::Tray>();
    std::lock_guard lock(t.state_mu);
    return t.state;
  }
  std::vector<testing_support::Run> captures() { return testing_support::captures(logs.path() / "log"); }
  std::filesystem::path buffer() const { return home.local_data() / "buffer"; }
  std::size_t status_count() {
    std::lock_guard lock(mu);
    return statuses.size();
  }
  std::size_t saved_count() {
    std::lock_guard lock(mu);
    return clips_saved.size();
  }
  void save_settings(const std::function<void(recorder_settings::RecorderSettings&)>& change) {
    auto s = recorder_settings::current(app);
    change(s);
    ASSERT_TRUE(recorder_settings::recorder_set_settings(app, app.state<recorder_settings::SettingsStore>(), s));
  }
  std::filesystem::path sessions() const { return home.local_data() / "sessions"; }
  // The open session's folder with at least `parts` parts copied in.
  std::filesystem::path session_with_parts(std::size_t parts) {
    std::filesystem::path folder;
    EXPECT_TRUE(eventually([&] {
      if (!std::filesystem::exists(sessions())) return false;
      for (const auto& d : std::filesystem::directory_iterator(sessions())) {
        std::size_t n = 0;
        for (const auto& f : std::filesystem::directory_iterator(d.path())) n += f.path().extension() == ".ts";
        if (n >= parts) {
          folder = d.path();
          return true;
        }
      }
      return false;
    }));
    return folder;
  }
};

// One real segment, made once, which the stand-in encoder writes as every segment so joins of them work.
const std::filesystem::path& real_segment() {
  static testing_support::TempDir dir;
  static const std::filesystem::path seg = [] {
    auto p = dir.path() / "one.ts";
    return testing_support::make_segment(p) ? p : std::filesystem::path();
  }();
  return seg;
}

}  // namespace

TEST_F(Supervision, StartWritesSegmentsPublishesAndStops) {
  // Leftovers of an earlier recording are cleared at the start.
  std::filesystem::create_directories(buffer());
  std::ofstream(buffer() / "seg_077.ts") << "old";

  auto started = recorder::start(app, shared);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->state, "recording");
  EXPECT_EQ(started->encoder, "libx264");
  EXPECT_EQ(tray_state(), tray::TrayState::Recording);
  EXPECT_FALSE(std::filesystem::exists(buffer() / "seg_077.ts"));

  // The program logs its run as it begins, which may be a moment after the start answered.
  ASSERT_TRUE(eventually([&] { return captures().size() == 1; }));
  auto runs = captures();
  const auto& args = runs[0].args;
  auto wm = home.local_data() / "assets" / "watermark.png";
  EXPECT_EQ(*base::read_file(wm), watermark::logo_png());
  EXPECT_NE(std::find(args.begin(), args.end(), wm.native()), args.end());
  EXPECT_EQ(args.back(), (buffer() / "seg_%03d.ts").native());
  // 30 s clips without automatic ones: 15 segments, and 4 more.
  EXPECT_EQ(args[std::find(args.begin(), args.end(), "-segment_wrap") - args.begin() + 1], "19");

  EXPECT_TRUE(eventually([&] { return recorder::segments(buffer()).size() >= 3; }));
  // Heartbeat: the supervision publishes on every pass.
  auto before = status_count();
  EXPECT_TRUE(eventually([&] { return status_count() >= before + 3; }));
  EXPECT_TRUE(recorder::is_recording(app));

  // Starting again changes nothing.
  auto again = recorder::start(app, shared);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->state, "recording");
  EXPECT_EQ(captures().size(), 1u);

  auto stopped = recorder::recorder_stop(app, shared);
  EXPECT_EQ(stopped.state, "off");
  EXPECT_EQ(stopped.encoder, "libx264");
  EXPECT_EQ(stopped.buffered_seconds, 0u);
  EXPECT_FALSE(testing_support::alive(runs[0].pid));
  EXPECT_EQ(tray_state(), tray::TrayState::Idle);
  EXPECT_FALSE(recorder::is_recording(app));
}

// In these tests only the encoder's exit may end it, however slowly a loaded machine lets it write segments.
class SupervisionWithoutStallCheck : public Supervision {
  void customise(recorder::Timings& t) override { t.stall = std::chrono::hours(1); }
};

// Without the stall check: an encoder slow to write its first segment must not be restarted, which would count as a
// second one.
TEST_F(SupervisionWithoutStallCheck, ConcurrentStartsSpawnOneEncoder) {
  std::vector<base::Result<recorder::Status>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = recorder::start(app, shared); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "recording");
  }
  // Every start has returned, so any encoder one of them spawned is running now.
  EXPECT_EQ(testing_support::children_named(::getpid(), "fake_encoder").size(), 1u);
}

TEST_F(SupervisionWithoutStallCheck, CrashesRestartThenCaptureFailed) {
  use({{"FAKE_ENCODER_SCENARIO", "crash"}, {"FAKE_CRASH_MS", "5"}});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder::start(app, shared));
  bool failed = eventually([&] { return status().state == "error"; });
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed);
  EXPECT_EQ(status().error, "captureFailed");
  EXPECT_EQ(tray_state(), tray::TrayState::Error);
  EXPECT_EQ(captures().size(), 4u);  // the first and three restarts
  EXPECT_THAT(diagnostics, HasSubstr("recorder: ffmpeg stopped: boom: lost the screen\n"));
  std::size_t restarts = 0;
  for (std::size_t p = 0; (p = diagnostics.find("recorder: restarting capture\n", p)) != std::string::npos; ++p)
    ++restarts;
  EXPECT_EQ(restarts, 3u);
  for (const auto& r : captures()) EXPECT_FALSE(testing_support::alive(r.pid));

  // A stop clears the error.
  EXPECT_EQ(recorder::recorder_stop(app, shared).state, "off");
  EXPECT_EQ(tray_state(), tray::TrayState::Idle);
}

TEST_F(Supervision, StuckEncoderIsRestarted) {
  use({{"FAKE_ENCODER_SCENARIO", "stuck"}});
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder::start(app, shared));
  bool restarted = eventually([&] { return captures().size() >= 2; });
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restarted);
  EXPECT_THAT(diagnostics, HasSubstr("recorder: ffmpeg is stuck: \n"));
  EXPECT_EQ(status().state, "recording");
  EXPECT_FALSE(testing_support::alive(captures()[0].pid));
}

// Segments dated two minutes ahead, as after the wall clock was stepped back: an encoder that goes on writing them is
// left alone, one that stops writing is still restarted.
TEST_F(Supervision, SegmentsDatedAheadOfTheClockJudgeNothing) {
  struct Case {
    const char* what;
    const char* count;  // segments written before the encoder stops writing
    bool restarted;
  };
  for (const Case c : {Case{"writing on", "4294967295", false}, Case{"stopped writing", "3", true}}) {
    SCOPED_TRACE(c.what);
    use({{"FAKE_SEGMENT_AHEAD_MS", "120000"}, {"FAKE_SEGMENT_COUNT", c.count}});
    testing_support::StderrWatch err;
    ASSERT_TRUE(recorder::start(app, shared));
    // Five stall limits: the old judgement restarted a writing encoder after one.
    const bool restarted = eventually([&] { return captures().size() >= 2; }, 5 * 400ms);
    EXPECT_EQ(restarted, c.restarted) << err.text();
    if (c.restarted) {
      EXPECT_THAT(err.text(), HasSubstr("recorder: ffmpeg is stuck: "));
    }
    EXPECT_EQ(status().state, "recording");
    recorder::recorder_stop(app, shared);
    std::filesystem::remove(logs.path() / "log");
  }
}

// Real segments of a tenth of a second of footage each, one after the other on one encoder clock.
const std::filesystem::path& tenth_segments() {
  static testing_support::TempDir dir;
  static const bool made = [] {
    base::Command c;
    c.program = "ffmpeg";
    c.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=30", "-t", "4",
              "-c:v", "libx264", "-preset", "ultrafast", "-g", "3", "-f", "segment", "-segment_time", "0.1",
              "-segment_format", "mpegts", (dir.path() / "s%03d.ts").native()};
    auto r = base::run(c, std::chrono::seconds(60));
    return r && r->success();
  }();
  static const std::filesystem::path none;
  return made ? dir.path() : none;
}

class SupervisionOfTheFootagesPace : public Supervision {
 protected:
  void customise(recorder::Timings& t) override { t.lag = 1s; }
};

// An encoder that writes its segments on time but footage ever further behind the clock (a tenth of a second of it
// every fifth of a second) is restarted; one whose footage keeps pace is left alone.
TEST_F(SupervisionOfTheFootagesPace, FootageFallingBehindTheClockRestartsTheEncoder) {
  ASSERT_FALSE(tenth_segments().empty());
  use({{"FAKE_SEGMENT_DIR", tenth_segments().native()}, {"FAKE_SEGMENT_MS", "200"}});
  testing_support::StderrWatch err;
  ASSERT_TRUE(recorder::start(app, shared));
  ASSERT_TRUE(eventually([&] { return captures().size() >= 2; }, 30s)) << err.text();
  EXPECT_THAT(err.text(), ::testing::ContainsRegex("recorder: ffmpeg is [0-9]+\\.[0-9] s behind the clock"));
  EXPECT_EQ(status().state, "recording");
  EXPECT_FALSE(testing_support::alive(captures()[0].pid));
}

TEST_F(SupervisionOfTheFootagesPace, FootageKeepingPaceIsLeftAlone) {
  ASSERT_FALSE(tenth_segments().empty());
  use({{"FAKE_SEGMENT_DIR", tenth_segments().native()}, {"FAKE_SEGMENT_MS", "100"}});
  testing_support::StderrWatch err;
  ASSERT_TRUE(recorder::start(app, shared));
  // The forty segments are written over four seconds, and every later one repeats the last.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(captures().size(), 1u) << err.text();
  EXPECT_THAT(err.text(), ::testing::Not(HasSubstr("behind the clock")));
}

TEST_F(SupervisionWithoutStallCheck, BlankErrorLinesDoNotReplaceTheLastLine) {
  use({{"FAKE_ENCODER_SCENARIO", "blank-stderr"}, {"FAKE_CRASH_MS", "200"}});
  testing_support::StderrWatch err;
  ASSERT_TRUE(recorder::start(app, shared));
  EXPECT_TRUE(err.wait_for("recorder: ffmpeg stopped: last words\n")) << err.text();
}

TEST_F(Supervision, DiskGuard) {
  free_space = 3 * GiB - 1;
  auto refused = recorder::start(app, shared);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "diskFull");
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().free_bytes, 3 * GiB - 1);
  EXPECT_TRUE(status().low_disk);
  EXPECT_TRUE(captures().empty());

  free_space = 3 * GiB;
  ASSERT_TRUE(recorder::start(app, shared));
  free_space = 2 * GiB;
  // Several measuring passes at exactly 2 GiB (every fifth pass measures): the recording goes on.
  ASSERT_TRUE(eventually([&] { return status().free_bytes == 2 * GiB; }));
  const auto passes = status_count();
  ASSERT_TRUE(eventually([&] { return status_count() >= passes + 12; }));
  EXPECT_EQ(status().state, "recording");

  ::testing::internal::CaptureStderr();
  free_space = 2 * GiB - 1;
  bool stopped = eventually([&] { return status().state == "error"; });
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(status().error, "diskFull");
  EXPECT_THAT(diagnostics, HasSubstr("recorder: stopped, 2147483647 bytes free\n"));
  EXPECT_FALSE(testing_support::alive(captures().back().pid));
}

TEST(StatusJson, LowDiskThresholdAndKeys) {
  recorder::Inner st;
  st.free_bytes = 5 * GiB;
  EXPECT_FALSE(recorder::status_of(st).low_disk);
  st.free_bytes = 5 * GiB - 1;
  EXPECT_TRUE(recorder::status_of(st).low_disk);
  recorder::Inner fresh;
  EXPECT_EQ(recorder::to_json(recorder::status_of(fresh)).dump(),
            R"({"supported":true,"state":"off","encoder":null,"bufferedSeconds":0,"clipSeconds":30,"saving":false,)"
            R"("error":null,"lowDisk":false,"freeBytes":null,"hotkeyUnavailable":false,)"
            R"("sessionHotkeyUnavailable":false,"audio":[],"sessionSeconds":null,"sessionSaving":false,"webcam":false,)"
            R"("nvidiaDriverOld":false})");
}

TEST_F(Supervision, BufferedSecondsAreCappedAtTheClipLength) {
  ASSERT_TRUE(recorder::start(app, shared));
  std::lock_guard lock(shared->mu);
  shared->inner.started = recorder::Clock::now() - 12s;
  EXPECT_EQ(recorder::status_of(shared->inner).buffered_seconds, 12u);
  shared->inner.started = recorder::Clock::now() - 45s;
  EXPECT_EQ(recorder::status_of(shared->inner).buffered_seconds, 30u);
}

TEST_F(Supervision, EncoderIgnoringQuitIsKilledAtTheDeadline) {
  use({{"FAKE_ENCODER_SCENARIO", "ignore-q"}});
  ASSERT_TRUE(recorder::start(app, shared));
  ASSERT_TRUE(eventually([&] { return !captures().empty(); }));
  auto pid = captures().at(0).pid;
  auto t0 = std::chrono::steady_clock::now();
  recorder::recorder_stop(app, shared);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, testing_support::scaled(2s));
  EXPECT_FALSE(testing_support::alive(pid));
}

TEST_F(Supervision, QuitKeyToAnEncoderThatAlreadyExitedIsHarmless) {
  use({{"FAKE_ENCODER_SCENARIO", "crash"}, {"FAKE_CRASH_MS", "0"}});
  ASSERT_TRUE(recorder::start(app, shared));
  // The encoder is gone before the stop writes "q" into its closed pipe; the process must survive that.
  ASSERT_TRUE(eventually([&] { return !captures().empty() && testing_support::ended(captures()[0].pid); }));
  EXPECT_EQ(recorder::recorder_stop(app, shared).state, "off");
}

TEST_F(Supervision, RefusedStarts) {
  use({{"FAKE_ENCODER_SCENARIO", "broken"}});
  auto r = recorder::start(app, shared);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ffmpegMissing");
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(tray_state(), tray::TrayState::Error);
  EXPECT_EQ(recorder::recorder_stop(app, shared).state, "off");
  EXPECT_EQ(status().error, std::nullopt);
}

class SupervisionNoPermission : public Supervision {
  void customise(recorder::Timings& t) override {
    t.permission = [](platform::ScreenSource) { return false; };
  }
};

TEST_F(SupervisionNoPermission, Refused) {
  auto r = recorder::start(app, shared);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "screenPermissionDenied");
  EXPECT_EQ(status().state, "error");
  EXPECT_TRUE(captures().empty());
}

class SupervisionSlowRestarts : public Supervision {
  void customise(recorder::Timings& t) override {
    t.restart_window = 100ms;
    t.stall = std::chrono::hours(1);  // the crashing encoder writes no segments
  }
};

TEST_F(SupervisionSlowRestarts, FailuresFartherApartThanTheWindowRestartForEver) {
  use({{"FAKE_ENCODER_SCENARIO", "crash"}, {"FAKE_CRASH_MS", "150"}});
  ASSERT_TRUE(recorder::start(app, shared));
  EXPECT_TRUE(eventually([&] { return captures().size() >= 6; }));
  EXPECT_EQ(status().state, "recording");
}

TEST_F(Supervision, WebcamAnswersOfThisPlatform) {
  EXPECT_TRUE(webcam::recorder_webcams(app).empty());
  auto& preview = app.state<webcam::WebcamPreview>();
  EXPECT_TRUE(webcam::recorder_webcam_preview(app, preview, false));
  EXPECT_EQ(webcam::recorder_webcam_preview(app, preview, true).error(), "webcamUnavailable");
  ASSERT_TRUE(recorder::start(app, shared));
  EXPECT_EQ(webcam::recorder_webcam_preview(app, preview, true).error(), "webcamUnavailable");
  EXPECT_FALSE(preview.process);
  webcam::WebcamDevice d{"cam0", "Camera", {{640, 480, 30.0, "mjpeg"}}};
  EXPECT_EQ(webcam::to_json(d).dump(),
            R"({"id":"cam0","name":"Camera","modes":[{"width":640,"height":480,"fps":30.0,"format":"mjpeg"}]})");
}

TEST_F(Supervision, SessionOpenWhenTheRecordingFailsIsSaved) {
  ASSERT_FALSE(real_segment().empty());
  use({{"FAKE_SEGMENT_FILE", real_segment().native()}, {"FAKE_PASS_THROUGH", "ffmpeg"}});
  ASSERT_TRUE(recorder::start(app, shared));
  auto opened = recorder::toggle_session(app, shared);
  ASSERT_TRUE(opened) << opened.error();
  auto folder = session_with_parts(2);
  free_space = 1 * GiB;  // the disk guard ends the recording
  ASSERT_TRUE(eventually([&] { return saved_count() >= 1; }, 60s)) << status().state;
  EXPECT_EQ(status().error, "diskFull");
  std::lock_guard lock(mu);
  EXPECT_EQ(clips_saved[0]["session"], true);
  EXPECT_TRUE(std::filesystem::exists(clips_saved[0]["path"].get<std::string>()));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(Supervision, ShutdownKeepsTheOpenSessionsPartsForTheNextLaunch) {
  ASSERT_FALSE(real_segment().empty());
  use({{"FAKE_SEGMENT_FILE", real_segment().native()}, {"FAKE_PASS_THROUGH", "ffmpeg"}});
  ASSERT_TRUE(recorder::start(app, shared));
  ASSERT_TRUE(recorder::toggle_session(app, shared));
  auto folder = session_with_parts(2);
  recorder::shutdown(app);
  EXPECT_FALSE(recorder::is_recording(app));
  EXPECT_EQ(saved_count(), 0u);
  // Every part is kept, the one being written too, for the next launch to join.
  ASSERT_TRUE(std::filesystem::exists(folder));
  std::size_t parts = 0;
  for (const auto& f : std::filesystem::directory_iterator(folder)) parts += f.path().extension() == ".ts";
  EXPECT_GE(parts, 2u);
}

// Two XRandR monitors on one private X screen: "left" at the origin, "right" beside it and lower.
TEST_F(Supervision, ChosenMonitorAndItsPlaceOnTheScreen) {
  auto x = testing_support::Xvfb::start("2560x720x24");
  ASSERT_TRUE(x) << x.error();
  ASSERT_TRUE(x->add_monitor("left", 0, 0, 1280, 720, false));
  ASSERT_TRUE(x->add_monitor("right", 1280, 120, 1024, 600, true));
  use({{"DISPLAY", x->display()}, {"VELMORAK_SCREEN_SOURCE", "x11grab"}});
  // The grab's input and size of the capture started with a monitor setting.
  auto grab = [&](std::optional<std::string> monitor) -> std::string {
    save_settings([&](auto& s) { s.monitor = monitor; });
    const auto before = captures().size();
    EXPECT_TRUE(recorder::start(app, shared));
    EXPECT_TRUE(eventually([&] { return captures().size() > before; }));
    recorder::recorder_stop(app, shared);
    const auto runs = captures();
    if (runs.size() <= before) return "";
    const auto& args = runs[before].args;
    auto size = std::find(args.begin(), args.end(), "-video_size");
    auto input = std::find(args.begin(), args.end(), "-i");
    if (size == args.end() || input == args.end() || size + 1 == args.end() || input + 1 == args.end()) return "";
    return *(size + 1) + " " + *(input + 1);
  };
  EXPECT_EQ(grab("left"), "1280x720 " + x->display() + "+0,0");
  EXPECT_EQ(grab("right"), "1024x600 " + x->display() + "+1280,120");
  // An id no monitor has, or none: the primary one.
  EXPECT_EQ(grab("gone"), "1024x600 " + x->display() + "+1280,120");
  EXPECT_EQ(grab(std::nullopt), "1024x600 " + x->display() + "+1280,120");
  // Without a primary monitor: the first one listed. (A server keeps a monitor primary once it was, so this is a
  // server of its own.)
  auto plain = testing_support::Xvfb::start("2560x720x24");
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(plain->add_monitor("left", 0, 0, 1280, 720, false));
  ASSERT_TRUE(plain->add_monitor("right", 1280, 120, 1024, 600, false));
  use({{"DISPLAY", plain->display()}});
  auto listed = recorder_settings::monitors(app);
  ASSERT_FALSE(listed.empty());
  for (const auto& m : listed) EXPECT_FALSE(m.primary) << m.id;
  const std::string place = listed[0].id == "left"    ? "1280x720 " + plain->display() + "+0,0"
                            : listed[0].id == "right" ? "1024x600 " + plain->display() + "+1280,120"
                                                      : "2560x720 " + plain->display() + "+0,0";
  EXPECT_EQ(grab("gone"), place) << listed[0].id;
}

TEST(WatermarkFile, WrittenOnlyWhenItDiffers) {
  testing_support::TempDir dir;
  auto path = watermark::install(dir.path());
  ASSERT_TRUE(path);
  EXPECT_EQ(*base::read_file(*path), watermark::logo_png());
  // Equal content is left alone (the old time stamp stays); different content is replaced.
  auto old_time = std::filesystem::file_time_type::clock::now() - 1h;
  std::filesystem::last_write_time(*path, old_time);
  ASSERT_TRUE(watermark::install(dir.path()));
  EXPECT_EQ(std::filesystem::last_write_time(*path), old_time);
  std::ofstream(*path) << "not the logo";
  ASSERT_TRUE(watermark::install(dir.path()));
  EXPECT_EQ(*base::read_file(*path), watermark::logo_png());

  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(watermark::install(dir.path() / "missing"));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("recorder: could not write the watermark: No such file or directory (os error 2)"));
}

TEST(StopChild, QuitKeyToAGoneEncoderDoesNotRaiseSigpipe) {
  // This test process keeps the default SIGPIPE action, so a signal from the write would end it.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL);
  base::Command c;
  c.program = "/bin/true";
  c.stdin_pipe = true;
  c.capture_stdout = false;
  auto child = base::Child::spawn(c);
  ASSERT_TRUE(child);
  const int pid = child->pid();
  // Ended but not reaped yet: the pipe has no reader left.
  ASSERT_TRUE(eventually([&] {
    auto stat = testing_support::proc_stat(pid);
    return stat && stat->state == 'Z';
  }));
  recorder::Inner st;
  st.child = std::move(*child);
  recorder::Timings t;
  t.quit_deadline = 200ms;
  recorder::stop_child(st, t);
  EXPECT_FALSE(st.child);
  EXPECT_FALSE(testing_support::alive(pid));
}
