/*
 * Saves and lists finished clips: a poster is made by running the encoder for one frame, and
 * length and picture size are read from the encoder's error output when it is given only an input.
 * finish_clip runs poster and probe side by side, writes the sidecar metadata through clip_meta,
 * then builds the record with clip_file and hands the clip's time span to the game-event writer.
 * clip_file only reads what is stored (file status, poster, metadata, context) and never probes.
 * clip_details fills in metadata for a clip that has none. recorder_clips lists the folder's .mp4
 * files, newest first, as JSON.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <future>
#include <system_error>

#include "base/clock.hpp"
#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "clip_meta/clip_meta.hpp"
#include "platform/opener.hpp"
#include "recorder/internal.hpp"

namespace recorder {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A probe or a poster takes well under a second; a stuck encoder must not hold a save for ever.
constexpr std::chrono::seconds kToolTimeout{120};
// A poster larger than this bound, or empty, counts as failed and is not placed.
constexpr std::uintmax_t kPosterMax = 0x1FFFFF;
// The listing keeps only this many clips, the newest, after sorting.
constexpr std::size_t kListedMax = 500;

std::string text_of(const fs::path& p) { return base::lossy_utf8(p.native()); }

using base::json::or_null;

// Empty text gives false, so a missing number is never read as zero.
bool is_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be digits and fit 32 bits: "1920" gives 1920, while "19a", "" and a value
// past the 32-bit range give nothing.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!is_ascii_digits(s)) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A leading '+' is dropped because from_chars rejects it; the whole text must be consumed, so
// "+05.5" gives 5.5 and "5.5s" gives nothing.
std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// From "Duration: 00:01:02.50, start: …" the part before the comma is split at colons: 0*3600 +
// 1*60 + 2.5 = 62.5. "N/A" has no colon and gives nothing.
std::optional<double> duration_in(std::string_view line) {
  auto at = line.find("Duration:");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(at + 9);
  rest = base::trim(rest.substr(0, rest.find(',')));
  double parts[3];
  for (int i = 0; i < 3; ++i) {
    auto colon = rest.find(':');
    // The first two parts must end at a colon and the third must not, so exactly three fields are
    // accepted.
    if ((i < 2) != (colon != std::string_view::npos)) return std::nullopt;
    auto v = parse_decimal(rest.substr(0, colon));
    if (!v) return std::nullopt;
    parts[i] = *v;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  double d = parts[0] * 3600 + parts[1] * 60 + parts[2];
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

// Scans the comma-separated pieces after "Video:" for a first word of the form WxH with both
// numbers nonzero: in "Video: h264 (High), yuv420p(tv, progressive), 1920x1080 [SAR 1:1], 60 fps"
// the third piece yields (1920, 1080).
std::optional<std::pair<std::uint32_t, std::uint32_t>> size_in(std::string_view line) {
  auto at = line.find("Video:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + 6);
  for (;;) {
    auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    piece = base::trim(piece);
    auto word = piece.substr(0, piece.find_first_of(" \t\r\n\f\v"));
    auto x = word.find('x');
    if (x != std::string_view::npos && x > 0) {
      auto w = parse_u32(word.substr(0, x));
      auto h = parse_u32(word.substr(x + 1));
      if (w && h && *w != 0 && *h != 0) return std::pair{*w, *h};
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest = rest.substr(comma + 1);
  }
}

// A time before the epoch gives nothing, which makes clip_file skip the file.
std::optional<std::uint64_t> mtime_ms(const struct stat& st) {
  auto since_epoch = base::modified_time(st).time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// A poster of ours is a regular file at its name; a link planted there is not one.
bool is_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Absent optional fields become JSON null; the context goes through clip_context and the corner is
// written as its word.
Json to_json(const ClipFile& c) {
  Json j = Json::object();
  j["name"] = c.name;
  j["path"] = c.path;
  j["sizeBytes"] = c.size_bytes;
  j["createdAtMs"] = c.created_at_ms;
  j["posterPath"] = or_null(c.poster_path);
  j["durationSeconds"] = or_null(c.duration_seconds);
  j["width"] = or_null(c.width);
  j["height"] = or_null(c.height);
  j["session"] = c.session;
  j["cloudClipId"] = or_null(c.cloud_clip_id);
  j["title"] = or_null(c.title);
  j["game"] = or_null(c.game);
  j["context"] = or_null(c.context, [](const clip_context::ClipContext& x) { return clip_context::to_json(x); });
  j["watermark"] = or_null(c.watermark);
  j["watermarkCorner"] =
      or_null(c.watermark_corner, [](watermark::Corner x) { return std::string(watermark::corner_word(x)); });
  return j;
}

// The poster sits beside the video under the same stem: "clip.mp4" gives "clip.jpg".
fs::path poster_path(const fs::path& video) {
  fs::path p = video;
  p.replace_extension("jpg");
  return p;
}

// Grabs the frame half a second in, scaled to 480 wide with an even height. On any failure,
// whatever stands at the poster name is removed, so a clip is never shown with a stale or broken
// poster.
void make_poster(const fs::path& video) {
  auto poster = poster_path(video);
  // The encoder writes into a private folder of its own; the poster then takes its name beside the video without
  // replacing anything, so a link planted at that name is never written through.
  bool ok = false;
  if (auto output = base::ChildOutput::make(poster.parent_path(), poster.filename())) {
    base::Command cmd;
    cmd.program = ffmpeg_path();
    cmd.args = {"-hide_banner", "-loglevel", "error", "-ss", "0.5", "-i", video.native(), "-frames:v", "1",
                "-vf", "scale=480:-2", "-q:v", "4", "-y", output->path().native()};
    cmd.capture_stdout = false;
    cmd.capture_stderr = false;
    auto out = base::run(cmd, kToolTimeout);
    auto size = output->size();
    // Success needs a clean exit and an output of at least one byte and at most kPosterMax.
    ok = out && out->success() && size && *size >= 1 && static_cast<std::uintmax_t>(*size) <= kPosterMax;
    // An older poster of ours under the name gives way to the new one, as it did when the encoder wrote over it;
    // unlinking a name never touches what a link there points to.
    if (ok && is_file(poster)) ::unlink(poster.c_str());
    // The new file is placed only after the checks, so a failed run leaves the old name untouched
    // until the removal below.
    ok = ok && output->place(poster);
  }
  if (ok) return;
  base::diag("recorder: no poster for " + text_of(video));
  std::error_code ec;
  fs::remove(poster, ec);
}

// The text is made valid UTF-8 first; then, line by line with a trailing CR dropped, the first
// line giving a duration and the first giving a size win, and later streams cannot overwrite them.
ClipInfo parse_clip_info(std::string_view text) {
  ClipInfo info;
  std::string decoded = base::lossy_utf8(text);
  std::string_view rest = decoded;
  bool have_size = false;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!info.duration_seconds) info.duration_seconds = duration_in(line);
    if (!have_size) {
      if (auto wh = size_in(line)) {
        info.width = wh->first;
        info.height = wh->second;
        have_size = true;
      }
    }
  }
  return info;
}

// With only an input the encoder prints the stream details to its error output; that output is
// parsed whatever the exit status, and only a run that cannot be made at all gives empty info.
ClipInfo read_clip_info(const fs::path& video) {
  base::Command cmd;
  cmd.program = ffmpeg_path();
  cmd.args = {"-hide_banner", "-i", video.native()};
  cmd.capture_stdout = false;
  auto out = base::run(cmd, kToolTimeout, 1u << 20);
  if (!out) return {};
  return parse_clip_info(out->err);
}

// stat follows links here, unlike is_file. A clip without metadata still gets a record, with size
// and time only.
std::optional<ClipFile> clip_file(const fs::path& video) {
  struct stat st;
  if (::stat(video.c_str(), &st) != 0) return std::nullopt;
  auto created = mtime_ms(st);
  if (!created) return std::nullopt;
  if (!video.has_filename()) return std::nullopt;
  auto poster = poster_path(video);
  auto meta = clip_meta::read(video);
  auto context = clip_context::read(video);

  ClipFile c;
  c.name = text_of(video.filename());
  c.path = text_of(video);
  c.size_bytes = static_cast<std::uint64_t>(st.st_size);
  c.created_at_ms = *created;
  if (is_file(poster)) c.poster_path = text_of(poster);
  c.session = video.filename().native().starts_with("Velmorak_Session_");
  if (meta) {
    c.duration_seconds = meta->duration_seconds;
    c.width = meta->width;
    c.height = meta->height;
    c.cloud_clip_id = meta->cloud_clip_id;
    c.title = meta->title;
    c.game = meta->game;
    c.watermark = meta->watermark;
    c.watermark_corner = meta->watermark_corner;
  }
  if (context) {
    // The context file's game takes the place of the game from the metadata.
    c.game = context->game;
    c.context = context->context;
  }
  return c;
}

// Probing and posters run only when no metadata can be read; the version 1 metadata written here
// makes later calls cheap.
std::optional<ClipFile> clip_details(const fs::path& video) {
  if (!clip_meta::read(video)) {
    if (!is_file(poster_path(video))) make_poster(video);
    auto info = read_clip_info(video);
    clip_meta::ClipMeta m;
    m.version = 1;
    m.duration_seconds = info.duration_seconds;
    m.width = info.width;
    m.height = info.height;
    clip_meta::write(video, m);
  }
  return clip_file(video);
}

base::Result<ClipFile> finish_clip(shell::App& app, const fs::path& video, std::chrono::system_clock::time_point end,
                                   std::uint64_t estimate_seconds, WatermarkState watermark,
                                   std::optional<std::string> title) {
  // The poster and the probe only read the new video, so they run side by side: the save answers after the slower
  // of the two rather than after both.
  std::future<void> poster;
  try {
    // The task holds `video` by reference; the get() below waits for it before the metadata is
    // written and before `video` can go out of scope.
    poster = std::async(std::launch::async, [&video] { make_poster(video); });
  } catch (const std::system_error&) {
    make_poster(video);  // no thread to be had: one after the other
  }
  auto info = read_clip_info(video);
  if (poster.valid()) poster.get();
  clip_meta::ClipMeta m;
  m.version = 1;
  m.duration_seconds = info.duration_seconds;
  m.width = info.width;
  m.height = info.height;
  m.title = std::move(title);
  // A kind other than Drawn or None leaves both watermark fields unset.
  if (watermark.kind == WatermarkState::Kind::Drawn) {
    m.watermark = true;
    m.watermark_corner = watermark.corner;
  } else if (watermark.kind == WatermarkState::Kind::None) {
    m.watermark = false;
  }
  clip_meta::write(video, m);

  auto record = clip_file(video);
  if (!record) return base::fail("saveFailed");

  // The span runs back from `end` by the probed length, or by the estimate: an end at 10:00:30 and
  // a 30.0 s clip give a start of 10:00:00. The start is clamped at the epoch so it never goes
  // negative.
  double length = info.duration_seconds ? *info.duration_seconds : static_cast<double>(estimate_seconds);
  auto span = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(length));
  auto epoch = std::chrono::system_clock::time_point{};
  auto start = end - epoch > span ? end - span : epoch;
  // Game events are written only when a recorder state with a writer is present.
  if (auto* recorder = app.try_state<Recorder>(); recorder != nullptr && recorder->games.write_events)
    recorder->games.write_events(app, video, start, end);
  return *record;
}

// Hyphens and an underscore stand in for colons and spaces, so the stamp can serve in a file name.
std::string local_stamp() { return base::local_time("%Y-%m-%d_%H-%M-%S"); }

// A listing error halfway through keeps the clips gathered so far. The stable sort puts the newest
// first and keeps directory order among equal times.
base::Result<Json> recorder_clips(shell::App& app) {
  VEL_TRY(auto dir, clips_dir(app));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  std::vector<ClipFile> clips;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (p.extension() != ".mp4") continue;
    if (auto c = clip_file(p)) clips.push_back(std::move(*c));
  }
  std::stable_sort(clips.begin(), clips.end(),
                   [](const ClipFile& a, const ClipFile& b) { return a.created_at_ms > b.created_at_ms; });
  if (clips.size() > kListedMax) clips.resize(kListedMax);
  Json list = Json::array();
  for (const auto& c : clips) list.push_back(to_json(c));
  return list;
}

// Without a path the clips folder itself is opened. Both paths are resolved before the containment
// check, so ".." parts and links cannot reach outside the folder.
base::Status recorder_reveal(shell::App& app, const std::optional<std::string>& path) {
  VEL_TRY(auto dir, clips_dir(app));
  if (!path) return platform::open_folder(dir);
  VEL_TRY(auto target, base::canonical(*path));
  VEL_TRY(auto folder, base::canonical(dir));
  if (!base::within(target, folder)) return base::fail("outsideClips");
  // The path that was checked is the one shown, so a link swapped in afterwards cannot redirect the opener.
  return platform::reveal_file(target);
}

base::Status recorder_open_screen_settings(shell::App&) {
  // The desktop has no screen-recording permission pane to open; this is the answer when no opener works.
  return base::fail("open failed");
}

}  // namespace recorder
