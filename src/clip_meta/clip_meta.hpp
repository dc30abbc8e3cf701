#pragma once
// The details file kept beside each clip video ("X.json" beside "X.mp4"): what cannot be read back from the
// video cheaply, such as its length and size, its title, its cloud id, its game and its watermark.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "watermark/watermark.hpp"

namespace clip_meta {

struct ClipMeta {
  std::uint32_t version = 1;
  std::optional<double> duration_seconds;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> cloud_clip_id;
  std::optional<std::string> title;
  std::optional<std::string> game;
  std::optional<bool> watermark;
  std::optional<watermark::Corner> watermark_corner;

  bool operator==(const ClipMeta&) const = default;
};

// The details file of a video: its extension replaced by "json".
std::filesystem::path details_path(const std::filesystem::path& video);

// The record from the details file, or none when the file is missing, unreadable or malformed. Silent.
std::optional<ClipMeta> read(const std::filesystem::path& video);

// The document as written: indented by two spaces, keys in field order, optional keys only when present.
base::Result<std::string> to_document(const ClipMeta& meta);
// Parses a document; none on any fault ("version" is required).
std::optional<ClipMeta> parse(std::string_view text);

// Writes the details file through a temporary name, so a crash never leaves a half-written record. A failure is
// written to standard error and answered ("saveFailed"); a command that stores nothing else says so.
base::Status write(const std::filesystem::path& video, const ClipMeta& meta);

}  // namespace clip_meta
