// The proxy's pure pieces: reading the encoder's description of a source, the encoder's argument list, the cache
// names, and the trimming of the cache folder (over sparse files, so gigabytes cost no disk).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "helpers.hpp"
#include "studio_proxy/studio_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using studio_proxy::Probe;

TEST(ProxyProbe, ReadsDurationSizeAndFrameRate) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<double> duration;
    std::optional<double> fps;
    std::uint32_t width, height;
  };
  const std::string video = "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), ";
  // In the second case a "0x0" piece comes before the real size, so the size is taken from a later
  // piece, and the rate comes from tbr. In the third, tbr gives 30 but the later "abc fps" leaves
  // the rate empty.
  std::vector<Case> cases = {
      {"full", "  Duration: 00:01:02.50, start: 0.000000, bitrate: 100 kb/s\n" + video +
                   "3840x2160 [SAR 1:1 DAR 16:9], 9000 kb/s, 60 fps, 60 tbr, 15360 tbn (default)\n",
       62.5, 60, 3840, 2160},
      {"duration N/A, size from the later piece, rate from tbr",
       "  Duration: N/A, bitrate: N/A\n  Stream #0:0: Video: vp9, yuv420p, 0x0, 1280x720, 29.97 tbr\n",
       std::nullopt, 29.97, 1280, 720},
      {"fps that does not parse clears the rate", "Stream #0:0: Video: h264, 640x360, 30 tbr, abc fps\n",
       std::nullopt, std::nullopt, 640, 360},
  };
  for (const auto& c : cases) {
    auto p = studio_proxy::parse_probe(c.text);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->duration, c.duration) << c.name;
    EXPECT_EQ(p->fps, c.fps) << c.name;
    EXPECT_EQ(p->width, c.width) << c.name;
    EXPECT_EQ(p->height, c.height) << c.name;
  }
  // No video stream, or a stream without a size: not a video.
  EXPECT_FALSE(studio_proxy::parse_probe("  Duration: 00:00:10.00\n  Stream #0:0: Audio: aac, 48000 Hz\n"));
  // A video stream whose only size is 0x0 counts as having no size.
  EXPECT_FALSE(studio_proxy::parse_probe("Stream #0:0: Video: h264, 0x0, 30 fps\n"));
  EXPECT_FALSE(studio_proxy::parse_probe(""));
}

// A 10 s, 3840x2160 source at the given frame rate.
Probe probe_at(std::optional<double> fps) { return Probe{10.0, fps, 3840, 2160}; }

TEST(ProxyRunArgs, SoftwareEncoderListInFull) {
  studio_proxy::Job job{probe_at(60), "k", "/clips/a.mp4", "/p/x.mp4"};
  // The scale keeps the shorter side at most 720 and the other side even by aspect. Audio is
  // optional through the "?" map, a key frame is forced each second, progress goes to stdout, and
  // the output is mp4 whatever the part path's extension.
  EXPECT_THAT(studio_proxy::run_args(job, "libx264", "/p/x.part"),
              ::testing::ElementsAreArray(std::vector<std::string>{
                  "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-threads", "2", "-i", "/clips/a.mp4",
                  "-copyts", "-start_at_zero", "-map", "0:v:0", "-map", "0:a:0?", "-vf",
                  "scale='if(gte(iw,ih),-2,min(720,iw))':'if(gte(iw,ih),min(720,ih),-2)',format=yuv420p", "-c:v",
                  "libx264", "-preset", "ultrafast", "-b:v", "6000k", "-maxrate", "9000k", "-bufsize", "12000k",
                  "-threads", "2", "-filter_threads", "1", "-g", "60", "-force_key_frames", "expr:gte(t,n_forced*1)",
                  "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-movflags", "+faststart", "-progress", "pipe:1",
                  "-nostats", "-f", "mp4", "/p/x.part"}));
}

TEST(ProxyRunArgs, FrameRateFilterKeyFramesAndHardwareFormat) {
  auto value_after = [](const std::vector<std::string>& a, const std::string& key) {
    auto it = std::find(a.begin(), a.end(), key);
    return it == a.end() || it + 1 == a.end() ? std::string("<none>") : *(it + 1);
  };
  struct Case {
    std::optional<double> fps;
    std::string gop;
    bool fps_filter;
  };
  // -g is the rounded rate, capped at 60 and at least 1: 29.97 gives 30, 0.2 gives 1, and no rate
  // gives 60. Only a rate above 60 adds the fps=60 filter.
  for (const auto& c : std::vector<Case>{{120, "60", true}, {60, "60", false}, {24, "24", false},
                                         {29.97, "30", false}, {std::nullopt, "60", false}, {0.2, "1", false}}) {
    auto a = studio_proxy::run_args({probe_at(c.fps), "k", "/s.mp4", "/t.mp4"}, "libx264", "/o.part");
    EXPECT_EQ(value_after(a, "-g"), c.gop) << c.fps.value_or(-1);
    EXPECT_EQ(value_after(a, "-vf").find(",fps=60,format=yuv420p") != std::string::npos, c.fps_filter);
  }
  // For the hardware encoder the format is nv12 and not yuv420p, no -threads option appears, and
  // -realtime follows the encoder name.
  auto hw = studio_proxy::run_args({probe_at(30), "k", "/s.mp4", "/t.mp4"}, "h264_videotoolbox", "/o.part");
  EXPECT_THAT(value_after(hw, "-vf"), ::testing::EndsWith(",format=nv12"));
  EXPECT_EQ(std::count(hw.begin(), hw.end(), "-threads"), 0);
  EXPECT_EQ(value_after(hw, "h264_videotoolbox"), "-realtime");
}

TEST(ProxyNames, HashAndKeyNameTheFile) {
  // The empty input gives the 64-bit FNV-1a offset basis, since nothing is mixed in.
  EXPECT_EQ(studio_proxy::fnv1a(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(studio_proxy::fnv1a("a"), 0xaf63dc4c8601ec8cull);
  // The key joins the path, the two numbers and the proxy profile with "|".
  EXPECT_EQ(studio_proxy::cache_key("/v/a.mp4", 10, 20), "/v/a.mp4|10|20|720p60");
  EXPECT_EQ(studio_proxy::part_for("/p/0123456789abcdef.mp4"), fs::path("/p/0123456789abcdef.part"));

  testing_support::TempHome home;
  studio_test::TestApp t(home);
  auto src = home.clips() / "a.mp4";
  studio_test::write_bytes(src, "abc");
  // The write time is moved back an hour so that the rewrite below changes both the length and the
  // time, and the target name follows the change.
  fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto first = studio_proxy::target_for(*t.app, src);
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(first->filename().native(), ::testing::MatchesRegex("[0-9a-f]{16}\\.mp4"));
  // Names are 16 hex digits with .mp4, inside local_data/studio-proxies.
  EXPECT_EQ(first->parent_path(), home.local_data() / "studio-proxies");
  studio_test::write_bytes(src, "abcd");  // changed: a new name
  EXPECT_NE(*studio_proxy::target_for(*t.app, src), *first);
  EXPECT_EQ(studio_proxy::target_for(*t.app, home.clips() / "gone.mp4").error(),
            "No such file or directory (os error 2)");
}

TEST(ProxyEviction, PlanSparesKeptAndStopsUnderTheBound) {
  using studio_proxy::Cached;
  // Each entry's second value is 2, which makes 8 in all. With a bound of 4, two entries go,
  // smallest third value first: a (10), then b (20).
  std::vector<Cached> cached = {{"/p/c", 2, 30}, {"/p/a", 2, 10}, {"/p/b", 2, 20}, {"/p/d", 2, 20}};
  EXPECT_EQ(studio_proxy::eviction_plan(cached, {}, 4), (std::vector<fs::path>{"/p/a", "/p/b"}));
  // Keeping a moves the removal on to b and d; these share 20 and leave in list order.
  EXPECT_EQ(studio_proxy::eviction_plan(cached, {"/p/a"}, 4), (std::vector<fs::path>{"/p/b", "/p/d"}));
  // When everything is kept nothing goes, even above the bound.
  EXPECT_TRUE(studio_proxy::eviction_plan(cached, {"/p/a", "/p/b", "/p/c", "/p/d"}, 4).empty());
  // A total equal to the bound stays whole.
  EXPECT_TRUE(studio_proxy::eviction_plan(cached, {}, 8).empty());
}

// ftruncate gives the file its length without writing data, and the write time is then moved back
// by age_hours.
void sparse(const fs::path& p, std::uint64_t size, std::int64_t age_hours) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
}

TEST(ProxyEviction, TrimsTheFolderToFiveGibibytes) {
  constexpr std::uint64_t GiB = 1ull << 30;
  testing_support::TempHome home;
  studio_test::TestApp t(home);
  // evict reads the Proxies state the app manages: its keep set and the running job.
  auto proxies = std::make_shared<studio_proxy::Proxies>();
  t.app->manage(proxies);
  auto dir = *studio_proxy::proxy_dir(*t.app);
  // 6 GiB: oldest (kept) 2, then 2, 1, 1 GiB; a stale part file, and files trimming leaves alone.
  sparse(dir / "0000000000000001.mp4", 2 * GiB, 40);
  sparse(dir / "0000000000000002.mp4", 2 * GiB, 30);
  sparse(dir / "0000000000000003.mp4", GiB, 20);
  sparse(dir / "0000000000000004.mp4", GiB, 10);
  sparse(dir / "0000000000000005.part", GiB, 50);
  sparse(dir / "notes.txt", 3 * GiB, 60);
  // The oldest proxy is kept, so the trim passes over it and takes the next oldest.
  proxies->inner.keep = {dir / "0000000000000001.mp4"};

  // A job running: the part file stays.
  proxies->inner.current = std::make_pair(std::string("k"), std::make_shared<studio_proxy::ChildSlot>());
  studio_proxy::evict(*t.app);
  EXPECT_TRUE(fs::exists(dir / "0000000000000005.part"));
  EXPECT_TRUE(fs::exists(dir / "0000000000000001.mp4"));
  // Removing 0000000000000002 alone is enough. The newer 0000000000000003 and 0000000000000004
  // stay, and notes.txt is never counted.
  EXPECT_FALSE(fs::exists(dir / "0000000000000002.mp4"));  // next oldest, enough to reach 4 GiB
  EXPECT_TRUE(fs::exists(dir / "0000000000000003.mp4"));
  EXPECT_TRUE(fs::exists(dir / "0000000000000004.mp4"));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));

  // No job: the stale part file goes. Everything kept: the folder may stay above the bound.
  proxies->inner.current.reset();
  // Every .mp4, including a new 3 GiB one, is kept. The only removal is the part file, now that no
  // job runs.
  sparse(dir / "0000000000000006.mp4", 3 * GiB, 5);
  proxies->inner.keep = {dir / "0000000000000001.mp4", dir / "0000000000000003.mp4", dir / "0000000000000004.mp4",
                         dir / "0000000000000006.mp4"};
  studio_proxy::evict(*t.app);
  EXPECT_FALSE(fs::exists(dir / "0000000000000005.part"));
  for (auto n : {"1", "3", "4", "6"}) EXPECT_TRUE(fs::exists(dir / (std::string("000000000000000") + n + ".mp4"))) << n;
}

}  // namespace
