#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Callers pick another name on "already exists" and give up on anything else: the number tells them apart.
  auto again = base::create_exclusive(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().number, EEXIST);
  EXPECT_EQ(again.error().text, base::errno_text(EEXIST));
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  auto linked = base::create_exclusive(dir.path() / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().number, EEXIST);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  auto missing = base::create_exclusive(dir.path() / "no" / "clip.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().number, ENOENT);
}

TEST(Files, AFixedTemporaryNameHoldingAPipeFailsAtOnce) {
  testing_support::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(base::write_atomic(dir.path() / "out", "y", 0644, dir.path() / "pipe"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
}

TEST(Files, OursOnlyWhenRegularNeverThroughLinksNorWaitingOnPipes) {
  testing_support::TempDir dir;
  namespace fs = std::filesystem;
  const auto outside = dir.path() / "outside";
  ASSERT_TRUE(base::write_atomic(outside, "keep"));
  fs::create_symlink(outside, dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder");
  // Each refusal answers at once: a pipe without a writer or reader would otherwise hold the open.
  for (const char* name : {"link", "pipe", "folder"}) {
    for (int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC}) {
      auto refused = base::open_regular(dir.path() / name, flags, 0644);
      ASSERT_FALSE(refused) << name;
      EXPECT_NE(refused.error().number, 0) << name;
    }
  }
  EXPECT_FALSE(base::write_file(dir.path() / "link", "gone"));
  EXPECT_FALSE(base::read_file(dir.path() / "pipe"));
  EXPECT_EQ(base::read_file(outside).value(), "keep");
  auto missing = base::open_regular(dir.path() / "missing", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().number, ENOENT);
  EXPECT_EQ(base::open_regular(dir.path() / "link", O_RDONLY).error().number, ELOOP);
  EXPECT_EQ(base::open_regular(dir.path() / "pipe", O_RDONLY).error().number, EINVAL);

  // A regular file is truncated only when asked, and the descriptor comes back blocking.
  auto fd = base::open_regular(outside, O_RDWR | O_TRUNC);
  ASSERT_TRUE(fd);
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);
  EXPECT_EQ(base::read_file(outside).value(), "");
}

TEST(Files, ChildOutputIsPrivateAndNeverReplacesOnPlacing) {
  testing_support::TempDir dir;
  namespace fs = std::filesystem;
  fs::path folder;
  {
    auto out = base::ChildOutput::make(dir.path(), "clip.mp4");
    ASSERT_TRUE(out) << out.error();
    folder = out->folder();
    EXPECT_EQ(out->path(), folder / "clip.mp4");
    EXPECT_EQ(folder.parent_path(), dir.path());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(out->size());
    EXPECT_FALSE(out->place(dir.path() / "clip.mp4"));  // nothing written yet

    ASSERT_TRUE(base::write_atomic(out->path(), "video"));
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "taken.mp4");
    EXPECT_FALSE(out->place(dir.path() / "taken.mp4"));
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
    ASSERT_TRUE(out->place(dir.path() / "clip.mp4"));
    EXPECT_EQ(base::read_file(dir.path() / "clip.mp4").value(), "video");
  }
  // The private folder goes with the value, and whatever the child left in it.
  EXPECT_FALSE(fs::exists(folder));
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
  // Padding only at the very end, two at most; every other byte must be in the alphabet, in any quad.
  for (const char* bad : {"Zm9", "Zm9v!A==", "=Zm9", "Zg=a", "Zm9v====", "Z===", "Zg==Zm9v", "Zm=v", "Zm9v Zm9v",
                          "Zm9vZm9\n", "Zm9vZm9-", "Zm9vZm9_", "Zm9vZm9\x80"})
    EXPECT_FALSE(base::base64_decode(bad, out)) << bad;
  // Every length around the unrolled quads, every byte value, against an independent bit-by-bit encoding; and the
  // encoding appended after text already there.
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>((i * 167 + 13) & 0xFF);
  for (std::size_t n = 0; n <= bytes.size(); n += (n < 20 ? 1 : 37)) {
    const std::string s = bytes.substr(0, n);
    std::string expected;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : s) {
      acc = (acc << 8) | c;
      bits += 8;
      for (; bits >= 6; bits -= 6) expected += alphabet[(acc >> (bits - 6)) & 63];
    }
    if (bits > 0) expected += alphabet[(acc << (6 - bits)) & 63];
    while (expected.size() % 4 != 0) expected += '=';
    std::string appended = "x";
    base::base64_append(appended, s);
    EXPECT_EQ(appended, "x" + expected) << n;
    EXPECT_EQ(base::base64_length(n), expected.size());
    ASSERT_TRUE(base::base64_decode(expected, out)) << n;
    EXPECT_EQ(out, s);
  }
  EXPECT_EQ(base::hex_lower("\x01\xab"), "01ab");
}

TEST(Text, UnicodeWhiteSpace) {
  struct Case {
    std::string text;
    bool only_space;
  };
  const Case cases[] = {
      {"", true},
      {" \t\n\r\v\f", true},
      {"\xC2\xA0", true},                        // no-break space
      {"\xE3\x80\x80\xE2\x80\xAF\xC2\x85", true},  // ideographic space, narrow no-break space, next line
      {"\xE2\x80\x8B", false},                  // zero-width space is not white space
      {" x ", false},
      {"\xC2", false},                            // a broken sequence is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(base::only_white_space(c.text), c.only_space) << c.text;
}

TEST(Text, FirstLetterTakesTheFullUpperCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"mirage", "Mirage"},
      {"\xC3\x9F" "eta", "SSeta"},                      // ß
      {"\xEF\xAC\x81re", "FIre"},                      // the ligature ﬁ
      {"\xC5\x89x", "\xCA\xBCNx"},                       // ŉ gives ʼN
      {"\xE1\xBE\x80", "\xE1\xBC\x88\xCE\x99"},          // ᾀ gives ἈΙ
      {"\xE1\xBE\xAF", "\xE1\xBD\xAF\xCE\x99"},          // ᾯ gives ὯΙ
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},         // only the first letter: Été
      {"\xC7\x85x", "\xC7\x84x"},                       // title-case ǅ gives Ǆ
      {"\xCF\x82", "\xCE\xA3"},                         // final sigma
      {"1v1", "1v1"},
      {"\xFF" "ab", "\xFF" "ab"},                         // not a character: left alone
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::upper_first(in), out) << in;
}

TEST(Url, NormalisesDeepLinks) {
  EXPECT_EQ(base::url::normalize("  VELMORAK://demo?name=a b\n").value(), "velmorak://demo?name=a%20b");
  EXPECT_EQ(base::url::normalize("velmorak://demo?x=1").value(), "velmorak://demo?x=1");
  for (const char* bad : {"", "://x", "1abc:x", "no scheme", "ve lmorak:x"}) {
    EXPECT_FALSE(base::url::normalize(bad)) << bad;
  }
}

}  // namespace
