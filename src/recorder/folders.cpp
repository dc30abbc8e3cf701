#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/ours.hpp"
#include "base/text.hpp"
#include "recorder/internal.hpp"

namespace recorder {

namespace {

// When this run began: a private output folder older than this was left by an earlier run.
const auto kLaunched = std::chrono::system_clock::now();

// `prefix`, then one digit or more, then ".ts".
bool numbered_ts(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".ts")) return false;
  auto digits = name.substr(prefix.size(), name.size() - prefix.size() - 3);
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// The data folder itself: where the user keeps it is theirs to choose, so a link there is followed.
base::Result<base::Dir> open_local(shell::App& app) {
  const auto& local = app.folders().local_data;
  if (local.empty()) return base::fail("unknown path");
  auto dir = base::Dir::make(local, 0777, base::Follow::Yes);
  if (!dir) return base::fail(dir.error());
  return std::move(*dir);
}

// What a child writes in a private output folder in the clips folder: a join's clip ("Velmorak_" ... ".mp4") or a
// poster (named as its video, ".jpg").
bool child_output_name(std::string_view name) {
  return (name.starts_with("Velmorak_") && name.ends_with(".mp4")) || name.ends_with(".jpg");
}

}  // namespace

bool segment_name(std::string_view name) { return numbered_ts(name, "seg_"); }
bool part_name_of_ours(std::string_view name) { return numbered_ts(name, "part_"); }

base::Result<std::filesystem::path> own_dir(shell::App& app, const std::string& name) {
  VEL_TRY(auto local, open_local(app));
  auto folder = local.make_sub(name, 0777);
  if (!folder) return base::fail(folder.error());
  return folder->path();
}

base::Result<std::filesystem::path> fresh_buffer(shell::App& app) {
  VEL_TRY(auto local, open_local(app));
  const std::string name = "buffer";
  auto ours = [](std::string_view n) { return segment_name(n) || n == "concat.txt"; };
  for (int attempt = 0;; ++attempt) {
    if (auto there = local.entry(name)) {
      const bool emptied = S_ISDIR(there->st_mode) && local.remove_folder(name, ours);
      if (!emptied) {
        VEL_TRY(auto aside, base::set_aside(local, name));
        base::diag("recorder: what stood in the buffer's place is kept as " + aside);
      }
    }
    if (::mkdirat(local.fd(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 2) return base::fail(base::errno_text(errno));
  }
  return local / name;
}

void sweep_join_leftovers(const std::filesystem::path& clips) {
  // The clips folder may be placed anywhere by the user; what is swept in it is only ours.
  auto dir = base::Dir::open(clips, base::Follow::Yes);
  if (!dir) return;
  auto names = dir->names();
  if (!names) return;
  for (const auto& name : *names) {
    // mkdtemp's six characters after the prefix, exactly.
    if (!name.starts_with(base::kChildOutputPrefix) || name.size() != base::kChildOutputPrefix.size() + 6) continue;
    auto there = dir->entry(name);
    if (!there || !S_ISDIR(there->st_mode)) continue;
    // A folder of a join or poster of this run is still in use.
    if (base::modified_time(*there) >= kLaunched) continue;
    // Only what a child writes there is ours: a join's clip or a poster. Anything else means the folder, or part
    // of it, is not ours: it is kept whole under a new name, which also ends its sweeping at every launch.
    auto removed = dir->remove_folder(name, child_output_name);
    if (removed || (removed.error().number != ENOTEMPTY && removed.error().number != EEXIST)) continue;
    if (auto aside = base::set_aside(*dir, name))
      base::diag("recorder: a folder in the clips folder named like a join's holds files not of ours; kept as " +
                 *aside);
  }
}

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
