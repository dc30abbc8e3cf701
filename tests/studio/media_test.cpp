// Which paths the studio may read, importing copies, and raw audio from the real encoder program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "helpers.hpp"
#include "studio_media/studio_media.hpp"

namespace {

namespace fs = std::filesystem;
using studio_test::read_bytes;
using studio_test::write_bytes;

// Builds one file of each kind readable_media must tell apart: a clip in the clips folder, a copy
// under data/studio-media, a video and a text file elsewhere, and a link at the home root pointing
// to the clip.
TEST(ReadableMedia, ClipsCopiesAndRememberedFilesOnly) {
  testing_support::TempHome home;
  studio_test::TestApp t(home);
  auto clip = home.clips() / "a.mp4";
  write_bytes(clip, "x");
  fs::create_directories(home.clips() / "sub");
  auto copy = home.folders().data / "studio-media" / "b.mov";
  write_bytes(copy, "y");
  auto outside = home.root() / "elsewhere" / "c.mp4";
  write_bytes(outside, "z");
  auto secret = home.root() / "elsewhere" / "notes.txt";
  write_bytes(secret, "s");
  // The link lies outside the clips folder, yet it is accepted below, so the check is made on the
  // resolved target and not on the path as given.
  fs::create_symlink(clip, home.root() / "link.mp4");

  // readable_media gives the canonical path on success and an error text otherwise; every refusal
  // below shares the one text "mediaNotFound", so a caller cannot tell a folder, a missing file
  // and an outside path apart.
  auto ok = [&](const fs::path& p) { return studio_media::readable_media(*t.app, p.native()); };
  EXPECT_EQ(*ok(clip), clip);
  EXPECT_EQ(*ok(home.root() / "link.mp4"), clip);                    // through a link: the canonical path
  EXPECT_EQ(*ok(home.clips() / "sub" / ".." / "a.mp4"), clip);        // parent components resolved
  // Compared with fs::canonical, so the expectation holds whatever links lie along the data
  // folder's own path.
  EXPECT_EQ(*ok(copy), fs::canonical(copy));
  EXPECT_EQ(ok(home.clips() / "sub").error(), "mediaNotFound");      // a folder
  EXPECT_EQ(ok(home.clips() / "none.mp4").error(), "mediaNotFound");
  EXPECT_EQ(ok(outside).error(), "mediaNotFound");

  // The remembered list lets a file elsewhere in, while it lasts; only media files count.
  auto list = home.folders().data / "studio-media.json";
  // The list is a JSON array of path strings: the outside video, the text file and a path that
  // does not exist.
  write_bytes(list, nlohmann::json::array({outside.native(), secret.native(), "/no/such.mp4"}).dump());
  EXPECT_EQ(*ok(outside), outside);
  // Listed but without a media extension, so still refused: the list alone opens no file.
  EXPECT_EQ(ok(secret).error(), "mediaNotFound");
  // allow_remembered puts listed media into the app's asset scope; the copies folder is allowed as
  // well, and the listed text file is not.
  studio_media::allow_remembered(*t.app);
  EXPECT_TRUE(t.app->asset_scope().allowed(outside));
  EXPECT_TRUE(t.app->asset_scope().allowed(copy));
  EXPECT_FALSE(t.app->asset_scope().allowed(secret));
  // Each text must give an empty list: an object, an array holding a number, valid JSON followed
  // by other text, and text that is not JSON. The one bad entry in the second case empties the
  // whole list; the good string is not kept.
  for (const char* bad : {"{}", "[\"a\",1]", "[] x", "not json"}) {
    write_bytes(list, bad);
    EXPECT_TRUE(studio_media::read_list(*t.app).empty()) << bad;
  }
  // Once the list is gone the outside file is refused again, so the list is read at each check and
  // not kept from earlier.
  fs::remove(list);
  EXPECT_EQ(ok(outside).error(), "mediaNotFound");
}

// has_extension ignores case, needs a name before the dot and looks only at the last extension.
TEST(ImportCopy, ExtensionsAndNames) {
  const std::string_view mp4[] = {"mp4"};
  EXPECT_TRUE(studio_media::has_extension("/a/Clip.MP4", mp4));
  EXPECT_FALSE(studio_media::has_extension("/a/.mp4", mp4));
  EXPECT_FALSE(studio_media::has_extension("/a/clip", mp4));
  EXPECT_FALSE(studio_media::has_extension("/a/clip.mp4.txt", mp4));

  testing_support::TempDir dir;
  auto src = dir.path() / "in" / "clip.mp4";
  write_bytes(src, "0123456789");
  auto folder = dir.path() / "copies";
  fs::create_directories(folder);
  // clip.mp4 is taken but has a different length, so it is no match; clip 2.mp4 has the same
  // bytes, so copy_into answers with it and leaves its write time as it was.
  write_bytes(folder / "clip.mp4", "short");          // other length
  write_bytes(folder / "clip 2.mp4", "0123456789");   // the same bytes: reused, not copied again
  auto before = fs::last_write_time(folder / "clip 2.mp4");
  EXPECT_EQ(*studio_media::copy_into(src, folder), folder / "clip 2.mp4");
  EXPECT_EQ(fs::last_write_time(folder / "clip 2.mp4"), before);

  // Same length, different bytes: a different file, never taken for the earlier copy.
  write_bytes(src, "abcdefghij");
  // The length matches clip 2.mp4 but the bytes differ, so the content is compared. The copy goes
  // to the next free name, clip 3.mp4, and clip 2.mp4 keeps its bytes.
  EXPECT_EQ(*studio_media::copy_into(src, folder), folder / "clip 3.mp4");
  EXPECT_EQ(read_bytes(folder / "clip 3.mp4"), "abcdefghij");
  EXPECT_EQ(read_bytes(folder / "clip 2.mp4"), "0123456789");

  // A link planted at the part file's name is not written through: it is set aside for a part made afresh.
  write_bytes(src, "new content!");
  auto victim = dir.path() / "victim";
  write_bytes(victim, "keep me");
  // clip 4.part is where the copy for clip 4.mp4 would be written. The planted link is renamed
  // clip 4.part.left-1 and a new part file is made, so victim keeps its bytes and no link remains
  // under the part name.
  fs::create_symlink(victim, folder / "clip 4.part");
  EXPECT_EQ(*studio_media::copy_into(src, folder), folder / "clip 4.mp4");
  EXPECT_EQ(read_bytes(victim), "keep me");
  EXPECT_EQ(read_bytes(folder / "clip 4.mp4"), "new content!");
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "clip 4.part")));
  EXPECT_TRUE(fs::is_symlink(folder / "clip 4.part.left-1"));
  // A link at the folder itself is refused: behind it may be a folder of the user's.
  fs::create_symlink(folder, dir.path() / "linked");
  // A copies folder given through a link gets an error and not a path.
  EXPECT_FALSE(studio_media::copy_into(src, dir.path() / "linked"));

  // A missing source reports the system's message with its error number.
  EXPECT_EQ(studio_media::copy_into(dir.path() / "missing.mp4", folder).error(),
            "No such file or directory (os error 2)");
  auto bare = dir.path() / "in" / "noext";
  write_bytes(bare, "n");
  // A source without an extension keeps its bare name; no number is added while that name is free.
  EXPECT_EQ(*studio_media::copy_into(bare, folder), folder / "noext");
}

TEST(AudioExtract, ArgumentsAndLimits) {
  // -ss is the start and -t the length: 2.25 - 1.5 gives 0.75, both printed with six decimals.
  // Only the first audio stream is taken, resampled, and written to stdout as raw 32-bit
  // little-endian floats.
  EXPECT_EQ(studio_media::extract_args("/c/a.mp4", 48000, 2, 1.5, 2.25),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-ss", "1.500000", "-t",
                                      "0.750000", "-i", "/c/a.mp4", "-map", "0:a:0", "-vn", "-ac", "2", "-ar", "48000",
                                      "-f", "f32le", "pipe:1"}));
  testing_support::TempHome home;
  studio_test::TestApp t(home);
  auto clip = home.clips() / "a.wav";
  write_bytes(clip, "not audio");
  // The encoder path names a file that does not exist, so a call that passes every check fails
  // when the program is started. That start error tells an accepted range from a refused one
  // without running anything.
  studio_test::Env none("VELMORAK_FFMPEG", (home.root() / "no-encoder").native());
  struct Case {
    double from, to;
    std::uint32_t rate, channels;
    const char* expect;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const char* start_error = "No such file or directory (os error 2)";  // the range passed: the program is started
  // Traced limits: the span may reach 60 s but not 60.000001 s; it must not be empty; the start
  // must not be negative; both ends must be finite; a rate of 8000 passes while 7999 and 192001
  // fail; 1 channel passes while 0 and 3 fail.
  for (const auto& c : std::vector<Case>{{0, 60, 48000, 2, start_error},
                                         {0, 60.000001, 48000, 2, "badRange"},
                                         {3, 3, 48000, 2, "badRange"},
                                         {-1, 3, 48000, 2, "badRange"},
                                         {0, inf, 48000, 2, "badRange"},
                                         {0, 1, 7999, 2, "badRange"},
                                         {0, 1, 192001, 2, "badRange"},
                                         {0, 1, 8000, 1, start_error},
                                         {0, 1, 192000, 0, "badRange"},
                                         {0, 1, 48000, 3, "badRange"}}) {
    auto r = studio_media::audio_extract(*t.app, clip.native(), c.from, c.to, c.rate, c.channels);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expect) << c.from << " " << c.to << " " << c.rate << " " << c.channels;
  }
  // An outside path gives mediaNotFound even with a reversed range and a bad rate and channel
  // count, so the path is checked before the range.
  EXPECT_EQ(studio_media::audio_extract(*t.app, (home.clips() / "gone.wav").native(), 5, 1, 1, 9).error(),
            "mediaNotFound");
}

TEST(AudioExtract, RealEncoderGivesExactlyTheAskedSamples) {
  testing_support::TempHome home;
  studio_test::TestApp t(home);
  studio_test::Env real("VELMORAK_FFMPEG", "ffmpeg");
  auto wav = home.clips() / "tone.wav";
  auto video = home.clips() / "silent.mp4";
  fs::create_directories(home.clips());
  ASSERT_TRUE(studio_test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "3",
                                       wav.native()}));
  ASSERT_TRUE(studio_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10", "-t", "1", "-c:v",
                                       "libx264", "-preset", "ultrafast", video.native()}));
  struct Case {
    fs::path file;
    double from, to;
    std::uint32_t rate, channels;
    std::size_t bytes;
  };
  // Bytes are seconds × rate × channels × 4. For example 1 s × 48000 × 2 × 4, and 1.5 s at 22050
  // Hz is 33075 samples. The third case asks for 2 s to 5 s, but the tone ends at 3 s, so only 1 s
  // of 8000 samples comes back.
  for (const auto& c : std::vector<Case>{{wav, 0.5, 1.5, 48000, 2, 48000 * 2 * 4},
                                         {wav, 1.0, 2.5, 22050, 1, 33075 * 4},
                                         {wav, 2.0, 5.0, 8000, 1, 8000 * 4},  // runs past the end: shorter
                                         {wav, 10.0, 11.0, 8000, 1, 0},       // past the end: empty
                                         {video, 0.0, 1.0, 48000, 2, 0}}) {   // no audio stream: empty
    auto r = studio_media::audio_extract(*t.app, c.file.native(), c.from, c.to, c.rate, c.channels);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->size(), c.bytes) << c.file << " " << c.from << ".." << c.to;
  }
  // The samples are the tone: floats within [-1, 1], not silence.
  auto r = studio_media::audio_extract(*t.app, wav.native(), 0.0, 0.1, 44100, 1);
  ASSERT_TRUE(r);
  std::vector<float> samples(r->size() / 4);
  // memcpy avoids reading the byte buffer through a float pointer, whose address may not suit a
  // float.
  std::memcpy(samples.data(), r->data(), samples.size() * 4);
  auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
  EXPECT_LT(*lo, -0.05f);
  EXPECT_GT(*hi, 0.05f);
  EXPECT_LE(*hi, 1.0f);
}

}  // namespace
