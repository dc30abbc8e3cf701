/*
 * Tests the clip details record that is kept as a JSON file beside each video: its path, its
 * strict parser, and its writer and reader. ClipMetaTest gives each test a fresh folder under the
 * system temp directory, named with the process id and removed afterwards, plus a video path whose
 * details file put and got write and read directly. The parse table fixes which documents count as
 * readable: version is required and must be a non-negative integer that fits in 32 bits, known
 * fields need exact types, keys may not repeat, and nothing may follow the object. The write tests
 * fix the exact output bytes. They also check that a failed write, whether the text is not UTF-8
 * or a file size limit stops it partway, leaves the previous file whole and prints one diagnostic
 * line.
 */
#include "clip_meta/clip_meta.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "base/fs.hpp"

namespace {

namespace fs = std::filesystem;
using clip_meta::ClipMeta;

class ClipMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two runs of the test binary at the same time from sharing one folder.
    dir_ = fs::temp_directory_path() / ("clip_meta_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    video_ = dir_ / "Velmorak_2026-03-14_21-07-05.mp4";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // put and got bypass clip_meta::write and read, so a test can plant raw bytes and see exactly
  // what was written; got dereferences without a check, so the file must exist.
  void put(const std::string& text) { ASSERT_TRUE(base::write_file(clip_meta::details_path(video_), text)); }
  std::string got() { return *base::read_file(clip_meta::details_path(video_)); }

  fs::path dir_, video_;
};

// Only the text after the final dot is replaced, so "a.b.mp4" keeps "a.b"; a name with no dot just
// gains ".json".
TEST(ClipMetaPath, ReplacesOnlyTheLastExtension) {
  EXPECT_EQ(clip_meta::details_path("/c/a.b.mp4"), fs::path("/c/a.b.json"));
  EXPECT_EQ(clip_meta::details_path("/c/noext"), fs::path("/c/noext.json"));
}

TEST(ClipMetaParse, Table) {
  struct Case {
    const char* text;
    bool readable;
  };
  // Unknown keys are accepted, and null reads as absent for title and watermarkCorner. Width must
  // be a non-negative integer, and watermarkCorner must be one of the lower-case hyphenated names,
  // so "Top-Left" and "center" fail. Watermark must be a boolean. A repeated key, a second value
  // or stray text after the object each fail, and the array form is refused.
  const Case cases[] = {
      {R"({"version":0})", true},
      {R"(  {"version":1,"durationSeconds":12,"width":1920,"height":1080}  )", true},
      {R"({"version":1,"unknown":[1,2],"title":null,"watermarkCorner":null})", true},
      {R"({"version":1,"watermarkCorner":"middle-left"})", true},
      {R"({"version":4294967295})", true},
      {R"({"durationSeconds":1.0,"width":1,"height":1,"title":"x"})", false},  // no version
      {R"({"version":null})", false},
      {R"({"version":4294967296})", false},
      {R"({"version":-1})", false},
      {R"({"version":"1"})", false},
      {R"({"version":1.0})", false},
      {R"({"version":1,"width":1920.0})", false},
      {R"({"version":1,"width":-1})", false},
      {R"({"version":1,"durationSeconds":"12"})", false},
      {R"({"version":1,"watermarkCorner":"Top-Left"})", false},
      {R"({"version":1,"watermarkCorner":"center"})", false},
      {R"({"version":1,"watermark":1})", false},
      {R"({"version":1,"title":"a","title":"b"})", false},
      {R"({"version":1} {"version":1})", false},
      {R"({"version":1} x)", false},
      {R"([1,null,null,null])", false},
      {R"("version")", false},
      {"", false},
      {"{\"version\":1,", false},
      {"\xEF\xBB\xBF{\"version\":1}", false},  // a byte-order mark is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(clip_meta::parse(c.text).has_value(), c.readable) << c.text;

  // Fields not given stay empty, as title does here; the integer duration 12 reads as 12.0, and
  // game is kept as a plain string.
  auto m = clip_meta::parse(R"({"version":1,"durationSeconds":12,"watermarkCorner":"bottom-right","game":"cs2"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->duration_seconds, 12.0);
  EXPECT_EQ(*m->watermark_corner, watermark::Corner::BottomRight);
  EXPECT_EQ(*m->game, "cs2");
  EXPECT_FALSE(m->title);
}

TEST_F(ClipMetaTest, ReadsNoneForMissingOrNonUtf8File) {
  EXPECT_FALSE(clip_meta::read(video_));
  // A byte that is not UTF-8 inside a string makes the whole file unreadable, the same as a
  // missing file.
  put("{\"version\":1,\"title\":\"\xff\"}");
  EXPECT_FALSE(clip_meta::read(video_));
}

TEST_F(ClipMetaTest, WritesTheDocumentByteExactAndReadsItBack) {
  ClipMeta bare;
  clip_meta::write(video_, bare);
  // With every optional field empty, durationSeconds, width and height are still written as null,
  // while other absent keys are left out; the keys come in a fixed order with a two-space indent
  // and no trailing newline.
  EXPECT_EQ(got(), "{\n  \"version\": 1,\n  \"durationSeconds\": null,\n  \"width\": null,\n  \"height\": null\n}");
  EXPECT_EQ(clip_meta::read(video_), bare);

  // The fields are given in order: version, duration, width, height, cloud clip id, title, game,
  // watermark flag and corner. The title's quotes come out escaped, while its two-byte character
  // is written as raw bytes.
  ClipMeta full{1, 30.0, 1920, 1080, "cl_1", "Ace \xc2\xb7 \"mid\"", "dota2", true, watermark::Corner::MiddleLeft};
  clip_meta::write(video_, full);
  EXPECT_EQ(got(),
            "{\n  \"version\": 1,\n  \"durationSeconds\": 30.0,\n  \"width\": 1920,\n  \"height\": 1080,\n"
            "  \"cloudClipId\": \"cl_1\",\n  \"title\": \"Ace \xc2\xb7 \\\"mid\\\"\",\n  \"game\": \"dota2\",\n"
            "  \"watermark\": true,\n  \"watermarkCorner\": \"middle-left\"\n}");
  EXPECT_EQ(clip_meta::read(video_), full);

  ClipMeta frac{7, 12.345, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false,
                std::nullopt};
  clip_meta::write(video_, frac);
  // A version other than 1 is written as given, and a false watermark is still written, because
  // only an empty one is left out.
  EXPECT_EQ(got(),
            "{\n  \"version\": 7,\n  \"durationSeconds\": 12.345,\n  \"width\": null,\n  \"height\": null,\n"
            "  \"watermark\": false\n}");
  ClipMeta tiny{1, 1e-7, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                std::nullopt};
  clip_meta::write(video_, tiny);
  // A whole-number duration keeps its ".0", as 30.0 did above, while a very small one uses
  // exponent notation with no padding, as 1e-7; both read back equal.
  EXPECT_EQ(got(), "{\n  \"version\": 1,\n  \"durationSeconds\": 1e-7,\n  \"width\": null,\n  \"height\": null\n}");
  EXPECT_EQ(clip_meta::read(video_), tiny);
  // No temporary file is left beside it.
  int files = 0;
  // The video itself is never created, so the one entry expected is the details file.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1);
}

TEST_F(ClipMetaTest, FailedWriteKeepsTheOldFileAndSaysWhy) {
  ClipMeta old;
  old.title = "old";
  old.cloud_clip_id = "cloud";
  clip_meta::write(video_, old);
  const std::string before = got();

  // A text that is not UTF-8 cannot be formed into the document.
  ClipMeta bad = old;
  // This failure happens while the document is being formed, before any file is touched, so the
  // diagnostic names no path and the old bytes stay.
  bad.title = "\xff";
  testing::internal::CaptureStderr();
  clip_meta::write(video_, bad);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("recorder: could not write clip details: ", 0), 0u) << err;
  EXPECT_EQ(got(), before);

  // A write that fails half way (file size limit) leaves the old record whole.
  ClipMeta longer = old;
  longer.title = std::string(4096, 'x');
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Under the lowered size limit, SIGXFSZ would otherwise end the test process; with the signal
  // ignored, the write simply fails. The limit and the handler are restored right after the call,
  // so the later reads and TearDown run normally.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1024;  // above the captured diagnostic, below the document
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  testing::internal::CaptureStderr();
  clip_meta::write(video_, longer);
  err = testing::internal::GetCapturedStderr();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  // This failure happens while the file is being written, so the diagnostic names the details
  // path.
  EXPECT_EQ(err.rfind("recorder: could not write " + clip_meta::details_path(video_).string() + ": ", 0), 0u)
      << err;
  EXPECT_EQ(got(), before);
  // Reading back still yields the whole old record, not a cut-off one.
  EXPECT_EQ(clip_meta::read(video_), old);
}

TEST_F(ClipMetaTest, UnwritableFolderLeavesOneLineAndNoFile) {
  fs::path missing = dir_ / "gone" / "a.mp4";
  testing::internal::CaptureStderr();
  clip_meta::write(missing, ClipMeta{});
  std::string err = testing::internal::GetCapturedStderr();
  // The operating system's error text and code follow the path, and the message ends in one
  // newline.
  EXPECT_EQ(err.rfind("recorder: could not write " + (dir_ / "gone" / "a.json").string() +
                          ": No such file or directory (os error 2)\n", 0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  // The missing parent folder is not created to hold the file.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

}  // namespace
