// Export files in process: names, the chunk headers, positions that do not fit a file offset, planted links and
// a finish that never replaces a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include "helpers.hpp"
#include "recorder/recorder.hpp"
#include "studio_export/studio_export.hpp"

namespace {

namespace fs = std::filesystem;
using studio_test::read_bytes;
using studio_test::write_bytes;

using Headers = std::map<std::string, std::string>;

// Returns the local time `seconds` from now in the year-to-second form, with dashes and an
// underscore, that the export names use. The links below use it to occupy the names the export may
// pick.
std::string stamp_in(int seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns the number of characters written, and the string takes exactly those. This
  // format gives 19 characters, well within the 64 bytes.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm));
}

// Each case fails at the first check it breaks, which makes the order of checks visible: id, then
// position, then raw body, then the lookup of the export.
TEST(ExportWrite, HeaderChecksInOrder) {
  studio_export::StudioExports ex;
  const std::string body = "x";
  struct Case {
    Headers headers;
    bool raw;
    std::string expect;
  };
  const std::string too_large = "number too large to fit in target type";
  // An empty, negative or lone-plus id reads as missing. 4294967296, one past 32 bits, parses but
  // is too large, and that is reported before the absent position. For the position, 2^64 reads as
  // missing, 2^63 is too large, and 2^63−1 is also too large because adding the one-byte body
  // overflows.
  for (const auto& c : std::vector<Case>{
           {{}, true, "missing x-export-id"},
           {{{"x-export-id", ""}}, true, "missing x-export-id"},
           {{{"x-export-id", "-1"}, {"x-position", "0"}}, true, "missing x-export-id"},
           {{{"x-export-id", "+"}, {"x-position", "0"}}, true, "missing x-export-id"},
           {{{"x-export-id", "4294967296"}}, true, too_large},  // the missing position is not reached
           {{{"x-export-id", "0"}}, true, "missing x-position"},
           {{{"x-export-id", "0"}, {"x-position", "-1"}}, true, "missing x-position"},
           {{{"x-export-id", "0"}, {"x-position", "1.5"}}, true, "missing x-position"},
           {{{"x-export-id", "0"}, {"x-position", " 1"}}, true, "missing x-position"},
           {{{"x-export-id", "0"}, {"x-position", "18446744073709551616"}}, true, "missing x-position"},
           {{{"x-export-id", "0"}, {"x-position", "9223372036854775808"}}, true, too_large},
           {{{"x-export-id", "0"}, {"x-position", "9223372036854775807"}}, true, too_large},  // + length overflows
           {{{"x-export-id", "0"}, {"x-position", "+0"}}, false, "expected raw bytes"},
           {{{"x-export-id", "+0"}, {"x-position", "+0"}}, true, "unknown export"},
       }) {
    // A null body stands for a request without raw bytes, so only the case with raw set to false
    // reaches that check.
    auto r = studio_export::write(ex, c.headers, c.raw ? &body : nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expect) << nlohmann::json(c.headers).dump();
  }
}

TEST(ExportFiles, PlantedLinksAreSkippedAndFinishNeverReplaces) {
  testing_support::TempHome home;
  studio_test::TestApp t(home);
  auto exports = std::make_shared<studio_export::StudioExports>();
  t.app->manage(exports);
  fs::create_directories(home.clips());
  auto victim = home.root() / "victim";
  write_bytes(victim, "keep me");
  // Links at the part names of this second and the next few: the export takes a name that is not a link.
  for (int s : {0, 1, 2, 3}) {
    auto name = "Velmorak_Studio_" + stamp_in(s);
    // Every link points at the victim file, whose content is checked after a write to show that no
    // byte reached it.
    fs::create_symlink(victim, home.clips() / (name + ".mp4.part"));
  }
  auto opened = studio_export::open(*t.app, *exports);
  ASSERT_TRUE(opened) << opened.error();
  const auto& entry = exports->open.at(opened->id);
  EXPECT_THAT(entry.final_path.filename().native(), ::testing::MatchesRegex("Velmorak_Studio_.*_2\\.mp4"));
  EXPECT_EQ(entry.part, studio_export::part_of(entry.final_path));
  EXPECT_FALSE(fs::is_symlink(entry.part));

  // Writing at position 4 into an empty part file leaves four zero bytes before the data, so the
  // part reads as eight bytes.
  Headers h{{"x-export-id", std::to_string(opened->id)}, {"x-position", "4"}};
  std::string chunk = "data";
  ASSERT_TRUE(studio_export::write(*exports, h, &chunk));
  EXPECT_EQ(read_bytes(victim), "keep me");
  EXPECT_EQ(read_bytes(entry.part), std::string("\0\0\0\0data", 8));

  // Someone else's file appears under the final name: the finish fails, both files stay.
  auto final_path = entry.final_path;
  auto part = entry.part;
  write_bytes(final_path, "theirs");
  // The finish arguments are the id, the duration, the width, the height, the watermark flag and
  // its corner; the details test below shows these values landing in the details file.
  auto finished = studio_export::finish(*t.app, *exports, {opened->id, 1.0, 2, 2, false, std::nullopt});
  ASSERT_FALSE(finished);
  // The system's error for an existing file: the final name is not taken over by replacing the
  // file there.
  EXPECT_EQ(finished.error(), "File exists (os error 17)");
  EXPECT_EQ(read_bytes(final_path), "theirs");
  EXPECT_TRUE(fs::exists(part));
  // A failed finish still drops the export from the open table, so a second finish reports it as
  // unknown while the part file stays on disk.
  EXPECT_EQ(studio_export::finish(*t.app, *exports, {opened->id, 1.0, 2, 2, false, std::nullopt}).error(),
            "unknown export");
}

// The details file names the watermark's corner exactly when the export carries a watermark.
TEST(ExportFiles, DetailsNameTheWatermarkCornerOnlyWithAWatermark) {
  testing_support::TempHome home;
  studio_test::TestApp t(home);
  auto exports = std::make_shared<studio_export::StudioExports>();
  t.app->manage(exports);
  fs::create_directories(home.clips());
  struct Case {
    bool watermark;
    std::optional<watermark::Corner> corner;
    nlohmann::json details;
  };
  const Case cases[] = {
      {true, watermark::Corner::BottomRight,
       {{"version", 1}, {"durationSeconds", 1.5}, {"width", 2}, {"height", 2}, {"watermark", true},
        {"watermarkCorner", "bottom-right"}}},
      {false, watermark::Corner::TopLeft,
       {{"version", 1}, {"durationSeconds", 1.5}, {"width", 2}, {"height", 2}, {"watermark", false}}},
  };
  for (const auto& c : cases) {
    auto opened = studio_export::open(*t.app, *exports);
    ASSERT_TRUE(opened) << opened.error();
    const std::string chunk = "data";
    ASSERT_TRUE(studio_export::write(*exports, {{"x-export-id", std::to_string(opened->id)}, {"x-position", "0"}},
                                     &chunk));
    auto clip = studio_export::finish(*t.app, *exports, {opened->id, 1.5, 2, 2, c.watermark, c.corner});
    ASSERT_TRUE(clip) << clip.error();
    // The details file sits beside the clip with the extension swapped for json.
    const auto text = read_bytes(fs::path(clip->path).replace_extension("json"));
    // Parsing without exceptions turns bad text into a discarded value, which fails the comparison
    // instead of throwing.
    EXPECT_EQ(nlohmann::json::parse(text, nullptr, false), c.details) << text;
  }
}

}  // namespace
