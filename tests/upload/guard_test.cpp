// The clips-folder guard over a real temporary folder: links in and out, look-alike folders, extensions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_home.hpp"
#include "upload/upload.hpp"

namespace {

namespace fs = std::filesystem;

// Each case names a path and the extensions allowed; an accepted path comes back resolved, and
// every refusal answers "clipNotFound".
TEST(FileInClips, Table) {
  testing_support::TempHome home;
  shell::App app(home.folders());
  const fs::path clips = home.clips();
  const fs::path root = home.root();
  fs::create_directories(clips / "sub");
  // A sibling of the clips folder: the case clips / ".." / "Velmorak2" reaches it, so both share a
  // parent.
  fs::create_directories(root / "Videos" / "Velmorak2");
  // A folder whose name ends in an allowed extension.
  fs::create_directories(clips / "x.mp4");
  for (fs::path p : {clips / "clip.mp4", clips / "sub" / "deep.mp4", clips / "clip.jpg", clips / "UPPER.MP4",
                     clips / "clip.mov", clips / ".mp4", clips / "noext", root / "Videos" / "Velmorak2" / "c.mp4",
                     root / "outside.mp4", clips / "clip.\xff"}) {
    std::ofstream(p) << "x";
  }
  // Links: from inside out of the folder, within it, from outside into it, and to nothing.
  fs::create_symlink(root / "outside.mp4", clips / "out-link.mp4");
  fs::create_symlink(clips / "clip.mp4", clips / "in-link.mp4");
  fs::create_symlink(clips / "clip.mp4", root / "from-outside.mp4");
  fs::create_symlink(clips / "gone.mp4", clips / "dangling.mp4");

  const std::vector<std::string> video = {"mp4"};
  const std::vector<std::string> video_or_poster = {"mp4", "jpg"};
  struct Case {
    std::string path;
    std::vector<std::string> allowed;
    std::optional<fs::path> accepted;  // none: "clipNotFound"
  };
  // Links are followed to their targets, so one from outside into the folder is accepted and one
  // leading out is refused; extensions compare with case, ".." steps are resolved before the
  // check, and a bare ".mp4" is refused.
  const Case cases[] = {
      {(clips / "clip.mp4").string(), video, clips / "clip.mp4"},
      {(clips / "sub" / "deep.mp4").string(), video, clips / "sub" / "deep.mp4"},
      {(clips / "sub" / ".." / "clip.mp4").string(), video, clips / "clip.mp4"},
      {(clips / "clip.jpg").string(), video_or_poster, clips / "clip.jpg"},
      {(clips / "clip.jpg").string(), video, std::nullopt},
      {(clips / "UPPER.MP4").string(), video, std::nullopt},
      {(clips / "clip.mov").string(), video_or_poster, std::nullopt},
      {(clips / ".mp4").string(), video, std::nullopt},
      {(clips / "noext").string(), video, std::nullopt},
      {(clips / "clip.\xff").string(), {"\xff"}, std::nullopt},
      {(clips / "x.mp4").string(), video, std::nullopt},
      {clips.string(), video, std::nullopt},
      {(clips / "missing.mp4").string(), video, std::nullopt},
      {(clips / "dangling.mp4").string(), video, std::nullopt},
      {(root / "Videos" / "Velmorak2" / "c.mp4").string(), video, std::nullopt},
      {(clips / ".." / "Velmorak2" / "c.mp4").string(), video, std::nullopt},
      {(root / "outside.mp4").string(), video, std::nullopt},
      {(clips / "out-link.mp4").string(), video, std::nullopt},
      {(clips / "in-link.mp4").string(), video, clips / "clip.mp4"},
      {(root / "from-outside.mp4").string(), video, clips / "clip.mp4"},
      {"", video, std::nullopt},
  };
  // Puts the path on every failure inside this round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = upload::file_in_clips(app, c.path, c.allowed);
    if (c.accepted) {
      ASSERT_TRUE(r) << r.error();
      // Compared after resolving, since the answer is the resolved path.
      EXPECT_EQ(*r, fs::canonical(*c.accepted));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "clipNotFound");
    }
  }

  // A clips folder that cannot be found answers its own error, unchanged.
  shell::Folders no_movies = home.folders();
  // With no videos folder the clips folder cannot be found.
  no_movies.videos.clear();
  shell::App lost(no_movies);
  auto r = upload::file_in_clips(lost, (clips / "clip.mp4").string(), video);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error(), "clipNotFound");
}

}  // namespace
