/*
 * Describes a clip for its upload and stores the cloud id it gets. upload_source maps a recorder
 * clip record to an UploadSource: it keeps the poster only when that file can be stat'ed and
 * derives the recording start from the creation time and the duration. recorder_upload_source and
 * recorder_mark_uploaded first pass the path through file_in_clips with only "mp4" allowed, then
 * read or write the clip's details. to_json writes every field, with absent optional values as
 * null.
 */
#include <sys/stat.h>

#include <cmath>
#include <exception>

#include "base/json.hpp"
#include "clip_meta/clip_meta.hpp"
#include "recorder/recorder.hpp"
#include "upload/upload.hpp"

namespace upload {

namespace {

using base::json::or_null;

// Whole milliseconds of a duration in seconds; absent, negative or not-a-number is 0, too large saturates.
std::uint64_t duration_ms(std::optional<double> seconds) {
  // The test is written as !(x > 0) so that NaN fails it along with zero and negatives.
  if (!seconds || !(*seconds > 0)) return 0;
  // For example, 2.5 seconds gives 2500.0 ms, which the cast truncates to 2500.
  double ms = *seconds * 1000.0;
  // The bound is 2^64, the first value a uint64_t cannot hold; infinity fails the test too and
  // saturates.
  if (!(ms < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

nlohmann::ordered_json to_json(const UploadSource& s) {
  nlohmann::ordered_json j;
  j["localId"] = s.local_id;
  j["path"] = s.path;
  j["sizeBytes"] = s.size_bytes;
  j["posterPath"] = or_null(s.poster_path);
  j["posterBytes"] = or_null(s.poster_bytes);
  j["durationSeconds"] = or_null(s.duration_seconds);
  j["width"] = or_null(s.width);
  j["height"] = or_null(s.height);
  j["recordedAtMs"] = s.recorded_at_ms;
  j["session"] = s.session;
  j["cloudClipId"] = or_null(s.cloud_clip_id);
  j["title"] = or_null(s.title);
  j["game"] = or_null(s.game);
  return j;
}

UploadSource upload_source(const recorder::ClipFile& clip) {
  UploadSource s;
  // The local id is the file name without a trailing ".mp4"; any other name is kept whole.
  s.local_id = clip.name.ends_with(".mp4") ? clip.name.substr(0, clip.name.size() - 4) : clip.name;
  s.path = clip.path;
  s.size_bytes = clip.size_bytes;
  if (clip.poster_path) {
    struct stat st {};
    // The poster path and its byte size are set together, and only when stat succeeds; otherwise
    // both stay absent.
    if (::stat(clip.poster_path->c_str(), &st) == 0) {
      s.poster_path = clip.poster_path;
      s.poster_bytes = static_cast<std::uint64_t>(st.st_size);
    }
  }
  s.duration_seconds = clip.duration_seconds;
  s.width = clip.width;
  s.height = clip.height;
  std::uint64_t ms = duration_ms(clip.duration_seconds);
  // The start is creation time minus duration, floored at 0; for example, created at 10000 ms with
  // a 2.5 s duration gives 7500.
  s.recorded_at_ms = ms > clip.created_at_ms ? 0 : clip.created_at_ms - ms;
  s.session = clip.session;
  s.cloud_clip_id = clip.cloud_clip_id;
  s.title = clip.title;
  s.game = clip.game;
  return s;
}

base::Result<UploadSource> recorder_upload_source(shell::App& app, const std::string& path) {
  VEL_TRY(auto canonical, file_in_clips(app, path, {"mp4"}));
  std::optional<recorder::ClipFile> clip;
  try {
    clip = recorder::clip_details(canonical);
  } catch (const std::exception& e) {
    // An exception from reading the clip's details becomes the error, with its text as the
    // message.
    return base::fail(e.what());
  }
  if (!clip) return base::fail("clipNotFound");
  return upload_source(*clip);
}

base::Result<recorder::ClipFile> recorder_mark_uploaded(shell::App& app, const std::string& path,
                                                        const std::string& clip_id) {
  VEL_TRY(auto canonical, file_in_clips(app, path, {"mp4"}));
  // When the details cannot be read, the record starts from an empty ClipMeta before the id is
  // set.
  auto meta = clip_meta::read(canonical).value_or(clip_meta::ClipMeta{});
  meta.cloud_clip_id = clip_id;
  // The cloud id is the whole of what this command stores: when it could not be written, the answer says so.
  VEL_TRYV(clip_meta::write(canonical, meta));
  // The record is read again after the write, so the answer carries the stored cloud id.
  auto clip = recorder::clip_file(canonical);
  if (!clip) return base::fail("clipNotFound");
  return *clip;
}

}  // namespace upload
