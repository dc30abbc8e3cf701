#pragma once
// Clip records, posters and probes: what the recorder, the clip library, the upload and the studio share about a
// clip video in the clips folder. Included by recorder/recorder.hpp.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "clip_context/clip_context.hpp"
#include "watermark/watermark.hpp"
#include "shell/app.hpp"

namespace recorder {

// The clip record sent to the interface; never stored.
struct ClipFile {
  std::string name;
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> poster_path;
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool session = false;
  std::optional<std::string> cloud_clip_id;
  std::optional<std::string> title;
  std::optional<std::string> game;
  std::optional<clip_context::ClipContext> context;
  std::optional<bool> watermark;
  std::optional<watermark::Corner> watermark_corner;
};

// Every key always present, in the record's order; absent values are null.
nlohmann::ordered_json to_json(const ClipFile& clip);

// What a probe of a video found.
struct ClipInfo {
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> width;   // width and height are both present or both absent
  std::optional<std::uint32_t> height;
};

// The watermark of a clip being finished: drawn in a corner, not drawn, or not known (a session recovered at
// launch, whose setting was not kept).
struct WatermarkState {
  enum class Kind { Drawn, None, Unknown };
  Kind kind = Kind::None;
  watermark::Corner corner = watermark::Corner::TopLeft;

  static WatermarkState of(std::optional<watermark::Corner> c) {
    return c ? WatermarkState{Kind::Drawn, *c} : WatermarkState{Kind::None, watermark::Corner::TopLeft};
  }
  static WatermarkState unknown() { return {Kind::Unknown, watermark::Corner::TopLeft}; }
};

// The poster of a video: its extension replaced by "jpg".
std::filesystem::path poster_path(const std::filesystem::path& video);

// Writes the JPEG poster beside the video (a frame half a second in, 480 wide), or removes a bad one.
void make_poster(const std::filesystem::path& video);

// Reads the duration and picture size from the encoder program's description of the video.
ClipInfo read_clip_info(const std::filesystem::path& video);
// The parsing step of read_clip_info, on the encoder's error output.
ClipInfo parse_clip_info(std::string_view stderr_text);

// The record of a video, or none when its metadata or modification time cannot be read. Changes nothing on disk.
std::optional<ClipFile> clip_file(const std::filesystem::path& video);

// The record of a video after writing a details file from a probe when it has no readable one (making the poster
// first when it is missing).
std::optional<ClipFile> clip_details(const std::filesystem::path& video);

// Completes a freshly joined clip: poster, probe, details file, record, events file. Fails only with "saveFailed"
// when no record can be built.
base::Result<ClipFile> finish_clip(shell::App& app, const std::filesystem::path& video,
                                   std::chrono::system_clock::time_point end, std::uint64_t estimate_seconds,
                                   WatermarkState watermark, std::optional<std::string> title);

// The local date and time as "%Y-%m-%d_%H-%M-%S".
std::string local_stamp();

// Command bodies.
base::Result<nlohmann::ordered_json> recorder_clips(shell::App& app);
base::Status recorder_reveal(shell::App& app, const std::optional<std::string>& path);
base::Status recorder_open_screen_settings(shell::App& app);

}  // namespace recorder
