#pragma once
// Small real media for tests, made with the real encoder program.
#include <filesystem>
#include <string>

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

}  // namespace testing_support
