// Clip saving and sessions on real small segments with the real encoder program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fstream>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "clip_meta/clip_meta.hpp"
#include "lib/links.hpp"
#include "support/fake_game.hpp"
#include "recorder/internal.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "support/cue_device.hpp"
#include "support/encoder_log.hpp"
#include "support/event_log.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/lasting_app.hpp"
#include "support/media.hpp"
#include "support/procs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "tray/tray.hpp"
#include "webcam/webcam.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recorder::Segment;
using recorder::WallTime;

WallTime at(double s) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(s)));
}

std::vector<Segment> listed_every_2s(int count, double first) {
  std::vector<Segment> out;
  for (int i = 0; i < count; ++i) out.push_back({"seg_" + std::to_string(i) + ".ts", at(first + 2 * i)});
  return out;
}

std::vector<std::string> names(const std::vector<Segment>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.path.string());
  return out;
}

TEST(PickManual, Table) {
  struct Case {
    int listed;
    std::uint64_t clip_seconds;
    std::size_t taken;
  };
  const Case cases[] = {{41, 30, 15}, {11, 30, 10}, {41, 31, 16}, {41, 1, 1}, {41, 0, 1}, {1, 30, 0}, {0, 30, 0}};
  for (const auto& c : cases) {
    auto got = recorder::pick_manual(listed_every_2s(c.listed, 1000), c.clip_seconds);
    ASSERT_EQ(got.size(), c.taken) << c.listed << "/" << c.clip_seconds;
    // The newest finished ones, oldest first; the one being written is never taken.
    if (!got.empty()) {
      EXPECT_EQ(got.back().path, "seg_" + std::to_string(c.listed - 2) + ".ts");
    }
  }
}

TEST(PickAuto, WindowTable) {
  const double B = 10000;
  struct Case {
    double start;             // request start
    std::vector<double> ends;  // segment modification times; the last one is being written
    std::vector<std::string> taken;
  };
  const Case cases[] = {
      // start 60 s before end, clip 30, extra 150: L = B - 63.
      {B - 60, {B - 64, B - 63, B - 62.9, B - 10, B + 1.9, B + 2, B + 50}, {"a2", "a3", "a4"}},
      // start 200 s before end: the reach back is capped at clip + extra, L = B - 180.
      {B - 200, {B - 181, B - 180, B - 179, B + 60}, {"a2"}},
      // start after end - clip: still reaches back clip seconds, L = B - 30.
      {B - 5, {B - 31, B - 29, B + 60}, {"a1"}},
      // everything older than L, or only the segment being written: nothing.
      {B - 60, {B - 100, B - 90}, {}},
      {B - 60, {B - 10}, {}},
  };
  for (const auto& c : cases) {
    std::vector<Segment> listed;
    for (std::size_t i = 0; i < c.ends.size(); ++i) listed.push_back({"a" + std::to_string(i), at(c.ends[i])});
    EXPECT_EQ(names(recorder::pick_auto(listed, at(c.start), at(B), 30, 150)), c.taken) << c.start;
  }
  // Before the epoch counts as the epoch.
  EXPECT_EQ(names(recorder::pick_auto({{"e", at(1)}, {"w", at(3)}}, at(0), at(2), 30, 0)),
            std::vector<std::string>{"e"});
}

TEST(ConcatList, EscapesAndRefusesLineBreaks) {
  EXPECT_EQ(*recorder::concat_list({"/a/it's/x.ts", "/b\\c.ts"}),
            "file '/a/it'\\''s/x.ts'\nfile '/b/c.ts'\n");
  EXPECT_EQ(recorder::concat_list({"/a/x.ts", "/a/b\nfile '/etc/passwd'.ts"}).error(), "saveFailed");
  EXPECT_EQ(recorder::concat_list({"/a/b\r.ts"}).error(), "saveFailed");
}

// One real segment, made once and copied where a test needs segments.
const fs::path& real_segment() {
  static testing_support::TempDir dir;
  static const fs::path seg = [] {
    auto p = dir.path() / "one.ts";
    return testing_support::make_segment(p) ? p : fs::path();
  }();
  return seg;
}

double probe_seconds(const fs::path& video) { return recorder::read_clip_info(video).duration_seconds.value_or(-1); }

// Counter-Strike 2 documents that make one kill each, for an events window.
nlohmann::json cs2_kill_doc(std::uint32_t kills) {
  return {{"provider", {{"name", "Counter-Strike: Global Offensive"}, {"appid", 730}, {"steamid", "76561198000000001"}}},
          {"map", {{"mode", "competitive"}, {"name", "de_dust2"}, {"phase", "live"}, {"round", 6}}},
          {"round", {{"phase", "live"}}},
          {"player",
           {{"steamid", "76561198000000001"},
            {"state", {{"health", 100}, {"round_kills", kills - 10}, {"round_killhs", 0}}},
            {"weapons", {{"weapon_0", {{"name", "weapon_awp"}, {"state", "active"}}}}},
            {"match_stats", {{"kills", kills}, {"assists", 0}, {"deaths", 0}}}}},
          {"auth", {{"token", gsi_test::kToken}}}};
}

// A real recording of the stand-in encoder, which writes no segments itself: each test places the segments it
// needs. Joins and posters go through to the real encoder program, after the gate file exists.
class Saving : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  testing_support::TempDir logs;
  testing_support::ScopedEnv env{{{"VELMORAK_FFMPEG", testing_support::fake_encoder().native()},
                                  {"FAKE_ENCODER_LOG", (logs.path() / "log").native()},
                                  {"FAKE_ENCODER_SCENARIO", "stuck"},
                                  {"FAKE_PASS_THROUGH", "ffmpeg"},
                                  {"FAKE_JOIN_GATE", (logs.path() / "gate").native()},
                                  {"FAKE_JOIN_PACE", (logs.path() / "pace").native()},
                                  {"FAKE_JOIN_SCRATCH", logs.path().native()}}};
  // Threads of the game integration may outlive the test.
  shell::App& app = testing_support::lasting_app(home.folders());
  gsi_test::Fake game;
  std::shared_ptr<recorder::Shared> shared;
  testing_support::EventLog events;

  void SetUp() override {
    ASSERT_FALSE(real_segment().empty());
    open_gate();
    // No supervision pass runs during a test: the placed segments never look stuck.
    recorder::Timings t;
    t.pass = std::chrono::hours(1);
    t.permission = [](platform::ScreenSource) { return true; };
    auto r = std::make_shared<recorder::Recorder>(std::move(t));
    r->games = lib::game_links();
    shared = r->inner;
    app.manage(r);
    auto settings = std::make_shared<recorder_settings::SettingsStore>();
    settings->links = lib::settings_links();
    app.manage(settings);
    auto cs = std::make_shared<cs2::Cs2>(game.env());
    cs->inner.token = gsi_test::kToken;
    app.manage(cs);
    app.manage(std::make_shared<dota2::Dota2>(game.env()));
    app.manage(std::make_shared<tray::Tray>());
    app.manage(std::make_shared<webcam::WebcamPreview>());
    events.attach(app);
  }
  void TearDown() override {
    open_gate();
    recorder::shutdown(app);
    app.set_event_sink([](std::string_view, const nlohmann::json&) {});
  }
  void open_gate() { std::ofstream(logs.path() / "gate") << ""; }
  void close_gate() { fs::remove(logs.path() / "gate"); }
  // Whether a join has begun (and waits at a closed gate).
  bool joining() {
    for (const auto& r : testing_support::runs(logs.path() / "log"))
      for (const auto& a : r.args)
        if (a == "concat") return true;
    return false;
  }
  // Starts recording with these settings; the events seen so far are dropped.
  void recording(std::uint64_t clip_seconds = 30, bool auto_clip = false) {
    // No sound sources: the stand-in encoder would never read them, and a test's cue device is for cues only.
    home.write_settings({{"clipSeconds", clip_seconds}, {"autoClip", auto_clip}, {"autoClipDota", false},
                         {"soundEffects", false}, {"watermark", false}, {"gameAudio", false}, {"microphone", false}});
    auto started = recorder::start(app, shared);
    ASSERT_TRUE(started) << started.error();
    events.clear();
  }
  // Switches the sound cues of the settings in use (loaded by the start of the recording).
  void sound_effects(bool on) {
    auto& store = app.state<recorder_settings::SettingsStore>();
    std::lock_guard lock(store.mu);
    ASSERT_TRUE(store.cached);
    store.cached->sound_effects = on;
  }
  fs::path buffer() { return *recorder::local_dir(app, "buffer"); }
  fs::path clips() { return *recorder::clips_dir(app); }
  // `count` segments in the buffer, 2 s apart, the newest `newest_age` seconds old.
  std::vector<fs::path> fill(const fs::path& dir, int count, double newest_age = 0.5,
                             WallTime now = std::chrono::system_clock::now()) {
    std::vector<fs::path> out;
    for (int i = 0; i < count; ++i) {
      auto p = dir / fmt_name(i);
      fs::copy_file(real_segment(), p, fs::copy_options::overwrite_existing);
      testing_support::set_mtime(p, now - std::chrono::duration_cast<WallTime::duration>(
                                                std::chrono::duration<double>(newest_age + 2.0 * (count - 1 - i))));
      out.push_back(p);
    }
    return out;
  }
  static std::string fmt_name(int i) {
    char b[32];
    std::snprintf(b, sizeof b, "seg_%03d.ts", i);
    return b;
  }
  std::vector<std::string> event_names() { return events.names(); }
  // A manual save that holds the recorder busy in its join until the gate opens.
  std::thread blocked_save(base::Result<recorder::ClipFile>& outcome) {
    close_gate();
    std::thread t([&] { outcome = recorder::save_clip(app, shared, std::nullopt); });
    EXPECT_TRUE(testing_support::eventually([&] { return joining(); }));
    return t;
  }
};

TEST_F(Saving, JoinsForRealIntoAFolderWithAQuote) {
  fs::path dir = home.root() / "it's here";
  fs::create_directories(dir);
  auto parts = fill(dir, 3);
  auto out = home.root() / "joined.mp4";
  ASSERT_TRUE(recorder::concat(dir, parts, out));
  EXPECT_NEAR(probe_seconds(out), 6.0, 0.5);
  EXPECT_FALSE(fs::exists(dir / "concat.txt"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(recorder::concat(dir, {dir / "missing.ts"}, home.root() / "bad.mp4").error(), "saveFailed");
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("recorder: joining 1 parts failed (exit status: ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(dir / "concat.txt"));
}

TEST_F(Saving, ReservesTheFirstFreeName) {
  auto a = recorder::reserve_clip_path(clips(), "Velmorak_X");
  auto b = recorder::reserve_clip_path(clips(), "Velmorak_X");
  auto c = recorder::reserve_clip_path(clips(), "Velmorak_X");
  EXPECT_EQ(a->filename(), "Velmorak_X.mp4");
  EXPECT_EQ(b->filename(), "Velmorak_X_2.mp4");
  EXPECT_EQ(c->filename(), "Velmorak_X_3.mp4");
}

TEST_F(Saving, RefusesWhenNotRecordingOrBusyWithoutEvents) {
  EXPECT_EQ(recorder::save_clip(app, shared, std::nullopt).error(), "notRecording");
  EXPECT_TRUE(event_names().empty());
  recording();
  fill(buffer(), 3);
  base::Result<recorder::ClipFile> first = base::fail("none");
  auto t = blocked_save(first);
  const auto before = event_names();
  EXPECT_EQ(recorder::save_clip(app, shared, std::nullopt).error(), "busy");
  EXPECT_EQ(event_names(), before);
  open_gate();
  t.join();
  EXPECT_TRUE(first) << first.error();
}

TEST_F(Saving, OnlyTheSegmentBeingWrittenIsNoFootage) {
  recording();
  fill(buffer(), 1);
  EXPECT_EQ(recorder::save_clip(app, shared, std::nullopt).error(), "noFootage");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"recorder://status", "recorder://status"}));
  EXPECT_FALSE(recorder::recorder_status(app.state<recorder::Recorder>()).saving);
}

TEST_F(Saving, ManualSaveJoinsTheNewestSegments) {
  recording(5);  // three segments
  fill(buffer(), 6);
  auto clip = recorder::save_clip(app, shared, std::nullopt);
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_TRUE(clip->name.starts_with("Velmorak_")) << clip->name;
  EXPECT_NEAR(*clip->duration_seconds, 6.0, 0.5);
  EXPECT_TRUE(clip->poster_path);
  EXPECT_EQ(clip->watermark, false);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"recorder://status", "recorder://status", "recorder://clip-saved"}));
  auto all = events.all();
  EXPECT_EQ(all[0].second["saving"], true);
  EXPECT_EQ(all[1].second["saving"], false);
  EXPECT_EQ(all[2].second["path"], clip->path);
  // A second save within the same second gets a name of its own.
  auto again = recorder::save_clip(app, shared, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_NE(again->path, clip->path);
  EXPECT_TRUE(fs::exists(clip->path));
}

TEST_F(Saving, AManualSavePlaysTheSaveCueWhenSoundEffectsAreOn) {
  testing_support::CueDevice cues;
  recording(5);
  fill(buffer(), 6);
  ASSERT_TRUE(recorder::save_clip(app, shared, std::nullopt));  // sound effects off: no cue
  sound_effects(true);
  ASSERT_TRUE(recorder::save_clip(app, shared, std::nullopt));
  EXPECT_TRUE(testing_support::eventually([&] { return cues.played(chime::Chime::Save); }));
  // By the time the second save's cue has played through, a cue of the first would have begun long before.
  EXPECT_EQ(cues.started(), 1);
}

TEST_F(Saving, AutoSaveWaitsForTheBusyRecorderThenSavesItsWindow) {
  recording(10, true);  // 10 s clips; automatic clips may reach 150 s further back
  // 40 segments, the newest finished half a second ago. The request ends 20 s ago and began 40 s before that:
  // the window reaches 3 s before its start, so the segments that end between 63 s and 18 s ago are taken,
  // 23 of them (46 s). A manual pick would be the newest 5 (10 s).
  const auto now = std::chrono::system_clock::now();
  fill(buffer(), 40, 0.5, now);
  gsi::AutoClipRequest request{"Triple kill", now - 60s, now - 20s};
  base::Result<recorder::ClipFile> manual = base::fail("none");
  auto t = blocked_save(manual);
  base::Result<recorder::ClipFile> clip = base::fail("none");
  // Retried once a second as in use, stretched by the time scale: the manual save's join and poster must end within
  // the fifteen attempts, which takes a while on a busy machine.
  std::thread automatic([&] { clip = recorder::save_auto(app, request, testing_support::scaled(1000ms)); });
  open_gate();
  t.join();
  automatic.join();
  ASSERT_TRUE(manual) << manual.error();
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->title, "Triple kill");
  EXPECT_NEAR(*clip->duration_seconds, 46.0, 1.0);
  auto names = event_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back(), "recorder://auto-clip-saved");
  EXPECT_EQ(names[names.size() - 2], "recorder://clip-saved");
}

TEST_F(Saving, AutoSaveGivesUpAfterFifteenBusyAttempts) {
  recording();
  fill(buffer(), 3);
  base::Result<recorder::ClipFile> manual = base::fail("none");
  auto t = blocked_save(manual);
  const auto before = event_names();
  auto now = std::chrono::system_clock::now();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(recorder::save_auto(app, {"t", now - 5s, now}, 10ms).error(), "busy");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);  // 14 pauses
  EXPECT_EQ(event_names(), before);
  open_gate();
  t.join();
}

TEST_F(Saving, SaveStartedBeforeTheRecordingStopsIsStillSaved) {
  recording(5);
  fill(buffer(), 6);
  base::Result<recorder::ClipFile> clip = base::fail("none");
  auto t = blocked_save(clip);
  EXPECT_EQ(recorder::recorder_stop(app, shared).state, "off");
  open_gate();
  t.join();
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_NEAR(*clip->duration_seconds, 6.0, 0.5);
  EXPECT_TRUE(fs::exists(clip->path));
}

// The fake encoder's joins that are running now (the capture's stand-in runs beside them).
std::vector<int> joins_running() {
  std::vector<int> out;
  for (int pid : testing_support::children_named(::getpid(), "fake_encoder"))
    if (testing_support::cmdline(pid).find(" concat ") != std::string::npos) out.push_back(pid);
  return out;
}

TEST_F(Saving, AJoinThatNeverEndsIsEndedAndTheNextSaveRuns) {
  shared->timings.join = recorder::JoinLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(30)};
  recording(5);
  fill(buffer(), 4);
  close_gate();  // the join never ends, as one reading a pipe would not
  const auto began = std::chrono::steady_clock::now();
  testing::internal::CaptureStderr();
  auto failed = recorder::save_clip(app, shared, std::nullopt);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.error(), "saveFailed");
  EXPECT_LT(std::chrono::steady_clock::now() - began, testing_support::scaled(10s));
  EXPECT_NE(err.find("recorder: joining 3 parts made no progress for 0.3 s; ended"), std::string::npos) << err;
  EXPECT_TRUE(joins_running().empty());
  EXPECT_FALSE(recorder::recorder_status(app.state<recorder::Recorder>()).saving);
  open_gate();
  shared->timings.join = recorder::JoinLimits{};
  auto saved = recorder::save_clip(app, shared, std::nullopt);
  EXPECT_TRUE(saved) << saved.error();
}

// A join is ended when it stops moving, never for its length: a long recording on a slow disk still gets saved.
// The stand-in joins for three stall limits, writing its output piece by piece or reading its list byte by byte.
TEST_F(Saving, AJoinIsEndedWhenItStopsMovingNotWhenItIsSlow) {
  const auto stall = testing_support::scaled(1s);
  shared->timings.join = recorder::JoinLimits{stall, stall / 20};
  const auto tick = stall / 4;
  const auto sessions = *recorder::local_dir(app, "sessions");
  recording(5);
  fill(buffer(), 4);
  struct Case {
    std::string pace;
    bool session;  // a long recording's folder joined by the launch recovery, else a manual save
    bool saved;
  };
  const Case cases[] = {
      {fmt::format("write 12 {}", tick.count()), false, true},
      {fmt::format("write 12 {}", tick.count()), true, true},
      {fmt::format("read 12 {}", tick.count()), true, true},
      {fmt::format("stop 12 {} 2", tick.count()), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pace + (c.session ? " (session)" : ""));
    ASSERT_TRUE(base::write_file(logs.path() / "pace", c.pace));
    events.clear();
    // A row that failed leaves its session folder for the next launch; the next row recovers only its own.
    std::error_code ec;
    fs::remove_all(sessions, ec);
    const auto folder = sessions / fmt::format("2026-03-14_21-00-0{}", n++);
    testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    base::Result<recorder::ClipFile> saved = base::fail("none");
    if (c.session) {
      fs::create_directories(folder);
      for (std::uint32_t k = 1; k <= 3; ++k) fs::copy_file(real_segment(), folder / recorder::part_name(k));
      recorder::recover_sessions(app);
    } else {
      saved = recorder::save_clip(app, shared, std::nullopt);
    }
    const auto took = std::chrono::steady_clock::now() - began;
    const auto err = testing::internal::GetCapturedStderr();
    const auto announced = events.seen("recorder://clip-saved");
    if (c.saved) {
      EXPECT_EQ(announced.size(), 1u) << err;
      if (announced.size() != 1) continue;
      EXPECT_EQ(announced[0]["session"], c.session);
      EXPECT_NEAR(announced[0]["durationSeconds"].get<double>(), 6.0, 0.5);
      if (!c.session) {
        EXPECT_TRUE(saved) << saved.error();
      }
      EXPECT_FALSE(fs::exists(folder));
    } else {
      EXPECT_EQ(saved ? "saved" : saved.error(), "saveFailed");
      EXPECT_TRUE(announced.empty());
      EXPECT_NE(err.find(fmt::format("recorder: joining 3 parts made no progress for {:.1f} s; ended",
                                     std::chrono::duration<double>(stall).count())),
                std::string::npos)
          << err;
      // Ended one stall limit after its last piece, not after the twelve it would have written.
      EXPECT_LT(took, testing_support::scaled(2600ms) + 3 * stall);
    }
    EXPECT_TRUE(joins_running().empty());
  }
  EXPECT_FALSE(recorder::recorder_status(app.state<recorder::Recorder>()).saving);
}

// Quitting while a start waits for a save to finish reading the buffer ends the save's join at once: the exit never
// waits out a join.
TEST_F(Saving, QuittingWhileAStartWaitsForASaveIsPrompt) {
  shared->timings.join = recorder::JoinLimits{std::chrono::hours(1), std::chrono::milliseconds(100)};
  recording(5);
  fill(buffer(), 6);
  base::Result<recorder::ClipFile> saved = base::fail("none");
  auto save = blocked_save(saved);
  recorder::recorder_stop(app, shared);
  std::atomic<bool> started{false};
  std::thread start([&] {
    (void)recorder::start(app, shared);
    started = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(started.load());  // it waits for the save, holding the start lock
  std::atomic<bool> quit{false};
  std::thread exit([&] {
    recorder::shutdown(app);
    quit = true;
  });
  const bool prompt = testing_support::eventually([&] { return quit.load(); }, 10s);
  if (!prompt) open_gate();
  exit.join();
  start.join();
  save.join();
  EXPECT_TRUE(prompt);
  EXPECT_EQ(saved ? "saved" : saved.error(), "saveFailed");
  EXPECT_TRUE(joins_running().empty());
  EXPECT_FALSE(recorder::is_recording(app));
}

// A save or a long recording's finish that throws midway still lets the recorder go: the next save is not "busy",
// a new start is not held, and the long recording's saving ends.
TEST_F(Saving, AThrowInASaveOrASessionFinishLeavesTheRecorderFree) {
  auto& links = app.state<recorder::Recorder>().games;
  const auto keep = links.write_events;
  links.write_events = [](shell::App&, const fs::path&, WallTime, WallTime) { throw std::runtime_error("boom"); };
  recording(5);
  fill(buffer(), 4);
  EXPECT_THROW((void)recorder::save_clip(app, shared, std::nullopt), std::runtime_error);
  EXPECT_FALSE(recorder::recorder_status(app.state<recorder::Recorder>()).saving);

  ASSERT_TRUE(recorder::toggle_session(app, shared));
  fill(buffer(), 3, -6);  // written after the session opened
  testing::internal::CaptureStderr();
  recorder::recorder_stop(app, shared);
  EXPECT_TRUE(testing_support::eventually(
      [&] { return !recorder::recorder_status(app.state<recorder::Recorder>()).session_saving; }, 10s));
  (void)testing::internal::GetCapturedStderr();
  links.write_events = keep;

  std::atomic<bool> started{false};
  std::thread start([&] {
    EXPECT_TRUE(recorder::start(app, shared));
    started = true;
  });
  const bool free = testing_support::eventually([&] { return started.load(); }, 10s);
  if (!free) {
    std::lock_guard lock(shared->mu);
    shared->inner.buffer_readers = 0;
    shared->buffer_free.notify_all();
  }
  start.join();
  EXPECT_TRUE(free);
  fill(buffer(), 4);
  auto again = recorder::save_clip(app, shared, std::nullopt);
  EXPECT_TRUE(again) << again.error();
}

TEST_F(Saving, TheExitEndsAJoinStillRunning) {
  fs::path dir = home.root() / "parts";
  fs::create_directories(dir);
  auto parts = fill(dir, 2);
  close_gate();
  std::atomic<bool> done{false};
  base::Status joined;
  std::thread t([&] {
    joined = recorder::concat(dir, parts, home.root() / "joined.mp4");
    done = true;
  });
  ASSERT_TRUE(testing_support::eventually([&] { return joining() && !joins_running().empty(); }));
  recorder::end_joins();
  const bool ended = testing_support::eventually([&] { return done.load(); }, 10s);
  if (!ended) open_gate();
  t.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(joined.error(), "saveFailed");
  EXPECT_TRUE(joins_running().empty());
  // None starts once the exit has begun.
  EXPECT_EQ(recorder::concat(dir, parts, home.root() / "late.mp4").error(), "saveFailed");
  EXPECT_TRUE(joins_running().empty());
  recorder::open_joins();
}

TEST_F(Saving, ANewRecordingKeepsTheBufferUntilTheSaveBeforeItIsDone) {
  recording(5);
  fill(buffer(), 6);
  base::Result<recorder::ClipFile> first = base::fail("none");
  auto t = blocked_save(first);
  recorder::recorder_stop(app, shared);
  std::atomic<bool> started{false};
  std::thread again([&] {
    EXPECT_TRUE(recorder::start(app, shared));
    started = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(started.load());
  EXPECT_EQ(recorder::segments(buffer()).size(), 6u);
  open_gate();
  t.join();
  again.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_NEAR(*first->duration_seconds, 6.0, 0.5);
  EXPECT_TRUE(recorder::segments(buffer()).empty());
}

TEST_F(Saving, ABufferThatCannotBeMadeFailsTheStartWithItsState) {
  const fs::path local = home.folders().local_data;
  fs::remove_all(local);
  ASSERT_TRUE(base::write_file(local, "not a folder"));
  testing::internal::CaptureStderr();
  auto started = recorder::start(app, shared);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(started.error(), "captureFailed");
  EXPECT_NE(err.find("recorder: could not prepare the buffer: "), std::string::npos) << err;
  auto status = recorder::recorder_status(app.state<recorder::Recorder>());
  EXPECT_EQ(status.state, "error");
  EXPECT_EQ(status.error, "captureFailed");
  EXPECT_EQ(events.seen("recorder://status").back()["error"], "captureFailed");
  fs::remove(local);
}

TEST_F(Saving, WhateverStandsAtTheBufferIsSetAsideNotDeleted) {
  const fs::path local = home.folders().local_data;
  fs::create_directories(local);
  struct Case {
    const char* what;
    std::function<void(const fs::path& at)> plant;
  };
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(base::write_file(outside / "seg_000.ts", "mine"));
  const Case cases[] = {
      {"a file", [](const fs::path& at) { ASSERT_TRUE(base::write_file(at, "mine")); }},
      {"a link to a folder", [&](const fs::path& at) { fs::create_symlink(outside, at); }},
      {"a folder holding more than segments",
       [](const fs::path& at) {
         fs::create_directories(at);
         ASSERT_TRUE(base::write_file(at / "seg_001.ts", "old footage"));
         ASSERT_TRUE(base::write_file(at / "notes.txt", "mine"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    recorder::recorder_stop(app, shared);
    for (const auto& e : fs::directory_iterator(local))
      if (e.path().filename().native().starts_with("buffer")) fs::remove_all(e.path());
    c.plant(local / "buffer");
    auto started = recorder::start(app, shared);
    ASSERT_TRUE(started) << started.error();
    struct stat st {};
    ASSERT_EQ(::lstat((local / "buffer").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(fs::symlink_status(local / "buffer.left-1")));
    EXPECT_FALSE(fs::exists(local / "buffer.left-1" / "seg_001.ts"));
  }
  EXPECT_EQ(*base::read_file(outside / "seg_000.ts"), "mine");
  // A folder holding only what a recording leaves is emptied in place.
  recorder::recorder_stop(app, shared);
  fill(buffer(), 2);
  ASSERT_TRUE(base::write_file(buffer() / "concat.txt", "x"));
  ASSERT_TRUE(recorder::start(app, shared));
  EXPECT_TRUE(fs::is_empty(buffer()));
  EXPECT_FALSE(fs::exists(local / "buffer.left-2"));
}

class Sessions : public Saving {};

TEST_F(Sessions, PartsKeepConsecutiveNumbersAcrossWhatIsNoSegment) {
  auto parts = fill(buffer(), 4);
  // What is not a segment file (a folder or a pipe under a segment's name) is skipped, never read or waited on;
  // numbering goes on.
  for (int i : {1, 2}) {
    struct stat st;
    ASSERT_EQ(::stat(parts[i].c_str(), &st), 0);
    fs::remove(parts[i]);
    if (i == 1) {
      fs::create_directories(parts[i]);
    } else {
      ASSERT_EQ(::mkfifo(parts[i].c_str(), 0600), 0);
    }
    struct timespec keep[2] = {st.st_mtim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, parts[i].c_str(), keep, 0), 0);
  }
  auto folder = home.root() / "session";
  fs::create_directories(folder);
  auto s = recorder::Session::open("stamp", folder, WallTime{}, std::nullopt);
  recorder::copy_session_parts(buffer(), s, false);
  EXPECT_EQ(s.parts->count, 1u);  // segment 0; 3 is being written
  EXPECT_TRUE(fs::exists(folder / "part_000001.ts"));
  EXPECT_FALSE(fs::exists(folder / "part_000002.ts"));
  testing::internal::CaptureStderr();
  recorder::copy_session_parts(buffer(), s, true);  // at the end the newest one too, nothing twice
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.parts->count, 2u);
  EXPECT_EQ(*base::read_file(folder / "part_000002.ts"), *base::read_file(parts[3]));
  EXPECT_FALSE(fs::exists(folder / "part_000003.ts"));
}

TEST_F(Sessions, JoinNamesEndTimeAndEventsWindow) {
  // Kills reported 1 s and 9 s after the session's start: a join of three parts ends 6 s after its start, so only
  // the first falls in the clip's events window.
  const auto start = game.wall;
  game.advance(1s);
  cs2::on_update(app, cs2_kill_doc(10));
  cs2::on_update(app, cs2_kill_doc(11));
  game.advance(8s);
  cs2::on_update(app, cs2_kill_doc(12));

  auto sessions = *recorder::local_dir(app, "sessions");
  auto folder = sessions / "2026-03-14_21-00-00";
  fs::create_directories(folder);
  for (std::uint32_t n = 1; n <= 3; ++n) fs::copy_file(real_segment(), folder / recorder::part_name(n));
  base::write_file(clips() / "Velmorak_Session_2026-03-14_21-00-00.mp4", "taken");
  auto clip = recorder::join_session_dir(app, folder, "2026-03-14_21-00-00", start,
                                         recorder::WatermarkState::of(watermark::Corner::TopLeft));
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->name, "Velmorak_Session_2026-03-14_21-00-00_2.mp4");
  EXPECT_TRUE(clip->session);
  EXPECT_NEAR(*clip->duration_seconds, 6.0, 0.5);
  EXPECT_EQ(clip->watermark_corner, watermark::Corner::TopLeft);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(*base::read_file(clips() / "Velmorak_Session_2026-03-14_21-00-00.mp4"), "taken");

  auto events_file = fs::path(clip->path).replace_extension("events.json");
  auto text = base::read_file(events_file);
  ASSERT_TRUE(text) << text.error();
  auto doc = nlohmann::json::parse(*text);
  std::vector<std::uint64_t> kill_times;
  for (const auto& e : doc["events"])
    if (e["kind"] == "kill") kill_times.push_back(e["t"].get<std::uint64_t>());
  EXPECT_EQ(kill_times.size(), 1u) << *text;

  fs::create_directories(folder);
  EXPECT_EQ(recorder::join_session_dir(app, folder, "x", std::nullopt, recorder::WatermarkState::unknown()).error(),
            "noFootage");
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Sessions, StoppingTheRecordingJoinsTheOpenSession) {
  recording();
  ASSERT_TRUE(recorder::toggle_session(app, shared));
  fs::path open_folder;
  std::string stamp;
  {
    std::lock_guard lock(shared->mu);
    open_folder = shared->inner.session->folder;
    stamp = shared->inner.session->stamp;
  }
  fill(buffer(), 3, -6);  // written after the session opened
  EXPECT_EQ(recorder::recorder_stop(app, shared).state, "off");
  const auto clip = clips() / ("Velmorak_Session_" + stamp + ".mp4");
  ASSERT_TRUE(testing_support::eventually([&] {
    auto saved = events.seen("recorder://clip-saved");
    return !saved.empty() && saved.back()["path"] == clip.native();
  }));
  EXPECT_TRUE(fs::exists(clip));
  EXPECT_FALSE(fs::exists(open_folder));
  EXPECT_EQ(events.seen("recorder://clip-saved").back()["session"], true);
}

TEST_F(Sessions, ToggleOpensUniqueFoldersAndRecoverySkipsThem) {
  EXPECT_EQ(recorder::toggle_session(app, shared).error(), "notRecording");
  recording();
  auto sessions = *recorder::local_dir(app, "sessions");
  // A leftover folder of an earlier run, a stray file, and the open session's folder.
  auto leftover = sessions / "2026-01-01_10-00-00";
  fs::create_directories(leftover);
  fs::copy_file(real_segment(), leftover / "part_000001.ts");
  base::write_file(sessions / "note.txt", "x");
  auto opened = recorder::toggle_session(app, shared);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->session_seconds.has_value());
  fs::path open_folder;
  std::string stamp;
  {
    std::lock_guard lock(shared->mu);
    open_folder = shared->inner.session->folder;
    stamp = shared->inner.session->stamp;
  }
  // A second session in the same second would not share the folder.
  EXPECT_EQ(open_folder.filename().string().rfind(stamp, 0), 0u);

  testing::internal::CaptureStderr();
  recorder::recover_sessions(app);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "recorder: recovered session 2026-01-01_10-00-00\n");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(open_folder));
  EXPECT_TRUE(fs::exists(sessions / "note.txt"));
  auto recovered = clips() / "Velmorak_Session_2026-01-01_10-00-00.mp4";
  ASSERT_TRUE(fs::exists(recovered));
  auto meta = clip_meta::read(recovered);
  ASSERT_TRUE(meta);
  EXPECT_FALSE(meta->watermark);
  EXPECT_FALSE(meta->watermark_corner);

  // Closing: the answer comes at once with sessionSaving; the join follows on its own thread.
  fill(buffer(), 3, -6);  // written after the session opened
  auto closed = recorder::toggle_session(app, shared);
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->session_saving);
  // The join's end is told by the status that clears sessionSaving, after the clip-saved event.
  ASSERT_TRUE(testing_support::eventually([&] {
    auto all = events.all();
    return !all.empty() && all.back().first == "recorder://status" && all.back().second["sessionSaving"] == false &&
           std::any_of(all.begin(), all.end(), [](const auto& e) { return e.first == "recorder://clip-saved"; });
  }));
  EXPECT_FALSE(fs::exists(open_folder));
  EXPECT_FALSE(recorder::recorder_status(app.state<recorder::Recorder>()).session_saving);
  EXPECT_TRUE(fs::exists(clips() / ("Velmorak_Session_" + stamp + ".mp4")));
}

TEST_F(Sessions, AJoinRemovesOnlyItsPartsAndListAndNeverWorksThroughALink) {
  auto sessions = *recorder::local_dir(app, "sessions");
  auto folder = sessions / "2026-03-14_21-00-00";
  fs::create_directories(folder);
  for (std::uint32_t n = 1; n <= 2; ++n) fs::copy_file(real_segment(), folder / recorder::part_name(n));
  ASSERT_TRUE(base::write_file(folder / "notes.txt", "mine"));
  // Named like a part, but a link: never joined, never removed, and what it leads to stays as it is.
  ASSERT_TRUE(base::write_file(home.root() / "elsewhere.ts", "mine"));
  fs::create_symlink(home.root() / "elsewhere.ts", folder / "part_000003.ts");
  auto clip = recorder::join_session_dir(app, folder, "2026-03-14_21-00-00", std::nullopt,
                                         recorder::WatermarkState::unknown());
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_NEAR(*clip->duration_seconds, 4.0, 0.5);
  EXPECT_FALSE(fs::exists(folder / "part_000001.ts"));
  EXPECT_EQ(*base::read_file(folder / "notes.txt"), "mine");
  EXPECT_TRUE(fs::is_symlink(folder / "part_000003.ts"));
  EXPECT_EQ(*base::read_file(home.root() / "elsewhere.ts"), "mine");

  // A session folder that is a link to a folder elsewhere: nothing there is joined or removed.
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  fs::copy_file(real_segment(), outside / "part_000001.ts");
  fs::create_directory_symlink(outside, sessions / "2026-03-14_22-00-00");
  EXPECT_FALSE(recorder::join_session_dir(app, sessions / "2026-03-14_22-00-00", "2026-03-14_22-00-00", std::nullopt,
                                          recorder::WatermarkState::unknown()));
  EXPECT_TRUE(fs::exists(outside / "part_000001.ts"));
  EXPECT_FALSE(fs::exists(clips() / "Velmorak_Session_2026-03-14_22-00-00.mp4"));
}

TEST_F(Sessions, TheSweepTakesOnlyOurLeftoverJoinFolders) {
  const fs::path c = clips();
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  ASSERT_TRUE(base::write_file(outside / "clip.mp4", "mine"));
  const auto old = std::chrono::system_clock::now() - std::chrono::hours(1);
  auto folder = [&](const std::string& name, bool aged) {
    fs::create_directories(c / name);
    ASSERT_TRUE(base::write_file(c / name / "Velmorak_X.mp4", "partial"));
    if (aged) testing_support::set_mtime(c / name, old);
  };
  folder(".velmorak-out-abc123", true);     // left by a killed join: swept
  folder(".velmorak-out-abc1234", true);    // not a name of ours
  folder(".velmorak-out-new123", false);    // a join of this run
  folder(".velmorak-out-odd123", true);     // holds a link besides the partial clip: set aside with the link
  fs::create_symlink(outside / "clip.mp4", c / ".velmorak-out-odd123" / "link.mp4");
  testing_support::set_mtime(c / ".velmorak-out-odd123", old);
  fs::create_directory_symlink(outside, c / ".velmorak-out-lnk123");
  recorder::sweep_join_leftovers(c);
  EXPECT_FALSE(fs::exists(c / ".velmorak-out-abc123"));
  EXPECT_TRUE(fs::exists(c / ".velmorak-out-abc1234" / "Velmorak_X.mp4"));
  EXPECT_TRUE(fs::exists(c / ".velmorak-out-new123" / "Velmorak_X.mp4"));
  EXPECT_TRUE(fs::is_symlink(c / ".velmorak-out-odd123.left-1" / "link.mp4"));
  EXPECT_FALSE(fs::exists(c / ".velmorak-out-odd123.left-1" / "Velmorak_X.mp4"));
  EXPECT_TRUE(fs::is_symlink(c / ".velmorak-out-lnk123"));
  EXPECT_EQ(*base::read_file(outside / "clip.mp4"), "mine");
}

}  // namespace

namespace {

TEST(Segments, OnlyRegularFilesAreSegments) {
  testing_support::TempDir dir;
  const auto t = std::chrono::system_clock::now();
  ASSERT_TRUE(base::write_file(dir.path() / "seg_000.ts", "x"));
  ASSERT_TRUE(base::write_file(dir.path() / "elsewhere", "x"));
  ASSERT_EQ(::mkfifo((dir.path() / "seg_001.ts").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "seg_002.ts");
  fs::create_directories(dir.path() / "seg_003.ts");
  for (const char* n : {"seg_000.ts", "seg_001.ts", "seg_003.ts"}) testing_support::set_mtime(dir.path() / n, t);
  auto listed = recorder::segments(dir.path());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path.filename(), "seg_000.ts");
}

TEST(Segments, EqualTimesPutTheSmallerFileLast) {
  testing_support::TempDir dir;
  auto t = recorder::WallTime{} + std::chrono::seconds(1700000000);
  struct F {
    const char* name;
    std::size_t size;
    int offset;
  };
  // The segment just opened (small) shares its time with the one just closed; names wrap around.
  for (F f : {F{"seg_000.ts", 500, 2}, F{"seg_093.ts", 9000, 0}, F{"seg_092.ts", 9000, -2}, F{"x.TS", 1, 9},
              F{"concat.txt", 1, 9}}) {
    auto p = dir.path() / f.name;
    ASSERT_TRUE(base::write_file(p, std::string(f.size, 'x')));
    testing_support::set_mtime(p, t + std::chrono::seconds(f.offset == 2 ? 0 : f.offset));
  }
  auto listed = recorder::segments(dir.path());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].path.filename(), "seg_092.ts");
  EXPECT_EQ(listed[1].path.filename(), "seg_093.ts");
  EXPECT_EQ(listed[2].path.filename(), "seg_000.ts");
}

TEST(Segments, RingGoesOnAfterTheNewestSegment) {
  auto t = recorder::WallTime{} + std::chrono::seconds(1700000000);
  struct F {
    const char* name;
    std::size_t size;
    int offset;
  };
  struct Case {
    std::vector<F> files;
    std::uint64_t wrap;
    std::uint64_t next;
  };
  const Case cases[] = {
      {{}, 19, 0},
      {{{"seg_000.ts", 9, 0}, {"seg_001.ts", 9, 2}, {"seg_002.ts", 9, 4}}, 19, 3},
      // Wrapped: the newest is not the highest number.
      {{{"seg_016.ts", 9, 0}, {"seg_017.ts", 9, 2}, {"seg_018.ts", 9, 4}, {"seg_000.ts", 9, 6}, {"seg_001.ts", 9, 8}},
       19,
       2},
      {{{"seg_017.ts", 9, 0}, {"seg_018.ts", 9, 2}}, 19, 0},
      // An empty newest segment holds nothing and is written over.
      {{{"seg_004.ts", 9, 0}, {"seg_005.ts", 0, 2}}, 19, 5},
      // Files of other names are not the encoder's.
      {{{"seg_004.ts", 9, 0}, {"other.ts", 9, 2}, {"seg_x.ts", 9, 3}}, 19, 5},
      {{{"seg_1000.ts", 9, 0}}, 0, 1001},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    for (const F& f : c.files) {
      auto p = dir.path() / f.name;
      ASSERT_TRUE(base::write_file(p, std::string(f.size, 'x')));
      testing_support::set_mtime(p, t + std::chrono::seconds(f.offset));
    }
    EXPECT_EQ(recorder::next_segment_number(dir.path(), c.wrap), c.next) << c.files.size();
  }
}

}  // namespace
