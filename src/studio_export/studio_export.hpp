#pragma once
// Studio export files: the interface encodes an export itself and streams its bytes here in chunks; they land in a
// part file in the clips folder, which becomes a clip of the library on finish.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "recorder/recorder.hpp"
#include "shell/app.hpp"
#include "watermark/watermark.hpp"

namespace studio_export {

// One export being written: its part file (open for writing), and the name it takes on finish.
struct Open {
  Open(std::filesystem::path part_, std::filesystem::path final_, int fd_) : part(std::move(part_)), final_path(std::move(final_)), fd(fd_) {}
  Open(Open&& o) noexcept : part(std::move(o.part)), final_path(std::move(o.final_path)), fd(std::exchange(o.fd, -1)) {}
  Open& operator=(Open&& o) noexcept;
  Open(const Open&) = delete;
  ~Open();

  std::filesystem::path part;
  std::filesystem::path final_path;
  int fd = -1;
};

// The table of open exports (registered at start-up).
struct StudioExports {
  std::mutex mu;  // guards `open`; held for the whole write of a chunk
  std::map<std::uint32_t, Open> open;
  std::atomic<std::uint32_t> next_id{0};  // wraps around
};

struct ExportFile {
  std::uint32_t id = 0;
};
nlohmann::ordered_json to_json(const ExportFile& file);

// The path with ".part" appended to its file name.
std::filesystem::path part_of(const std::filesystem::path& path);

// Opens a new export under the first free "Velmorak_Studio_<stamp>[_n].mp4" in the clips folder.
base::Result<ExportFile> open(shell::App& app, StudioExports& exports);

// A chunk of an export: the headers "x-export-id" and "x-position" (names in lower case), and the body, absent when
// the request carried JSON instead of raw bytes.
base::Status write(StudioExports& exports, const std::map<std::string, std::string>& headers,
                   const std::string* body);

struct Finish {
  std::uint32_t id = 0;
  double duration_seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool watermark = false;
  std::optional<watermark::Corner> watermark_corner;
};
// Gives the export its final name, its details file and poster, and announces the clip. Blocking.
base::Result<recorder::ClipFile> finish(shell::App& app, StudioExports& exports, const Finish& args);

// Forgets the export and deletes its part file; an unknown id does nothing.
void abort(StudioExports& exports, std::uint32_t id);

}  // namespace studio_export
