#include <dirent.h>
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
base::Result<base::Fd> open_local(shell::App& app) {
  const auto& local = app.folders().local_data;
  if (local.empty()) return base::fail("unknown path");
  VEL_TRYV(base::create_dirs(local));
  int fd = ::open(local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::fail(base::errno_text(errno));
  return base::Fd(fd);
}

}  // namespace

bool segment_name(std::string_view name) { return numbered_ts(name, "seg_"); }
bool part_name_of_ours(std::string_view name) { return numbered_ts(name, "part_"); }

base::Result<std::filesystem::path> own_dir(shell::App& app, const std::string& name) {
  VEL_TRY(auto local, open_local(app));
  auto folder = base::open_subfolder(local.get(), name, 0777);
  if (!folder) return base::fail(folder.error().text);
  return app.folders().local_data / name;
}

base::Result<std::filesystem::path> fresh_buffer(shell::App& app) {
  VEL_TRY(auto local, open_local(app));
  const std::string name = "buffer";
  auto ours = [](std::string_view n) { return segment_name(n) || n == "concat.txt"; };
  for (int attempt = 0;; ++attempt) {
    struct stat st {};
    if (::fstatat(local.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      const bool emptied = S_ISDIR(st.st_mode) && base::remove_folder_of_ours(local.get(), name, ours);
      if (!emptied) {
        VEL_TRY(auto aside, base::set_aside(local.get(), name));
        base::diag("recorder: what stood in the buffer's place is kept as " + aside);
      }
    } else if (errno != ENOENT) {
      return base::fail(base::errno_text(errno));
    }
    if (::mkdirat(local.get(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 2) return base::fail(base::errno_text(errno));
  }
  return app.folders().local_data / name;
}

void sweep_join_leftovers(const std::filesystem::path& clips) {
  // The clips folder may be placed anywhere by the user; what is swept in it is only ours.
  int fd = ::open(clips.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  base::Fd dir(fd);
  std::vector<std::string> leftovers;
  {
    int listing = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (d == nullptr) {
      if (listing >= 0) ::close(listing);
      return;
    }
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      // mkdtemp's six characters after the prefix, exactly.
      if (!name.starts_with(base::kChildOutputPrefix) || name.size() != base::kChildOutputPrefix.size() + 6) continue;
      struct stat st {};
      if (::fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      // A folder of a join or poster of this run is still in use.
      if (base::modified_time(st) >= kLaunched) continue;
      leftovers.emplace_back(name);
    }
    ::closedir(d);
  }
  // The folder was private to one child's output: every regular file in it is what that child wrote.
  for (const auto& name : leftovers) base::remove_folder_of_ours(dir.get(), name, [](std::string_view) { return true; });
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
