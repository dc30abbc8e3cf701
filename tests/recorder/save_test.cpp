// Clip saving and sessions on real small segments with the real encoder program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "clip_meta/clip_meta.hpp"
#include "lib/run.hpp"
#include "recorder/media.hpp"
#include "recorder/internal.hpp"
#include "support/temp_home.hpp"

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
    return recorder_test::make_segment(p) ? p : fs::path();
  }();
  return seg;
}

void set_mtime(const fs::path& p, WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

double probe_seconds(const fs::path& video) { return recorder::read_clip_info(video).duration_seconds.value_or(-1); }

class Saving : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  shell::App app{home.folders()};
  std::shared_ptr<recorder::Shared> shared;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  void SetUp() override {
    ASSERT_FALSE(real_segment().empty());
    lib::register_state(app);
    shared = app.state<recorder::Recorder>().inner;
    app.set_event_sink([this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), payload);
    });
  }
  // A recording as the state sees it: a held child (a sleeping stand-in) and the clip length.
  void recording(std::uint64_t clip_seconds = 30, std::uint64_t extra = 0) {
    base::Command c;
    c.program = "sleep";
    c.args = {"60"};
    c.capture_stdout = c.capture_stderr = false;
    std::lock_guard lock(shared->mu);
    shared->inner.child = std::move(*base::Child::spawn(c));
    shared->inner.clip_seconds = clip_seconds;
    shared->inner.extra_seconds = extra;
  }
  fs::path buffer() { return *recorder::local_dir(app, "buffer"); }
  fs::path clips() { return *recorder::clips_dir(app); }
  // `count` segments in the buffer, 2 s apart, the newest `newest_age` seconds old.
  std::vector<fs::path> fill(const fs::path& dir, int count, double newest_age = 0.5) {
    std::vector<fs::path> out;
    auto now = std::chrono::system_clock::now();
    for (int i = 0; i < count; ++i) {
      auto p = dir / fmt_name(i);
      fs::copy_file(real_segment(), p, fs::copy_options::overwrite_existing);
      set_mtime(p, now - std::chrono::duration_cast<WallTime::duration>(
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
  std::vector<std::string> event_names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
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
  recording();
  shared->inner.saving = true;
  EXPECT_EQ(recorder::save_clip(app, shared, std::nullopt).error(), "busy");
  EXPECT_TRUE(event_names().empty());
}

TEST_F(Saving, OnlyTheSegmentBeingWrittenIsNoFootage) {
  recording();
  fill(buffer(), 1);
  EXPECT_EQ(recorder::save_clip(app, shared, std::nullopt).error(), "noFootage");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"recorder://status", "recorder://status"}));
  EXPECT_FALSE(shared->inner.saving);
}

TEST_F(Saving, ManualSaveJoinsTheNewestSegments) {
  recording(4);  // two segments
  fill(buffer(), 5);
  auto clip = recorder::save_clip(app, shared, std::nullopt);
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_TRUE(clip->name.starts_with("Velmorak_")) << clip->name;
  EXPECT_NEAR(*clip->duration_seconds, 4.0, 0.5);
  EXPECT_TRUE(clip->poster_path);
  EXPECT_EQ(clip->watermark, false);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"recorder://status", "recorder://status", "recorder://clip-saved"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events[0].second["saving"], true);
    EXPECT_EQ(events[1].second["saving"], false);
    EXPECT_EQ(events[2].second["path"], clip->path);
  }
  // A second save within the same second gets a name of its own.
  auto again = recorder::save_clip(app, shared, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_NE(again->path, clip->path);
  EXPECT_TRUE(fs::exists(clip->path));
}

TEST_F(Saving, AutoSaveRetriesWhileBusyThenSavesTheWindow) {
  recording(30, 150);
  auto parts = fill(buffer(), 6);  // newest ends now - 0.5 s
  shared->inner.saving = true;
  auto end = std::chrono::system_clock::now() - 3s;
  gsi::AutoClipRequest request{"Triple kill", end - 4s, end};
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    std::lock_guard lock(shared->mu);
    shared->inner.saving = false;
  });
  auto clip = recorder::save_auto(app, request, 20ms);
  release.join();
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->title, "Triple kill");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"recorder://status", "recorder://status",
                                                     "recorder://clip-saved", "recorder://auto-clip-saved"}));
  // The window reaches 30 s back from its end: every finished segment but the newest two (which end after it).
  EXPECT_GT(*clip->duration_seconds, 6.0);
}

TEST_F(Saving, AutoSaveGivesUpAfterFifteenBusyAttempts) {
  recording();
  shared->inner.saving = true;
  auto now = std::chrono::system_clock::now();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(recorder::save_auto(app, {"t", now - 5s, now}, 10ms).error(), "busy");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);  // 14 pauses
  EXPECT_TRUE(event_names().empty());
}

class Sessions : public Saving {};

TEST_F(Sessions, PartsKeepConsecutiveNumbersAcrossACopyFailure) {
  auto parts = fill(buffer(), 4);
  // A segment that cannot be copied (a folder under a segment's name) is skipped; numbering goes on.
  struct stat st;
  ASSERT_EQ(::stat(parts[1].c_str(), &st), 0);
  fs::remove(parts[1]);
  fs::create_directories(parts[1]);
  struct timespec keep[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, parts[1].c_str(), keep, 0), 0);
  auto folder = home.root() / "session";
  fs::create_directories(folder);
  recorder::Session s{"stamp", folder, recorder::Clock::now(), WallTime{}, WallTime{}, 0, std::nullopt};
  testing::internal::CaptureStderr();
  recorder::copy_session_parts(buffer(), s, false);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("recorder: session copy failed: ", 0), 0u) << err;
  EXPECT_EQ(s.part_count, 2u);  // segments 0 and 2; 3 is being written
  EXPECT_TRUE(fs::exists(folder / "part_000001.ts"));
  EXPECT_TRUE(fs::exists(folder / "part_000002.ts"));
  EXPECT_FALSE(fs::exists(folder / "part_000003.ts"));
  testing::internal::CaptureStderr();
  recorder::copy_session_parts(buffer(), s, true);  // at the end the newest one too, nothing twice
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s.part_count, 3u);
  EXPECT_TRUE(fs::exists(folder / "part_000003.ts"));
}

TEST_F(Sessions, JoinNamesAndEndTime) {
  auto sessions = *recorder::local_dir(app, "sessions");
  auto folder = sessions / "2026-03-14_21-00-00";
  fs::create_directories(folder);
  for (std::uint32_t n = 1; n <= 3; ++n) fs::copy_file(real_segment(), folder / recorder::part_name(n));
  base::write_file(clips() / "Velmorak_Session_2026-03-14_21-00-00.mp4", "taken");
  auto clip = recorder::join_session_dir(app, folder, "2026-03-14_21-00-00", WallTime{} + 1000s,
                                         recorder::WatermarkState::of(watermark::Corner::TopLeft));
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->name, "Velmorak_Session_2026-03-14_21-00-00_2.mp4");
  EXPECT_TRUE(clip->session);
  EXPECT_NEAR(*clip->duration_seconds, 6.0, 0.5);
  EXPECT_EQ(clip->watermark_corner, watermark::Corner::TopLeft);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(*base::read_file(clips() / "Velmorak_Session_2026-03-14_21-00-00.mp4"), "taken");

  fs::create_directories(folder);
  EXPECT_EQ(recorder::join_session_dir(app, folder, "x", std::nullopt, recorder::WatermarkState::unknown()).error(),
            "noFootage");
  EXPECT_FALSE(fs::exists(folder));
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
  auto open_folder = shared->inner.session->folder;
  // A second session in the same second would not share the folder.
  auto stamp = shared->inner.session->stamp;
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
  for (int i = 0; i < 200 && fs::exists(open_folder); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(open_folder));
  for (int i = 0; i < 100; ++i) {
    std::lock_guard lock(shared->mu);
    if (!shared->inner.session_saving) break;
  }
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(shared->mu);
  EXPECT_FALSE(shared->inner.session_saving);
  EXPECT_TRUE(fs::exists(clips() / ("Velmorak_Session_" + stamp + ".mp4")));
}

}  // namespace

namespace {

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
    set_mtime(p, t + std::chrono::seconds(f.offset == 2 ? 0 : f.offset));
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
      set_mtime(p, t + std::chrono::seconds(f.offset));
    }
    EXPECT_EQ(recorder::next_segment_number(dir.path(), c.wrap), c.next) << c.files.size();
  }
}

}  // namespace
