/*
 * Resolves a path from the interface to a real file inside the clips folder. Both paths are made
 * canonical, so links are followed. The target must lie strictly below the folder, be a regular
 * file and have an allowed extension. Every failure gives the same "clipNotFound".
 */
#include <system_error>

#include "base/text.hpp"
#include "recorder/recorder.hpp"
#include "upload/upload.hpp"

namespace upload {

namespace fs = std::filesystem;

base::Result<fs::path> file_in_clips(shell::App& app, const std::string& path,
                                     const std::vector<std::string_view>& extensions) {
  VEL_TRY(auto dir, recorder::clips_dir(app));
  std::error_code ec;
  auto folder = fs::canonical(dir, ec);
  if (ec) return base::fail("clipNotFound");
  auto target = fs::canonical(fs::path(path), ec);
  if (ec) return base::fail("clipNotFound");
  // Whole components: "/x/Velmorak2/a.mp4" is not inside "/x/Velmorak".
  auto t = target.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++t) {
    if (t == target.end() || *t != *f) return base::fail("clipNotFound");
  }
  // A path equal to the folder itself is refused.
  if (t == target.end()) return base::fail("clipNotFound");
  if (!fs::is_regular_file(target, ec)) return base::fail("clipNotFound");
  auto ext = target.extension().native();
  if (ext.empty() || !base::valid_utf8(ext)) return base::fail("clipNotFound");
  for (auto allowed : extensions) {
    // substr(1) drops the dot, so "mp4" matches ".mp4". The match is case-sensitive.
    if (ext.substr(1) == allowed) return target;
  }
  return base::fail("clipNotFound");
}

}  // namespace upload
