#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "support/temp_home.hpp"

namespace {

TEST(Files, AtomicWriteReplacesWholeAndKeepsMode) {
  testing_support::TempDir dir;
  auto p = dir.path() / "token";
  ASSERT_TRUE(base::write_atomic(p, "first", 0600));
  ASSERT_TRUE(base::write_atomic(p, "second", 0600));
  EXPECT_EQ(base::read_file(p).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // A failed write leaves the old content.
  EXPECT_FALSE(base::write_atomic(dir.path() / "missing" / "x", "y"));
}

TEST(Files, ExclusiveCreateRefusesExistingNamesAndLinks) {
  testing_support::TempDir dir;
  auto p = dir.path() / "clip.mp4";
  auto fd = base::create_exclusive(p);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_FALSE(base::create_exclusive(p));
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  EXPECT_FALSE(base::create_exclusive(dir.path() / "link"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(base::valid_utf8("plain é ✓ 𝄞"));
  for (std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(base::valid_utf8(bad));
  }
  EXPECT_EQ(base::lossy_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Text, Base64RoundTripAndRejects) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(base::base64_decode(base::base64_encode(s), back));
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(base::base64_encode("foob"), "Zm9vYg==");
  std::string out;
  for (const char* bad : {"Zm9", "Zm9v!A==", "=Zm9", "Zg=a"}) EXPECT_FALSE(base::base64_decode(bad, out)) << bad;
  EXPECT_EQ(base::hex_lower("\x01\xab"), "01ab");
}

TEST(Url, NormalisesDeepLinks) {
  EXPECT_EQ(base::url::normalize("  VELMORAK://demo?name=a b\n").value(), "velmorak://demo?name=a%20b");
  EXPECT_EQ(base::url::normalize("velmorak://demo?x=1").value(), "velmorak://demo?x=1");
  for (const char* bad : {"", "://x", "1abc:x", "no scheme", "ve lmorak:x"}) {
    EXPECT_FALSE(base::url::normalize(bad)) << bad;
  }
}

}  // namespace
