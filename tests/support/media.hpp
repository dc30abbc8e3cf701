#pragma once
// Small real media for tests, made with the real encoder program.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace testing_support {

// A test-pattern H.264 MP4 of `seconds` at `size` ("320x240").
inline bool make_video(const std::filesystem::path& out, double seconds = 2, const std::string& size = "320x240") {
  base::Command c;
  c.program = "ffmpeg";
  c.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
            "testsrc=size=" + size + ":rate=10", "-t", std::to_string(seconds), "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "10", "-y", out.native()};
  auto r = base::run(c, std::chrono::seconds(60));
  return r && r->success();
}

// A 2-second MPEG-TS segment as the capture encoder writes them.
inline bool make_segment(const std::filesystem::path& out, const std::string& size = "160x120") {
  base::Command c;
  c.program = "ffmpeg";
  c.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=10",
            "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "10",
            "-f", "mpegts", "-y", out.native()};
  auto r = base::run(c, std::chrono::seconds(60));
  return r && r->success();
}

// The test pattern prints its own clock in its top-left corner. For the frames of `video` sampled `rate` times a
// second, the pattern time each one shows (seconds since its encoder started): the time of the pattern frame whose
// corner, made the way the capture makes it (`size`, then `scale` at `fps`), differs least from the sample's. Empty
// when the encoder program fails.
inline std::vector<double> pattern_clock(const std::filesystem::path& video, double horizon_seconds,
                                         const std::string& size,
                                         const std::string& scale = "scale='min(1920,iw)':-2,scale=-2:'min(720,ih)'",
                                         unsigned fps = 30, unsigned rate = 4) {
  // The first line of the clock, to the millisecond, as the pattern draws it whatever its size.
  const std::string corner = "crop=104:20:0:0,format=gray";
  constexpr std::size_t kCorner = 104 * 20;
  auto frames = [](std::vector<std::string> args) -> std::string {
    base::Command c;
    c.program = "ffmpeg";
    c.args = {"-hide_banner", "-loglevel", "error"};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.args.insert(c.args.end(), {"-f", "rawvideo", "-pix_fmt", "gray", "-"});
    auto r = base::run(c, std::chrono::seconds(120), 64u << 20);
    return r && r->success() ? r->out : std::string();
  };
  const std::string pattern =
      frames({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(fps), "-t",
              std::to_string(horizon_seconds), "-vf", scale + "," + corner});
  const std::string samples = frames({"-i", video.native(), "-vf", "fps=" + std::to_string(rate) + "," + corner});
  std::vector<double> out;
  if (pattern.size() < kCorner) return out;
  for (std::size_t s = 0; s + kCorner <= samples.size(); s += kCorner) {
    std::size_t best = 0;
    std::uint64_t best_sum = ~0ull;
    for (std::size_t p = 0; p + kCorner <= pattern.size(); p += kCorner) {
      std::uint64_t sum = 0;
      for (std::size_t i = 0; i < kCorner; ++i)
        sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<unsigned char>(samples[s + i])) -
                                                   static_cast<int>(static_cast<unsigned char>(pattern[p + i]))));
      if (sum < best_sum) {
        best_sum = sum;
        best = p / kCorner;
      }
    }
    out.push_back(static_cast<double>(best) / fps);
  }
  return out;
}

}  // namespace testing_support
