#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <thread>

#include "base/fs.hpp"
#include "recorder/fake.hpp"
#include "recorder/internal.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "support/temp_home.hpp"
#include "tray/tray.hpp"
#include "watermark/watermark.hpp"
#include "webcam/webcam.hpp"

using namespace std::chrono_literals;
using recorder_test::eventually;
using ::testing::HasSubstr;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

class Supervision : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  testing_support::TempDir logs;
  shell::App app{home.folders()};
  std::atomic<std::uint64_t> free_space{100 * GiB};
  std::shared_ptr<recorder::Shared> shared;
  std::mutex mu;
  std::vector<nlohmann::json> statuses;

  void SetUp() override {
    ::setenv("VELMORAK_FFMPEG", recorder_test::fake_encoder().c_str(), 1);
    ::setenv("VELMORAK_SCREEN_SOURCE", "testsrc", 1);
    ::setenv("FAKE_ENCODER_LOG", (logs.path() / "log").c_str(), 1);
    ::setenv("FAKE_SEGMENT_MS", "40", 1);
    ::unsetenv("FAKE_ENCODER_SCENARIO");
    recorder::Timings t;
    t.pass = 50ms;
    t.stall = 400ms;
    t.quit_deadline = 300ms;
    t.quit_poll = 10ms;
    t.free_space = [this](const std::filesystem::path&) { return std::optional<std::uint64_t>(free_space.load()); };
    t.permission = [](platform::ScreenSource) { return true; };
    customise(t);
    auto r = std::make_shared<recorder::Recorder>(std::move(t));
    shared = r->inner;
    app.manage(r);
    app.manage(std::make_shared<recorder_settings::SettingsStore>());
    app.manage(std::make_shared<tray::Tray>());
    app.manage(std::make_shared<webcam::WebcamPreview>());
    app.set_event_sink([this](std::string_view name, const nlohmann::json& payload) {
      if (name == "recorder://status") {
        std::lock_guard lock(mu);
        statuses.push_back(payload);
      }
    });
  }
  void TearDown() override {
    recorder::shutdown(app);
    // The supervision thread holds the application; let it see the end before the application goes.
    std::this_thread::sleep_for(150ms);
    for (const char* v : {"VELMORAK_FFMPEG", "VELMORAK_SCREEN_SOURCE", "FAKE_ENCODER_LOG", "FAKE_SEGMENT_MS",
                          "FAKE_ENCODER_SCENARIO", "FAKE_CRASH_MS"})
      ::unsetenv(v);
  }
  virtual void customise(recorder::Timings&) {}

  recorder::Status status() { return recorder::recorder_status(app.state<recorder::Recorder>()); }
  std::optional<tray::TrayState> tray_state() {
    auto& t = app.state<tray::Tray>();
    std::lock_guard lock(t.state_mu);
    return t.state;
  }
  std::vector<recorder_test::Run> captures() { return recorder_test::captures(logs.path() / "log"); }
  std::filesystem::path buffer() const { return home.local_data() / "buffer"; }
  std::size_t status_count() {
    std::lock_guard lock(mu);
    return statuses.size();
  }
};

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
  EXPECT_EQ(args[std::find(args.begin(), args.end(), "-segment_wrap") - args.begin() + 1], "94");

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
  EXPECT_FALSE(recorder_test::alive(runs[0].pid));
  EXPECT_EQ(tray_state(), tray::TrayState::Idle);
  EXPECT_FALSE(recorder::is_recording(app));
}

TEST_F(Supervision, ConcurrentStartsSpawnOneEncoder) {
  std::vector<base::Result<recorder::Status>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = recorder::start(app, shared); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, "recording");
  }
  ASSERT_TRUE(eventually([&] { return !captures().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(captures().size(), 1u);
}

TEST_F(Supervision, CrashesRestartThenCaptureFailed) {
  ::setenv("FAKE_ENCODER_SCENARIO", "crash", 1);
  ::setenv("FAKE_CRASH_MS", "5", 1);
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
  for (const auto& r : captures()) EXPECT_FALSE(recorder_test::alive(r.pid));

  // A stop clears the error.
  EXPECT_EQ(recorder::recorder_stop(app, shared).state, "off");
  EXPECT_EQ(tray_state(), tray::TrayState::Idle);
}

TEST_F(Supervision, StuckEncoderIsRestarted) {
  ::setenv("FAKE_ENCODER_SCENARIO", "stuck", 1);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recorder::start(app, shared));
  bool restarted = eventually([&] { return captures().size() >= 2; });
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(restarted);
  EXPECT_THAT(diagnostics, HasSubstr("recorder: ffmpeg is stuck: \n"));
  EXPECT_EQ(status().state, "recording");
  EXPECT_FALSE(recorder_test::alive(captures()[0].pid));
}

TEST_F(Supervision, BlankErrorLinesLeaveTheTailEmpty) {
  ::setenv("FAKE_ENCODER_SCENARIO", "blank-stderr", 1);
  ASSERT_TRUE(recorder::start(app, shared));
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(shared->mu);
  std::lock_guard tail(shared->inner.stderr_tail->mu);
  EXPECT_EQ(shared->inner.stderr_tail->line, "");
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
  // Several measuring passes at exactly 2 GiB: the recording goes on.
  std::this_thread::sleep_for(5 * 50ms * 3);
  EXPECT_EQ(status().state, "recording");
  EXPECT_EQ(status().free_bytes, 2 * GiB);

  ::testing::internal::CaptureStderr();
  free_space = 2 * GiB - 1;
  bool stopped = eventually([&] { return status().state == "error"; });
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(status().error, "diskFull");
  EXPECT_THAT(diagnostics, HasSubstr("recorder: stopped, 2147483647 bytes free\n"));
  EXPECT_FALSE(recorder_test::alive(captures().back().pid));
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
  ::setenv("FAKE_ENCODER_SCENARIO", "ignore-q", 1);
  ASSERT_TRUE(recorder::start(app, shared));
  ASSERT_TRUE(eventually([&] { return !captures().empty(); }));
  auto pid = captures().at(0).pid;
  auto t0 = std::chrono::steady_clock::now();
  recorder::recorder_stop(app, shared);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(recorder_test::alive(pid));
}

TEST_F(Supervision, QuitKeyToAnEncoderThatAlreadyExitedIsHarmless) {
  ::setenv("FAKE_ENCODER_SCENARIO", "crash", 1);
  ::setenv("FAKE_CRASH_MS", "0", 1);
  ASSERT_TRUE(recorder::start(app, shared));
  // The encoder is gone before the stop writes "q" into its closed pipe; the process must survive that.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(recorder::recorder_stop(app, shared).state, "off");
}

TEST_F(Supervision, RefusedStarts) {
  ::setenv("FAKE_ENCODER_SCENARIO", "broken", 1);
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
  void customise(recorder::Timings& t) override { t.restart_window = 100ms; }
};

TEST_F(SupervisionSlowRestarts, FailuresFartherApartThanTheWindowRestartForEver) {
  ::setenv("FAKE_ENCODER_SCENARIO", "crash", 1);
  ::setenv("FAKE_CRASH_MS", "150", 1);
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
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
  }));
  recorder::Inner st;
  st.child = std::move(*child);
  recorder::Timings t;
  t.quit_deadline = 200ms;
  recorder::stop_child(st, t);
  EXPECT_FALSE(st.child);
  EXPECT_FALSE(recorder_test::alive(pid));
}
