/*
 * Receives a studio export as a stream of byte chunks and turns it into a clip of the library.
 * open picks a free timestamped name in the clips folder, creates its ".part" file exclusively and
 * records the descriptor in the shared table under a new id. write places each chunk at the offset
 * its headers give, holding the table's lock. finish takes the entry out of the table, syncs and
 * closes the file, moves it to its final name without replacing anything, then adds its details,
 * poster and a clip-saved event. abort drops the entry and deletes its part file.
 */
#include "studio_export/studio_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "clip_meta/clip_meta.hpp"

namespace studio_export {

namespace fs = std::filesystem;

namespace {

// Error text shared by write's range checks on the id, the position and the chunk's end.
constexpr std::string_view kTooLarge = "number too large to fit in target type";

// A header's unsigned decimal value: visible ASCII only, an optional single "+", digits, no overflow.
std::optional<std::uint64_t> header_number(const std::map<std::string, std::string>& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  std::string_view v = it->second;
  for (char c : v) {
    // Space, control characters and non-ASCII bytes fail anywhere in the value, so " 12" and "1 2"
    // are both refused.
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  // Only one "+" is dropped: "++5" leaves "+5", whose "+" then fails the digit check.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Refuses n*10+d above the maximum without computing it: for "18446744073709551616",
    // n=1844674407370955161 and d=6 at the last digit, and (max-6)/10 = 1844674407370955160 is
    // smaller, so the value is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// symlink_status does not follow links, so a link counts by its own presence rather than by its
// target's.
bool taken(const fs::path& p) {
  std::error_code ec;
  // A dangling link counts as taken: nothing is ever created through one.
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// Moved-from entries hold -1, so each descriptor is closed once.
Open::~Open() {
  if (fd >= 0) ::close(fd);
}

// The descriptor already held is closed before the other's is taken; the other is left with -1.
Open& Open::operator=(Open&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    part = std::move(o.part);
    final_path = std::move(o.final_path);
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}

nlohmann::ordered_json to_json(const ExportFile& file) { return {{"id", file.id}}; }

// Appends to the whole file name rather than replacing the extension: "a.mp4" becomes
// "a.mp4.part".
fs::path part_of(const fs::path& path) {
  fs::path out = path;
  out += ".part";
  return out;
}

base::Result<ExportFile> open(shell::App& app, StudioExports& exports) {
  VEL_TRY(auto dir, recorder::clips_dir(app));
  const std::string stem = "Velmorak_Studio_" + base::local_time("%Y-%m-%d_%H-%M-%S");
  int fd = -1;
  fs::path final_path;
  // n=1 gives "<stem>.mp4", then "<stem>_2.mp4", "<stem>_3.mp4", and so on; a name counts as free
  // only when neither it nor its part exists.
  for (std::uint64_t n = 1;; ++n) {
    final_path = dir / (n == 1 ? stem + ".mp4" : stem + "_" + std::to_string(n) + ".mp4");
    if (taken(final_path) || taken(part_of(final_path))) continue;
    // Exclusive and without following links, so a file or link planted at the name is never written through.
    auto created = base::create_exclusive(part_of(final_path), 0666);
    if (created) {
      fd = *created;
      break;
    }
    // EEXIST means the name was taken between the check and the create, so the next number is
    // tried; any other error ends open.
    if (created.error().number != EEXIST) return base::fail(created.error());
  }
  Open entry(part_of(final_path), final_path, fd);
  // The id comes from the atomic counter, outside the lock; insert_or_assign replaces any entry
  // still held under the same id.
  std::uint32_t id = exports.next_id.fetch_add(1);
  {
    std::lock_guard lock(exports.mu);
    exports.open.insert_or_assign(id, std::move(entry));
  }
  return ExportFile{id};
}

base::Status write(StudioExports& exports, const std::map<std::string, std::string>& headers,
                   const std::string* body) {
  auto id = header_number(headers, "x-export-id");
  if (!id) return base::fail("missing x-export-id");
  // Table keys are 32-bit, so a larger id is refused here rather than truncated.
  if (*id > std::numeric_limits<std::uint32_t>::max()) return base::fail(std::string(kTooLarge));
  auto position = header_number(headers, "x-position");
  if (!position) return base::fail("missing x-position");
  // File offsets are signed 64-bit: a larger position must not wrap into a negative one.
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (*position > kMaxOffset) return base::fail(std::string(kTooLarge));
  if (body == nullptr) return base::fail("expected raw bytes");
  // Checked by subtraction so the sum cannot overflow: with position = max-10, an 11-byte chunk is
  // refused.
  if (body->size() > kMaxOffset - *position) return base::fail(std::string(kTooLarge));

  // The lock is held for the whole chunk, so finish and abort cannot close or remove this
  // descriptor mid-write; chunks of all exports run one at a time.
  std::lock_guard lock(exports.mu);
  auto it = exports.open.find(static_cast<std::uint32_t>(*id));
  if (it == exports.open.end()) return base::fail("unknown export");
  const char* p = body->data();
  std::size_t left = body->size();
  auto at = static_cast<off_t>(*position);
  // pwrite leaves the file offset alone, so chunks may arrive in any order; short writes continue
  // and EINTR retries. An empty body writes nothing and succeeds.
  while (left > 0) {
    ssize_t n = ::pwrite(it->second.fd, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errno_text(errno));
    p += n;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

base::Result<recorder::ClipFile> finish(shell::App& app, StudioExports& exports, const Finish& args) {
  std::optional<Open> entry;
  {
    std::lock_guard lock(exports.mu);
    auto it = exports.open.find(args.id);
    if (it == exports.open.end()) return base::fail("unknown export");
    // Once the entry is moved out and erased, later writes for this id fail with "unknown export"
    // and abort does nothing; an early return below closes the descriptor through Open's
    // destructor.
    entry.emplace(std::move(it->second));
    exports.open.erase(it);
  }
  // The data is synced before the rename, so the final name never appears ahead of its bytes.
  if (::fsync(entry->fd) != 0) return base::fail(base::errno_text(errno));
  // Taken out of the entry first, so the destructor does not close it a second time.
  int fd = std::exchange(entry->fd, -1);
  if (::close(fd) != 0) return base::fail(base::errno_text(errno));
  // Never over an existing file: a clip that appeared under the name meanwhile is the user's and stays.
  VEL_TRYV(base::rename_no_replace(entry->part, entry->final_path));

  clip_meta::ClipMeta meta;
  meta.duration_seconds = args.duration_seconds;
  meta.width = args.width;
  meta.height = args.height;
  meta.watermark = args.watermark;
  // A corner is recorded only for a watermarked export.
  if (args.watermark) meta.watermark_corner = args.watermark_corner;
  clip_meta::write(entry->final_path, meta);

  recorder::make_poster(entry->final_path);
  auto clip = recorder::clip_file(entry->final_path);
  // The file already carries its final name at this point; the failure is only reported.
  if (!clip) return base::fail("saveFailed");
  app.emit("recorder://clip-saved", recorder::to_json(*clip));
  return *clip;
}

void abort(StudioExports& exports, std::uint32_t id) {
  std::lock_guard lock(exports.mu);
  auto it = exports.open.find(id);
  if (it == exports.open.end()) return;
  std::error_code ec;
  fs::remove(it->second.part, ec);
  exports.open.erase(it);
}

}  // namespace studio_export
