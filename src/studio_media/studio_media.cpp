#include "studio_media/studio_media.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/ours.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "recorder/recorder.hpp"

namespace studio_media {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kVideoExtensions = {"mp4", "mov", "m4v", "webm", "mkv"};
constexpr std::array<std::string_view, 5> kAudioExtensions = {"mp3", "m4a", "aac", "wav", "flac"};
constexpr std::array<std::string_view, 10> kReadableExtensions = {"mp4", "mov", "m4v", "webm", "mkv",
                                                                  "mp3", "m4a", "aac", "wav", "flac"};

constexpr double kLongestExtract = 60.0;
// 60 s of 192 kHz stereo float samples, with room for the encoder's rounding at the range's end.
constexpr std::size_t kExtractLimit = 96u << 20;
constexpr std::size_t kCopyChunk = 1u << 20;

// The text after the last "." of the file name, or none (a name that only begins with "." has none).
std::optional<std::string> extension_of(const fs::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string stem_of(const fs::path& path) {
  std::string name = path.filename().native();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return base::lossy_utf8(name);
  return base::lossy_utf8(name.substr(0, dot));
}

// A remembered entry counts only when it names a regular file of a media kind the studio reads.
std::optional<fs::path> remembered_media(const fs::path& entry) {
  auto c = base::canonical(entry);
  if (!c) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(*c, ec) || !has_extension(*c, kReadableExtensions)) return std::nullopt;
  return *c;
}

// A dialog entry as a local path: plain paths as they are, "file://" addresses decoded, anything else dropped.
std::optional<fs::path> local_path(const fs::path& entry) {
  const std::string& text = entry.native();
  auto scheme = text.find("://");
  if (scheme == std::string::npos) return entry;
  std::string lower = text.substr(0, scheme);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower != "file") return std::nullopt;
  std::string rest = text.substr(scheme + 3);
  if (rest.starts_with("localhost/")) rest.erase(0, 9);
  if (!rest.starts_with('/')) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  return fs::path(out);
}

// Reads up to `size` bytes, looping over short reads; -1 on error.
ssize_t read_full(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Whether the picked file `a` and the copy `b` in `folder` hold the same bytes. Unreadable counts as different.
bool same_bytes(const fs::path& a, const base::Dir& folder, const std::string& b) {
  base::Fd fa(base::open_regular(a, O_RDONLY, 0, base::Follow::Yes).value_or(-1));
  base::Fd fb(folder.open_regular(b, O_RDONLY).value_or(-1));
  if (!fa || !fb) return false;
  auto ba = std::make_unique<char[]>(kCopyChunk);
  auto bb = std::make_unique<char[]>(kCopyChunk);
  for (;;) {
    ssize_t na = read_full(fa.get(), ba.get(), kCopyChunk);
    ssize_t nb = read_full(fb.get(), bb.get(), kCopyChunk);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (!std::equal(ba.get(), ba.get() + na, bb.get())) return false;
  }
}

// Copies the picked file into a part file made afresh in the checked copies folder: whatever stood at the part's
// name is set aside, never written through, waited on or deleted. A failed copy removes only the part it made.
base::Status copy_bytes(const fs::path& source, const base::Dir& folder, const std::string& part) {
  VEL_TRY(int in_fd, base::open_regular(source, O_RDONLY, 0, base::Follow::Yes));
  base::Fd in(in_fd);
  VEL_TRY(int out_fd, base::create_fresh(folder, part, "studio", 0666));
  base::Fd out(out_fd);
  auto copied = [&]() -> base::Status {
    auto buf = std::make_unique<char[]>(kCopyChunk);
    for (;;) {
      ssize_t n = read_full(in.get(), buf.get(), kCopyChunk);
      if (n < 0) return base::fail(base::errno_text(errno));
      if (n == 0) break;
      VEL_TRYV(base::write_all(out.get(), std::string_view(buf.get(), static_cast<std::size_t>(n))));
    }
    if (::close(out.release()) != 0) return base::fail(base::errno_text(errno));
    return {};
  }();
  if (!copied) (void)folder.unlink(part);
  return copied;
}

std::string six_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

}  // namespace

const ImportKind kVideo{"Video", kVideoExtensions};
const ImportKind kAudio{"Audio", kAudioExtensions};

nlohmann::ordered_json to_json(const ImportedMedia& media) {
  nlohmann::ordered_json j;
  j["path"] = media.path;
  j["name"] = media.name;
  j["sizeBytes"] = media.size_bytes;
  return j;
}

bool has_extension(const fs::path& path, std::span<const std::string_view> extensions) {
  auto ext = extension_of(path);
  if (!ext || !base::valid_utf8(*ext)) return false;
  for (auto& c : *ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(extensions.begin(), extensions.end(), *ext) != extensions.end();
}

namespace {

// The copies folder, open, only when a real folder stands at its name: a link there may lead to the user's files.
base::Result<base::Dir> copies_folder(shell::App& app) {
  const auto& data = app.folders().data;
  if (data.empty()) return base::fail("unknown path");
  VEL_TRY(auto dir, base::Dir::make(data / "studio-media"));
  return dir;
}

}  // namespace

base::Result<fs::path> copies_dir(shell::App& app) {
  VEL_TRY(auto dir, copies_folder(app));
  return dir.path();
}

std::vector<fs::path> read_list(shell::App& app) {
  const auto& data = app.folders().data;
  if (data.empty()) return {};
  auto text = base::read_file(data / "studio-media.json");
  if (!text) return {};
  auto doc = base::json::parse_strict(*text);
  if (!doc || !doc->is_array()) return {};
  std::vector<fs::path> out;
  for (const auto& v : *doc) {
    if (!v.is_string()) return {};
    out.emplace_back(v.get<std::string>());
  }
  return out;
}

base::Result<fs::path> readable_media(shell::App& app, std::string_view path) {
  const auto not_found = [] { return base::fail("mediaNotFound"); };
  auto c = base::canonical(fs::path(std::string(path)));
  if (!c) return not_found();
  std::error_code ec;
  if (!fs::is_regular_file(*c, ec)) return not_found();
  for (const auto& entry : read_list(app)) {
    if (auto listed = remembered_media(entry); listed && *listed == *c) return *c;
  }
  if (auto clips = recorder::clips_dir(app)) {
    if (auto dir = base::canonical(*clips); dir && base::within(*c, *dir)) return *c;
  }
  if (auto copies = copies_dir(app)) {
    if (auto dir = base::canonical(*copies); dir && base::within(*c, *dir)) return *c;
  }
  return not_found();
}

void allow_remembered(shell::App& app) {
  if (auto dir = copies_dir(app)) (void)app.asset_scope().allow_directory(*dir, true);
  for (const auto& entry : read_list(app)) {
    // The list is a file anyone with our permissions may edit; only media files join the scope, never a folder
    // or a link to something else.
    if (auto media = remembered_media(entry)) (void)app.asset_scope().allow_file(*media);
  }
}

base::Result<fs::path> copy_into(const fs::path& source, const fs::path& folder) {
  VEL_TRY(auto dir, base::Dir::open(folder));
  std::error_code ec;
  auto length = fs::file_size(source, ec);
  if (ec) return base::fail(base::errno_text(ec.value()));
  const std::string stem = stem_of(source);
  const auto ext = extension_of(source);
  const std::string suffix = ext ? "." + base::lossy_utf8(*ext) : std::string();
  for (std::uint64_t n = 1;; ++n) {
    std::string name = n == 1 ? stem + suffix : stem + " " + std::to_string(n) + suffix;
    auto st = dir.entry(name);
    if (!st) {
      const std::string part = fs::path(name).replace_extension("part").native();
      VEL_TRYV(copy_bytes(source, dir, part));
      // A file that took the name meanwhile is never replaced: the copy tries the next name instead.
      auto placed = dir.rename_no_replace(part, name);
      if (placed) return dir.path() / name;
      (void)dir.unlink(part);
      if (placed.error().number == EEXIST) continue;
      return base::fail(placed.error());
    }
    // A name already taken is reused only for the very same bytes: a different file of equal length is a
    // different clip and gets a name of its own.
    if (S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) == length && same_bytes(source, dir, name))
      return dir.path() / name;
  }
}

base::Result<std::vector<ImportedMedia>> import(shell::App& app, const ImportKind& kind) {
  shell::FileFilter filter{std::string(kind.filter), {}};
  for (auto e : kind.extensions) filter.extensions.emplace_back(e);
  auto picked = app.dialogs().pick_files(filter, true);
  std::vector<fs::path> kept;
  if (picked) {
    for (const auto& entry : *picked) {
      auto path = local_path(entry);
      std::error_code ec;
      if (path && fs::is_regular_file(*path, ec) && has_extension(*path, kind.extensions)) kept.push_back(*path);
    }
  }
  if (kept.empty()) return std::vector<ImportedMedia>{};
  VEL_TRY(auto dir, copies_dir(app));
  VEL_TRYV(app.asset_scope().allow_directory(dir, true));
  std::vector<ImportedMedia> out;
  for (const auto& source : kept) {
    VEL_TRY(auto copy, copy_into(source, dir));
    std::error_code ec;
    auto size = fs::file_size(copy, ec);
    out.push_back({base::lossy_utf8(copy.native()), base::lossy_utf8(source.filename().native()), ec ? 0 : size});
  }
  return out;
}

std::vector<std::string> extract_args(const fs::path& source, std::uint32_t sample_rate, std::uint32_t channels,
                                      double from, double to) {
  return {"-hide_banner", "-nostdin", "-loglevel", "error", "-ss", six_decimals(from), "-t", six_decimals(to - from),
          "-i", base::lossy_utf8(source.native()), "-map", "0:a:0", "-vn", "-ac", std::to_string(channels), "-ar",
          std::to_string(sample_rate), "-f", "f32le", "pipe:1"};
}

base::Result<std::string> audio_extract(shell::App& app, std::string_view path, double from, double to,
                                        std::uint32_t sample_rate, std::uint32_t channels) {
  VEL_TRY(auto source, readable_media(app, path));
  bool in_range = std::isfinite(from) && std::isfinite(to) && from >= 0 && from < to && to - from <= kLongestExtract &&
                  sample_rate >= 8000 && sample_rate <= 192000 && (channels == 1 || channels == 2);
  if (!in_range) return base::fail("badRange");
  base::Command c(recorder::ffmpeg_path(), extract_args(source, sample_rate, channels, from, to));
  c.capture_stderr = false;
  VEL_TRY(auto out, base::run(c, std::nullopt, kExtractLimit));
  return std::move(out.out);
}

}  // namespace studio_media
