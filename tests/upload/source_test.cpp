// Upload source and cloud link on real clip files (made with the real encoder program).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "clip_meta/clip_meta.hpp"
#include "support/media.hpp"
#include "support/temp_home.hpp"
#include "upload/upload.hpp"

namespace {

namespace fs = std::filesystem;

// Converts the file's modification time to whole milliseconds: seconds times 1000 plus nanoseconds
// divided by 1,000,000, so 5 s and 999,999,999 ns gives 5999. A failed stat is recorded as a test
// failure, but the function still returns 0 from the zeroed struct.
std::uint64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// Each test gets a fresh temporary home whose clips folder holds one generated 2-second video.
// Members initialise in declaration order, so home_ must stay above app_, which is built from the
// home's folders.
class ClipUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.clips());
    video_ = home_.clips() / "Velmorak_Session_2026-12-13_20-00-00.mp4";
    // Asserting here stops the test before its body when the video could not be made.
    ASSERT_TRUE(testing_support::make_video(video_, 2));
  }
  testing_support::TempHome home_;
  shell::App app_{home_.folders()};
  fs::path video_;
};

TEST_F(ClipUpload, SourceOfAClipWithoutDetailsProbesItFirst) {
  auto s = upload::recorder_upload_source(app_, video_.string());
  ASSERT_TRUE(s) << s.error();
  auto j = upload::to_json(*s);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The keys are compared as a vector, so this checks the order items() yields as well as which
  // keys are present.
  EXPECT_EQ(keys, (std::vector<std::string>{"localId", "path", "sizeBytes", "posterPath", "posterBytes",
                                            "durationSeconds", "width", "height", "recordedAtMs", "session",
                                            "cloudClipId", "title", "game"}));
  EXPECT_EQ(s->local_id, "Velmorak_Session_2026-12-13_20-00-00");
  EXPECT_EQ(s->path, fs::canonical(video_).string());
  EXPECT_EQ(s->size_bytes, fs::file_size(video_));
  ASSERT_TRUE(s->poster_path);
  EXPECT_EQ(*s->poster_bytes, fs::file_size(*s->poster_path));
  ASSERT_TRUE(s->duration_seconds);
  EXPECT_NEAR(*s->duration_seconds, 2.0, 0.2);
  EXPECT_EQ(s->width, 320u);
  EXPECT_EQ(s->height, 240u);
  EXPECT_TRUE(s->session);
  // The expected time is the file's mtime minus the probed duration in whole milliseconds: an
  // mtime of 10,000 ms and a duration of 1.9996 s gives 10,000 − 1999 = 8001.
  EXPECT_EQ(s->recorded_at_ms,
            mtime_ms(video_) - static_cast<std::uint64_t>(*s->duration_seconds * 1000.0));
  // No details file existed before the call, so one being readable now shows the source call
  // probed the clip and saved the result.
  EXPECT_TRUE(clip_meta::read(video_));  // the probe left a details file

  // Not a video of the clips folder.
  std::ofstream(home_.root() / "elsewhere.mp4") << "x";
  // A video outside the clips folder and the clip's own poster are both refused with
  // "clipNotFound", so only files in the clips folder that the recorder lists as clips qualify.
  for (auto p : {home_.root() / "elsewhere.mp4", fs::path(*s->poster_path)}) {
    auto r = upload::recorder_upload_source(app_, p.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "clipNotFound");
  }
}

TEST_F(ClipUpload, MarkUploadedKeepsTheDetailsAndReplacesTheId) {
  clip_meta::ClipMeta meta;
  meta.version = 3;
  meta.duration_seconds = 2.0;
  meta.title = "ace";
  meta.game = "cs2";
  clip_meta::write(video_, meta);

  // Marking twice shows the cloud id is overwritten, not kept from the first call.
  auto first = upload::recorder_mark_uploaded(app_, video_.string(), "cloud-1");
  ASSERT_TRUE(first) << first.error();
  auto second = upload::recorder_mark_uploaded(app_, video_.string(), "cloud-2");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->cloud_clip_id, "cloud-2");
  EXPECT_EQ(second->title, "ace");
  auto stored = clip_meta::read(video_);
  ASSERT_TRUE(stored);
  meta.cloud_clip_id = "cloud-2";
  // The stored record equals the original one plus the new id, so marking changes cloud_clip_id
  // and nothing else.
  EXPECT_EQ(*stored, meta);

  // A malformed details file is replaced by a fresh record carrying only the id.
  std::ofstream(clip_meta::details_path(video_)) << "{not json";
  auto fresh = upload::recorder_mark_uploaded(app_, video_.string(), "cloud-3");
  ASSERT_TRUE(fresh) << fresh.error();
  clip_meta::ClipMeta only_id;
  only_id.cloud_clip_id = "cloud-3";
  // A record with only the id set shows every other field went back to its default.
  EXPECT_EQ(clip_meta::read(video_), only_id);
  EXPECT_FALSE(fresh->title);

  // A path outside the clips folder is refused even though no file exists there.
  auto outside = upload::recorder_mark_uploaded(app_, (home_.root() / "x.mp4").string(), "c");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "clipNotFound");
}

TEST(UploadSourceMapping, NamesDurationsAndPosters) {
  testing_support::TempDir dir;
  auto poster = dir.path() / "p.jpg";
  std::ofstream(poster) << "12345";
  struct Case {
    std::string name;
    std::optional<double> duration;
    std::optional<std::string> poster;
    std::string local_id;
    std::uint64_t recorded_at;
  };
  // local_id drops one trailing lowercase ".mp4" ("a.mp4.mp4" becomes "a.mp4", while "a.MP4" is
  // unchanged). recorded_at is 10,000 minus the duration in ms, so 1.5 s gives 8500.
  // Sub-millisecond, negative, NaN and absent durations leave 10,000, and durations longer than 10
  // s, including 1e300, end at 0.
  const Case cases[] = {
      {"a.mp4", 1.5, poster.string(), "a", 8500},
      {"a.mp4.mp4", 0.0004, std::nullopt, "a.mp4", 10000},
      {"a.MP4", -3.0, (dir.path() / "gone.jpg").string(), "a.MP4", 10000},
      {"a", std::nan(""), std::nullopt, "a", 10000},
      {"b.mp4", std::nullopt, std::nullopt, "b", 10000},
      {"c.mp4", 11.0, std::nullopt, "c", 0},
      {"d.mp4", 1e300, std::nullopt, "d", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder::ClipFile clip;
    clip.name = c.name;
    clip.path = "/clips/" + c.name;
    clip.created_at_ms = 10000;
    clip.duration_seconds = c.duration;
    clip.poster_path = c.poster;
    auto s = upload::upload_source(clip);
    EXPECT_EQ(s.local_id, c.local_id);
    EXPECT_EQ(s.recorded_at_ms, c.recorded_at);
    // Only the poster file that exists counts, giving its 5 bytes; a path to a missing file yields
    // neither a poster path nor a size.
    bool poster_readable = c.poster && *c.poster == poster.string();
    EXPECT_EQ(s.poster_path.has_value(), poster_readable);
    EXPECT_EQ(s.poster_bytes, poster_readable ? std::optional<std::uint64_t>(5) : std::nullopt);
  }
}

}  // namespace
