#include <sys/stat.h>

#include <system_error>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "recorder/recorder.hpp"
#include "upload/upload.hpp"

namespace upload {

namespace {

// The extension of a final name: what follows its last dot; none when the only dot leads the name.
std::optional<std::string> extension_of(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

base::Result<std::filesystem::path> file_in_folder(const std::filesystem::path& clips, const std::string& path,
                                                    const std::vector<std::string>& allowed) {
  const auto not_found = [] { return base::fail("clipNotFound"); };
  auto folder = base::canonical(clips);
  if (!folder) return not_found();
  if (path.empty()) return not_found();
  auto canonical = base::canonical(std::filesystem::path(path));
  if (!canonical) return not_found();
  const std::filesystem::path& file = *canonical;

  // At any depth below the folder, never the folder itself.
  if (file == *folder || !base::within(file, *folder)) return not_found();

  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();

  auto ext = extension_of(file.filename().string());
  if (!ext || !base::valid_utf8(*ext)) return not_found();
  for (const auto& a : allowed) {
    if (*ext == a) return file;
  }
  return not_found();
}

base::Result<std::filesystem::path> file_in_clips(shell::App& app, const std::string& path,
                                                   const std::vector<std::string>& allowed) {
  VEL_TRY(auto clips, recorder::clips_dir(app));
  return file_in_folder(clips, path, allowed);
}

}  // namespace upload
