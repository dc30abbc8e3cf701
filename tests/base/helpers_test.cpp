/*
 * Checks the small helpers in base: ASCII-only trimming and case folding, path containment by
 * whole components, and canonical paths that resolve links and report failures as system text. It
 * also checks the running executable's path, turning an optional into a JSON value or null, the
 * random byte source, local time formatting and reading file modification times. Each test stands
 * alone, and the path tests build their folders in a temporary directory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "support/temp_home.hpp"

namespace {

TEST(Text, TrimAndCaseInsensitiveCompare) {
  EXPECT_EQ(base::trim(" \t\r\n\f\vContent-Length \t\r\n"), "Content-Length");
  EXPECT_EQ(base::trim("   "), "");
  EXPECT_EQ(base::trim("a b"), "a b");
  EXPECT_EQ(base::trim("\xa0x\xa0"), "\xa0x\xa0");  // only ASCII white space
  EXPECT_TRUE(base::equals_ignore_case("Content-LENGTH", "content-length"));
  EXPECT_FALSE(base::equals_ignore_case("content-length", "content-lengt"));
  EXPECT_FALSE(base::equals_ignore_case("[", "{"));   // 0x5B and 0x7B differ by the case bit but are no letters
  EXPECT_FALSE(base::equals_ignore_case("\xc9", "\xe9"));  // nor are bytes above ASCII
  EXPECT_EQ(base::ascii_lower("X-Export-ID \xc9"), "x-export-id \xc9");
}

// Containment is decided by whole components, so /a/bc is not inside /a/b though it shares the
// prefix text, while a path counts as within itself.
TEST(Paths, WithinComparesWholeComponents) {
  EXPECT_TRUE(base::within("/a/b/c.mp4", "/a/b"));
  EXPECT_TRUE(base::within("/a/b", "/a/b"));
  EXPECT_FALSE(base::within("/a/bc/c.mp4", "/a/b"));
  EXPECT_FALSE(base::within("/a", "/a/b"));
}

TEST(Paths, CanonicalResolvesLinksAndNamesTheFailure) {
  testing_support::TempDir dir;
  auto folder = dir.path() / "clips";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", folder / "link");
  // Links are resolved, so a link inside clips pointing at a sibling folder lands outside clips
  // once made canonical.
  auto root = base::canonical(folder);
  ASSERT_TRUE(root) << root.error();
  auto through_link = base::canonical(folder / "link");
  ASSERT_TRUE(through_link);
  EXPECT_FALSE(base::within(*through_link, *root));
  auto dotted = base::canonical(folder / ".." / "clips");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(*dotted, *root);
  auto missing = base::canonical(folder / "missing.mp4");
  ASSERT_FALSE(missing);
  // A failure yields the system's message followed by the errno number in parentheses, here 2 for
  // a missing file.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Paths, ExecutablePathIsThisProgram) {
  auto exe = base::executable_path();
  ASSERT_TRUE(exe);
  // ctest starts the program by its full path.
  EXPECT_EQ(*exe, std::filesystem::path(program_invocation_name));
}

TEST(Json, OrNull) {
  EXPECT_EQ(base::json::or_null(std::optional<int>()), nullptr);
  EXPECT_EQ(base::json::or_null(std::optional<std::string>("x")), "x");
  // The mapping runs only on a present value: 2 becomes 20, while an empty optional gives null and
  // the mapping is never called.
  EXPECT_EQ(base::json::or_null(std::optional<int>(2), [](int v) { return v * 10; }), 20);
  EXPECT_EQ(base::json::or_null(std::optional<int>(), [](int v) { return v * 10; }), nullptr);
}

TEST(Random, FillsTheWholeBuffer) {
  // 64 random bytes are all zero with probability 2^-512: a buffer left unfilled shows.
  std::array<unsigned char, 64> a{}, b{};
  ASSERT_TRUE(base::random_bytes(a.data(), a.size()));
  ASSERT_TRUE(base::random_bytes(b.data(), b.size()));
  EXPECT_NE(a, (std::array<unsigned char, 64>{}));
  EXPECT_NE(a, b);
  // Asking for zero bytes with a null buffer still succeeds.
  EXPECT_TRUE(base::random_bytes(nullptr, 0));
}

TEST(Clock, LocalTimeAndFileTimes) {
  EXPECT_THAT(base::local_time("%Y-%m-%d_%H-%M-%S"),
              ::testing::MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2})"));
  struct stat st {};
  // 1'700'000'000 seconds and 123'456'789 nanoseconds must combine into the single count
  // 1'700'000'000'123'456'789, exact to the nanosecond.
  st.st_mtim.tv_sec = 1'700'000'000;
  st.st_mtim.tv_nsec = 123'456'789;
  auto t = base::modified_time(st);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
            1'700'000'000'123'456'789LL);
}

}  // namespace
