// The rolling buffer of segment files.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "base/clock.hpp"
#include "recorder/internal.hpp"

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
    // The encoder writes regular files; anything else at such a name is not footage of ours.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({path, base::modified_time(st), static_cast<std::uintmax_t>(st.st_size)});
  }
  // File-system clocks are coarse: the segment just closed and the one just opened can carry the same time. The
  // one just opened holds only its first bytes, so among equal times the smaller file is the newer.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (out[a].modified != out[b].modified) return out[a].modified < out[b].modified;
    return out[a].size > out[b].size;
  });
  std::vector<Segment> sorted;
  sorted.reserve(out.size());
  for (auto i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

std::uint64_t next_segment_number(const std::filesystem::path& folder, std::uint64_t wrap) {
  auto listed = segments(folder);
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    const std::string name = it->path.filename().native();
    if (!name.starts_with("seg_") || name.size() <= 7) continue;
    std::uint64_t n = 0;
    auto digits = std::string_view(name).substr(4, name.size() - 7);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    // A newest segment that holds nothing at all is written over rather than left in the ring as a hole.
    std::error_code size_ec;
    if (std::filesystem::file_size(it->path, size_ec) == 0 && !size_ec) return wrap == 0 ? n : n % wrap;
    return wrap == 0 ? n + 1 : (n + 1) % wrap;
  }
  return 0;
}

}  // namespace recorder
