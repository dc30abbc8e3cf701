#pragma once
// The commands that change the local clip library: a clip's title, moving a clip with its companion files to the
// Trash, and downloading a cloud clip into the clips folder. Every path from the interface passes the clips-folder
// guard first, and download names admit no separator, so nothing outside the clips folder is ever touched.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "recorder/clip.hpp"
#include "shell/app.hpp"

namespace clip_library {

inline constexpr std::uint64_t kDownloadCap = std::uint64_t{1} << 31;
inline constexpr std::chrono::seconds kDownloadTimeout{1800};
inline constexpr std::size_t kTitleLimit = 120;

// Trimmed of Unicode white space, cut to 120 characters, trimmed again; blank or none gives none.
std::optional<std::string> clean_title(const std::optional<std::string>& title);

// The local id with ".mp4" when it is a safe plain name, else "Velmorak_Cloud_" + a slug of the cloud id + ".mp4".
std::string download_name(std::string_view local_id, std::string_view cloud_id);

// The video followed by those of its poster, details file and events file that exist as regular files.
std::vector<std::filesystem::path> clip_files(const std::filesystem::path& video);

// The Finder script that moves one file to the Trash on macOS, with the path escaped for the script's string.
std::string trash_script(const std::filesystem::path& file);

// Moves the files to the Trash in order; the first that does not move ends it with "deleteFailed".
base::Status move_to_trash(const std::vector<std::filesystem::path>& files);

base::Result<recorder::ClipFile> recorder_set_clip_title(shell::App& app, const std::string& path,
                                                         const std::optional<std::string>& title);

base::Status recorder_delete_clip(shell::App& app, const std::string& path);

// What a download may be told besides the address; the defaults are the product's.
struct DownloadOptions {
  std::uint64_t cap = kDownloadCap;
  std::chrono::milliseconds timeout = kDownloadTimeout;
  std::string ca_pem;  // when set, the only authority trusted (a test server's own certificate)
};

// Downloads a cloud clip into the clips folder, or answers the clip already there. A request for a clip whose
// download is under way in this process waits for that download and answers its outcome; the next one after it
// tries afresh.
base::Result<recorder::ClipFile> recorder_download_clip(shell::App& app, const std::string& url,
                                                        const std::string& local_id, const std::string& clip_id,
                                                        const std::optional<std::string>& title,
                                                        const DownloadOptions& options = {});

// The transfer step: the body of `url` into `target` through "<target>.part". Only the file it wrote is placed or
// removed: one that took the partial name meanwhile stays. Failures are "downloadFailed".
base::Status download_to(const std::string& url, const std::filesystem::path& target,
                         const DownloadOptions& options = {});

}  // namespace clip_library
