// The game-state token file and the status word.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs.hpp"
#include "gsi/gsi.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

// Parent folders are created first, so a token file can be placed in a config folder that does not
// exist yet. Binary mode writes "\r\n" byte for byte, which the white-space case depends on.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// This is true only for exactly 32 characters, each in 0-9 or a-f. A newly made token must pass
// it. An upper-case token read from a file would fail it, which is why kept tokens are compared as
// they stand instead.
bool lower_hex_32(const std::string& t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Each case gets its own temporary folder and a fresh TokenCache, so no token carries over from
// one case to the next.
TEST(GsiToken, FileContentsAsATable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> kept;     // the token taken as it stands; none: a new one is made
  };
  // upper has 32 characters. substr(1) gives 31 and appending "0" gives 33; the table expects both
  // to be replaced by a new token.
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"no file", std::nullopt, std::nullopt},
      {"upper case with a line end", upper + "\n", upper},
      {"surrounded by white space", "  \t0123456789abcdef0123456789abcdef\r\n", "0123456789abcdef0123456789abcdef"},
      {"31 digits", upper.substr(1), std::nullopt},
      {"33 digits", upper + "0", std::nullopt},
      {"a letter that is no digit", "0123456789ABCDEF0123456789ABCDEG", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    auto config = dir.path() / "config";
    // A case without content writes nothing, so token_in has to create the config folder and the
    // file itself.
    if (c.content) write(config / "cs2-token", *c.content);
    gsi::TokenCache cache;
    auto t = gsi::token_in(cache, config);
    ASSERT_TRUE(t);
    // Kept cases check only the returned text; whether the file was rewritten is not examined.
    if (c.kept) {
      EXPECT_EQ(*t, *c.kept);
      continue;
    }
    EXPECT_TRUE(lower_hex_32(*t)) << *t;
    // Written alone, without a line end, readable by the owner only.
    EXPECT_EQ(*base::read_file(config / "cs2-token"), *t);
    struct stat st {};
    ASSERT_EQ(::stat((config / "cs2-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config), {}), 1);
  }
}

// Within one cache, the first token is the answer for the process's lifetime. After the file is
// removed, the same cache returns that token again and does not recreate the file.
TEST(GsiToken, CachedForTheProcessAndSharedByBothGames) {
  testing_support::TempDir dir;
  gsi::TokenCache cache;
  auto first = gsi::token_in(cache, dir.path());
  ASSERT_TRUE(first);
  std::filesystem::remove(dir.path() / "cs2-token");
  EXPECT_EQ(gsi::token_in(cache, dir.path()), first);  // a deleted file changes nothing until the next start
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "cs2-token"));

  // A fresh TokenCache models the next start. With the file gone, it must make a new token, so
  // second differs from first.
  gsi::TokenCache next_start;
  auto second = gsi::token_in(next_start, dir.path());
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

// "file" is a regular file, so "file/config" cannot be made a folder. token_in answers none and
// leaves cache.token empty, so a later call with a usable folder still succeeds with the same
// cache.
TEST(GsiToken, UnwritableFolderGivesNoneAndTriesAgain) {
  testing_support::TempDir dir;
  write(dir.path() / "file", "x");
  gsi::TokenCache cache;
  EXPECT_FALSE(gsi::token_in(cache, dir.path() / "file" / "config"));
  EXPECT_FALSE(cache.token);
  EXPECT_FALSE(gsi::token_in(cache, std::filesystem::path()));
  EXPECT_TRUE(gsi::token_in(cache, dir.path() / "config"));
}

// Matching is case-sensitive and length-sensitive. Neither a longer text nor an empty one matches
// "abc".
TEST(GsiToken, ComparisonIsExact) {
  EXPECT_TRUE(gsi::token_matches("abc", "abc"));
  EXPECT_FALSE(gsi::token_matches("abc", "ABC"));
  EXPECT_FALSE(gsi::token_matches("abc", "abcd"));
  EXPECT_FALSE(gsi::token_matches("abc", ""));
}

// The cases show that a last message less than 65 s old overrides the setup result. For example,
// 64 900 ms before now gives "connected" for both NotFound and NotChecked, while exactly 65 s
// falls back to the setup's own word. For Found, busy picks "portBusy" over "waiting"; for
// NotFound, busy changes nothing.
TEST(GsiStatus, WordsAsATable) {
  const gsi::Mono now{std::chrono::hours(10)};
  struct Case {
    gsi::Setup setup;
    bool busy;
    std::optional<gsi::Mono> last;
    std::string_view word;
  };
  const std::vector<Case> cases = {
      {gsi::Setup::NotChecked, false, std::nullopt, "notChecked"},
      {gsi::Setup::NotFound, false, std::nullopt, "notFound"},
      {gsi::Setup::NotFound, true, std::nullopt, "notFound"},
      {gsi::Setup::NotFound, false, now - 64900ms, "connected"},
      {gsi::Setup::NotChecked, false, now - 64900ms, "connected"},
      {gsi::Setup::NotFound, false, now - 65s, "notFound"},
      {gsi::Setup::NotChecked, false, now - 65s, "notChecked"},
      {gsi::Setup::Found, true, std::nullopt, "portBusy"},
      {gsi::Setup::Found, false, std::nullopt, "waiting"},
  };
  for (const auto& c : cases) EXPECT_EQ(gsi::connection_state(c.setup, c.busy, c.last, now), c.word);
}

// text follows keys through nested objects and answers only when the final value is a string. A
// number, an object, a key under a string, a missing key or an array root all give none.
TEST(GsiText, KeyPaths) {
  auto doc = nlohmann::json::parse(R"({"a":{"b":"x","n":3,"o":{"c":"y"}},"s":"top"})");
  EXPECT_EQ(gsi::text(doc, {"a", "b"}), "x");
  EXPECT_EQ(gsi::text(doc, {"a", "o", "c"}), "y");
  EXPECT_EQ(gsi::text(doc, {"s"}), "top");
  EXPECT_FALSE(gsi::text(doc, {"a", "n"}));
  EXPECT_FALSE(gsi::text(doc, {"a"}));
  EXPECT_FALSE(gsi::text(doc, {"s", "x"}));
  EXPECT_FALSE(gsi::text(doc, {"missing", "b"}));
  EXPECT_FALSE(gsi::text(nlohmann::json::array({1}), {"a"}));
}

}  // namespace
