/*
 * Table tests for the clip library's title cleaning, download naming and trash command text.
 * clean_title trims ordinary and Unicode white space, turns absent or blank input into none, and
 * cuts long titles to 120 characters without splitting a multi-byte character. download_name keeps
 * a plain local name of up to 100 characters and otherwise builds a name from a fixed prefix and a
 * filtered cloud id. trash_script wraps a path in an AppleScript delete command, escaping it
 * first.
 */
#include <gtest/gtest.h>

#include "clip_library/clip_library.hpp"

namespace {

using clip_library::clean_title;
using clip_library::download_name;

TEST(CleanTitle, Table) {
  const std::string dot = "\xc2\xb7";        // U+00B7, two bytes
  const std::string nbsp = "\xc2\xa0";       // U+00A0, white space
  const std::string ideo = "\xe3\x80\x80";   // U+3000, white space
  struct Case {
    std::optional<std::string> in, out;
  };
  // A 130-letter title is cut to its first 120; with 119 letters followed by spaces, the cut falls
  // inside the spaces, the trailing white space is then stripped, and 119 letters remain.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {std::string(" \t\n").append(nbsp).append(ideo), std::nullopt},
      {"  Ace on Mirage  ", "Ace on Mirage"},
      {std::string(nbsp).append("x").append(ideo), "x"},
      {std::string(130, 'a'), std::string(120, 'a')},
      {std::string(119, 'a').append("   tail"), std::string(119, 'a')},  // white space at the cut is stripped
  };
  for (const auto& c : cases) EXPECT_EQ(clean_title(c.in), c.out) << c.in.value_or("<none>");

  std::string dots;
  // The 120 dots take 240 bytes, so the limit counts characters, not bytes; adding one more dot
  // makes 121 characters, which are cut back to the same 120.
  for (int i = 0; i < 120; ++i) dots += dot;
  EXPECT_EQ(clean_title(dots), dots);  // 120 characters of two bytes each stay whole
  EXPECT_EQ(clean_title(dots + dot), dots);
}

TEST(DownloadName, Table) {
  struct Case {
    std::string local, cloud, name;
  };
  // A local name of exactly 100 characters is kept but 101 is not, and dots and underscores inside
  // it are fine. A leading dot, an empty name, a slash, a space, a non-ASCII byte or ".." all send
  // it to the prefix form. The cloud id loses spaces, slashes, underscores and dots, so "A b/c_9"
  // becomes "Abc9" and "../../etc" becomes "etc". An id that filters to nothing leaves just the
  // prefix, and 70 letters and a dash come out as 64 letters.
  const Case cases[] = {
      {"clip-01.final_v2", "x", "clip-01.final_v2.mp4"},
      {std::string(100, 'a'), "x", std::string(100, 'a').append(".mp4")},
      {std::string(101, 'a'), "A b/c_9", "Velmorak_Cloud_Abc9.mp4"},
      {".hidden", "id-1", "Velmorak_Cloud_id-1.mp4"},
      {"", "id", "Velmorak_Cloud_id.mp4"},
      {"a/b", "id", "Velmorak_Cloud_id.mp4"},
      {"a b", "id", "Velmorak_Cloud_id.mp4"},
      {"caf\xc3\xa9", "id", "Velmorak_Cloud_id.mp4"},
      {"..", "../../etc", "Velmorak_Cloud_etc.mp4"},
      {"", "/ _.", "Velmorak_Cloud_.mp4"},
      {"", std::string(70, 'z').append("-"), std::string("Velmorak_Cloud_").append(64, 'z').append(".mp4")},
  };
  for (const auto& c : cases) EXPECT_EQ(download_name(c.local, c.cloud), c.name) << c.local << " / " << c.cloud;
}

TEST(TrashScript, EscapesBackslashesThenQuotes) {
  EXPECT_EQ(clip_library::trash_script("/Users/a/Movies/Velmorak/x.mp4"),
            "tell application \"Finder\" to delete (POSIX file \"/Users/a/Movies/Velmorak/x.mp4\")");
  // Both a quote and a backslash in the path gain a backslash, so the AppleScript string ends only
  // at its closing quote. Escaping backslashes before quotes keeps the backslash added for a quote
  // from being doubled.
  EXPECT_EQ(clip_library::trash_script("/m/a\"b\\c.mp4"),
            "tell application \"Finder\" to delete (POSIX file \"/m/a\\\"b\\\\c.mp4\")");
  // A byte that is not valid UTF-8 is not copied through; it is replaced by the three bytes
  // expected here.
  EXPECT_EQ(clip_library::trash_script("/m/\xff.mp4"),
            "tell application \"Finder\" to delete (POSIX file \"/m/\xef\xbf\xbd.mp4\")");
}

}  // namespace
