/*
 * Loads, parses, builds and saves the details record kept beside a clip video. `read` takes at
 * most 1 MiB from the path `details_path` derives, drops text that is not valid UTF-8, and hands
 * the rest to `parse`, which needs a JSON object and a "version". `write` runs the other way:
 * `to_document` builds the indented text, and `base::write_atomic` stores it. Either failure is
 * logged with the reason and answered as "saveFailed".
 */
#include "clip_meta/clip_meta.hpp"

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace clip_meta {

namespace json = base::json;

// With `replace_extension`, "X.mp4" gives "X.json", and a video with no extension just gets
// ".json" added.
std::filesystem::path details_path(const std::filesystem::path& video) {
  std::filesystem::path p = video;
  p.replace_extension("json");
  return p;
}

std::optional<ClipMeta> parse(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto rec = json::Record::open(*doc,
                                {"version", "durationSeconds", "width", "height", "cloudClipId", "title", "game",
                                 "watermark", "watermarkCorner"},
                                "struct ClipMeta", false);
  if (!rec) return std::nullopt;
  ClipMeta m;
  auto version = rec->required("version", json::read_u32);
  auto duration = rec->optional("durationSeconds", json::read_f64);
  auto width = rec->optional("width", json::read_u32);
  auto height = rec->optional("height", json::read_u32);
  auto cloud = rec->optional("cloudClipId", json::read_string);
  auto title = rec->optional("title", json::read_string);
  auto game = rec->optional("game", json::read_string);
  auto watermark = rec->optional("watermark", json::read_bool);
  auto corner = rec->optional("watermarkCorner", watermark::read_corner);
  // One field of the wrong type makes the whole record none; it is not just that field that is
  // dropped.
  if (!version || !duration || !width || !height || !cloud || !title || !game || !watermark || !corner)
    return std::nullopt;
  m.version = *version;
  m.duration_seconds = *duration;
  m.width = *width;
  m.height = *height;
  m.cloud_clip_id = std::move(*cloud);
  m.title = std::move(*title);
  m.game = std::move(*game);
  m.watermark = *watermark;
  m.watermark_corner = *corner;
  return m;
}

std::optional<ClipMeta> read(const std::filesystem::path& video) {
  // A details file is a few hundred bytes; anything near this limit is not one.
  auto text = base::read_file(details_path(video), 1u << 20);
  if (!text || !base::valid_utf8(*text)) return std::nullopt;
  return parse(*text);
}

base::Result<std::string> to_document(const ClipMeta& m) {
  json::Ordered doc = json::Ordered::object();
  doc["version"] = m.version;
  // The first three values are always written, as null when absent, while the keys after them are
  // left out entirely when their field is empty.
  doc["durationSeconds"] = json::or_null(m.duration_seconds);
  doc["width"] = json::or_null(m.width);
  doc["height"] = json::or_null(m.height);
  if (m.cloud_clip_id) doc["cloudClipId"] = *m.cloud_clip_id;
  if (m.title) doc["title"] = *m.title;
  if (m.game) doc["game"] = *m.game;
  if (m.watermark) doc["watermark"] = *m.watermark;
  if (m.watermark_corner) doc["watermarkCorner"] = std::string(watermark::corner_word(*m.watermark_corner));
  try {
    // Strict: a text that is not UTF-8 cannot be written as JSON and must not be silently altered.
    return json::dump_pretty(doc, true);
  } catch (const std::exception& e) {
    // The exception text becomes the failure, which `write` logs before answering "saveFailed".
    return base::fail(e.what());
  }
}

base::Status write(const std::filesystem::path& video, const ClipMeta& meta) {
  auto doc = to_document(meta);
  if (!doc) {
    base::diag("recorder: could not write clip details: " + doc.error());
    return base::fail("saveFailed");
  }
  auto path = details_path(video);
  // A failed store leaves any earlier details file as it was, because the text goes through a
  // temporary name.
  if (auto st = base::write_atomic(path, *doc); !st) {
    base::diag("recorder: could not write " + base::lossy_utf8(path.string()) + ": " + st.error());
    return base::fail("saveFailed");
  }
  return {};
}

}  // namespace clip_meta
