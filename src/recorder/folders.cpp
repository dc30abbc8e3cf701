#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "recorder/internal.hpp"

namespace recorder {

base::Result<std::filesystem::path> clips_dir(shell::App& app) {
  const auto& videos = app.folders().videos;
  if (videos.empty()) return base::fail("unknown path");
  auto dir = videos / "Velmorak";
  VEL_TRYV(base::create_dirs(dir));
  return dir;
}

base::Result<std::filesystem::path> local_dir(shell::App& app, const std::string& name) {
  const auto& local = app.folders().local_data;
  if (local.empty()) return base::fail("unknown path");
  auto dir = local / name;
  VEL_TRYV(base::create_dirs(dir));
  return dir;
}

namespace {

// "ffmpeg" beside the running executable, looked up once.
const std::optional<std::filesystem::path>& bundled_ffmpeg() {
  static const std::optional<std::filesystem::path> found = [] () -> std::optional<std::filesystem::path> {
    auto exe = base::executable_path();
    if (!exe) return std::nullopt;
    std::error_code ec;
    auto candidate = exe->parent_path() / "ffmpeg";
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    return std::nullopt;
  }();
  return found;
}

}  // namespace

std::filesystem::path ffmpeg_path() {
  if (const char* v = std::getenv("VELMORAK_FFMPEG"); v != nullptr && base::valid_utf8(v)) return v;
  if (const auto& bundled = bundled_ffmpeg()) return *bundled;
  return "ffmpeg";
}

}  // namespace recorder
