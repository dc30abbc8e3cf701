#include <gtest/gtest.h>
#include <algorithm>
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

TEST(Files, AFixedTemporaryNameHoldingAPipeIsSetAsideNotWaitedOn) {
  testing_support::TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(base::write_atomic(dir.path() / "out", "y", 0644, dir.path() / "pipe"));
  EXPECT_EQ(base::read_file(dir.path() / "out").value(), "y");
  EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(dir.path() / "pipe.left-1")));
}

// A folder holding a file of the user's ("outside"), a link to it, a pipe and a folder, each at a name of ours.
void plant_foreign(const std::filesystem::path& dir) {
  ASSERT_TRUE(base::write_atomic(dir / "outside", "keep"));
  std::filesystem::create_symlink(dir / "outside", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
}

TEST(Files, OursOnlyWhenRegularNeverThroughLinksNorWaitingOnPipes) {
  testing_support::TempDir dir;
  namespace fs = std::filesystem;
  const auto outside = dir.path() / "outside";
  plant_foreign(dir.path());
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
  for (const char* name : {"pipe", "folder"}) {
    EXPECT_EQ(base::open_regular(dir.path() / name, O_RDONLY).error().cause, base::Cause::NotRegular) << name;
  }
  EXPECT_TRUE(base::open_regular(dir.path() / "link", O_RDONLY).error().foreign());
  EXPECT_TRUE(base::open_regular(dir.path() / "folder", O_WRONLY).error().foreign());
  EXPECT_FALSE(base::open_regular(dir.path() / "missing", O_RDONLY).error().foreign());
  // A file the user names may be a link to one; a pipe stays refused, at once.
  fs::create_symlink(dir.path() / "pipe", dir.path() / "to-pipe");
  auto followed = base::open_regular(dir.path() / "link", O_RDONLY, 0, base::Follow::Yes);
  ASSERT_TRUE(followed);
  ::close(*followed);
  EXPECT_EQ(base::open_regular(dir.path() / "to-pipe", O_RDONLY, 0, base::Follow::Yes).error().cause,
            base::Cause::NotRegular);
  EXPECT_TRUE(base::is_regular(outside));
  for (const char* name : {"link", "pipe", "folder", "missing"}) EXPECT_FALSE(base::is_regular(dir.path() / name));

  // A regular file is truncated only when asked, and the descriptor comes back blocking.
  auto fd = base::open_regular(outside, O_RDWR | O_TRUNC);
  ASSERT_TRUE(fd);
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(*fd);
  EXPECT_EQ(base::read_file(outside).value(), "");
}

// What stands at a name is removed, never written through, and the file made there is a fresh one of ours.
TEST(Files, ReplacingANameNeverWritesThroughWhatStoodThere) {
  testing_support::TempDir dir;
  namespace fs = std::filesystem;
  const auto outside = dir.path() / "outside";
  plant_foreign(dir.path());
  for (const char* name : {"link", "pipe", "missing"}) {
    auto fd = base::replace_exclusive(dir.path() / name, 0600);
    ASSERT_TRUE(fd) << name;
    ASSERT_TRUE(base::write_all(*fd, "ours"));
    ::close(*fd);
    EXPECT_TRUE(base::is_regular(dir.path() / name)) << name;
  }
  EXPECT_FALSE(base::replace_exclusive(dir.path() / "folder"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  EXPECT_EQ(base::read_file(outside).value(), "keep");
}

// A folder of ours is one only when a real folder stands at its name; removing in it takes only what we made.
TEST(Files, FolderOfOursNeverThroughALinkAndRemovesOnlyOurNames) {
  testing_support::TempDir dir;
  namespace fs = std::filesystem;
  const auto user = dir.path() / "user";
  fs::create_directories(user / "inner");
  for (const char* name : {"a.mp4", "b.part", "inner/c.mp4"}) ASSERT_TRUE(base::write_atomic(user / name, "user"));
  auto snapshot = [&] {
    std::vector<std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(user)) seen.push_back(e.path().native());
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  const auto before = snapshot();

  fs::create_symlink(user, dir.path() / "linked");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(base::write_atomic(dir.path() / "file", "x"));
  EXPECT_EQ(base::Dir::open(dir.path() / "linked").error().number, ENOTDIR);
  EXPECT_EQ(base::Dir::make(dir.path() / "linked").error().number, ENOTDIR);
  EXPECT_EQ(base::Dir::open(dir.path() / "pipe").error().number, ENOTDIR);
  EXPECT_EQ(base::Dir::open(dir.path() / "file").error().number, ENOTDIR);
  // A folder the user may point elsewhere follows the link when asked.
  EXPECT_TRUE(base::Dir::open(dir.path() / "linked", base::Follow::Yes));

  auto top = base::Dir::make(dir.path() / "ours" / "deep", 0700);
  ASSERT_TRUE(top) << top.error().text;
  EXPECT_EQ(top->path(), dir.path() / "ours" / "deep");
  auto root = base::Dir::open(dir.path());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->sub("linked").error().number, ENOTDIR);
  EXPECT_FALSE(root->sub(".."));
  EXPECT_FALSE(root->open_regular("../x", O_RDONLY));
  // Through a link at the folder's name nothing is removed, and the link itself stays.
  EXPECT_EQ(root->remove_folder("linked").error().number, ENOTDIR);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "linked"));

  // A folder of ours holding our names, a link to the user's folder, a pipe, and a name we did not make.
  auto work = root->make_sub("work", 0700);
  ASSERT_TRUE(work);
  ASSERT_TRUE(work->write_atomic("part_000001.ts", "1"));
  ASSERT_TRUE(work->make_sub("part_sub"));
  ASSERT_TRUE(work->sub("part_sub")->write_atomic("part_000002.ts", "2"));
  fs::create_symlink(user, work->path() / "part_link");
  fs::create_symlink(user / "a.mp4", work->path() / "part_file_link");
  ASSERT_EQ(::mkfifo((work->path() / "part_pipe").c_str(), 0600), 0);
  ASSERT_TRUE(work->write_atomic("notes.txt", "user"));
  EXPECT_EQ(work->read_file("part_000001.ts").value(), "1");
  auto names = work->names();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 6u);

  auto ours = [](std::string_view n) { return n.starts_with("part_"); };
  auto removed = root->remove_folder("work", ours);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().number, ENOTEMPTY);
  EXPECT_FALSE(fs::exists(work->path() / "part_000001.ts"));
  EXPECT_FALSE(fs::exists(work->path() / "part_sub"));
  for (const char* kept : {"part_link", "part_file_link", "part_pipe", "notes.txt"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(work->path() / kept))) << kept;
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(base::read_file(user / "a.mp4").value(), "user");

  // Only a regular file is removed by name; the link and the pipe answer "not a regular file".
  EXPECT_EQ(work->remove_file("part_link").error().cause, base::Cause::NotRegular);
  EXPECT_EQ(work->remove_file("part_pipe").error().cause, base::Cause::NotRegular);
  EXPECT_TRUE(work->remove_file("notes.txt"));
  EXPECT_TRUE(work->remove_file("missing"));
  for (const char* name : {"part_link", "part_file_link", "part_pipe"}) ASSERT_TRUE(work->unlink(name));
  EXPECT_TRUE(root->remove_folder("work", ours));
  EXPECT_FALSE(fs::exists(dir.path() / "work"));
  EXPECT_TRUE(root->remove_folder("work"));
  EXPECT_EQ(snapshot(), before);

  // Relative creation: exclusive, replacing, and renames that keep to the folder.
  ASSERT_TRUE(top->write_atomic("a", "1"));
  EXPECT_EQ(top->create_exclusive("a").error().number, EEXIST);
  fs::create_symlink(user / "a.mp4", top->path() / "b");
  auto fd = top->replace_exclusive("b");
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_TRUE(top->is_regular("b"));
  EXPECT_EQ(top->rename_no_replace("a", "b").error().number, EEXIST);
  EXPECT_TRUE(top->rename("a", "b"));
  EXPECT_EQ(top->read_file("b").value(), "1");
  EXPECT_EQ(snapshot(), before);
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
