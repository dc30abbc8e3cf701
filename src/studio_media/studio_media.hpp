#pragma once
// Studio media: which files the studio may read (clips, imported copies, remembered media), importing media by
// copying it into the application's data folder, and raw audio for the interface's mixer.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace studio_media {

// One imported file: its copy, the picked file's name and the copy's length.
struct ImportedMedia {
  std::string path;
  std::string name;
  std::uint64_t size_bytes = 0;
};
nlohmann::ordered_json to_json(const ImportedMedia& media);

// An import's dialog filter; the same extensions filter the picked files.
struct ImportKind {
  std::string_view filter;
  std::span<const std::string_view> extensions;
};
extern const ImportKind kVideo;  // "Video": mp4 mov m4v webm mkv
extern const ImportKind kAudio;  // "Audio": mp3 m4a aac wav flac

// The canonical path of a file the studio may read: inside the clips folder, inside the copies folder, or on the
// remembered list. "mediaNotFound" otherwise.
base::Result<std::filesystem::path> readable_media(shell::App& app, std::string_view path);

// "studio-media" in the data folder, created on demand.
base::Result<std::filesystem::path> copies_dir(shell::App& app);

// The remembered list ("studio-media.json" in the data folder); empty when missing or malformed.
std::vector<std::filesystem::path> read_list(shell::App& app);

// Allows the copies folder and every remembered media file to the interface. Failures are ignored.
void allow_remembered(shell::App& app);

// Whether the file name's extension (lowered to ASCII lower case) is one of `extensions`.
bool has_extension(const std::filesystem::path& path, std::span<const std::string_view> extensions);

// Asks for files with the platform's dialog and copies the chosen ones into the copies folder. Blocking.
base::Result<std::vector<ImportedMedia>> import(shell::App& app, const ImportKind& kind);

// Copies one file into `folder` under its own name, "<stem> 2<.ext>", "<stem> 3<.ext>", ...; a copy already
// there with the same bytes is reused. Blocking.
base::Result<std::filesystem::path> copy_into(const std::filesystem::path& source, const std::filesystem::path& folder);

// The encoder's arguments for raw interleaved 32-bit float samples of [from, to).
std::vector<std::string> extract_args(const std::filesystem::path& source, std::uint32_t sample_rate,
                                      std::uint32_t channels, double from, double to);

// The raw samples of a range of a readable file: "mediaNotFound", "badRange", or the system's text when the
// encoder cannot start. Blocking.
base::Result<std::string> audio_extract(shell::App& app, std::string_view path, double from, double to,
                                        std::uint32_t sample_rate, std::uint32_t channels);

}  // namespace studio_media
