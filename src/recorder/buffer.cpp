// The rolling buffer of segment files.
#include <sys/stat.h>

#include <algorithm>

#include "recorder/recorder.hpp"

namespace recorder {

std::vector<Segment> segments(const std::filesystem::path& folder) {
  std::vector<Segment> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (path.extension() != ".ts") continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    out.push_back({path, WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch))});
  }
  std::stable_sort(out.begin(), out.end(), [](const Segment& a, const Segment& b) { return a.modified < b.modified; });
  return out;
}

}  // namespace recorder
