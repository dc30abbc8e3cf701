// Listing FACEIT demos: names in the Downloads folder, one file per match, the map from each demo's header.
#include "demo_movie/faceit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "demo_movie/faceit_stream.hpp"
#include "demo_parser/proto/demo.hpp"

namespace demo_movie::faceit {

namespace {

// The eight leading bytes a demo must begin with, the trailing NUL included; the explicit length
// keeps that NUL inside the view.
constexpr std::string_view kSignature{"PBDEMS2\0", 8};
// Headers are looked for in at most 64 KiB of decoded demo, so map_from_header fails when the
// header message reaches past that.
constexpr std::size_t kHeaderPeek = 64 * 1024;
// A listing keeps at most 20 candidates and skips any file last written more than 30 days before
// `now`.
constexpr std::size_t kMaxListed = 20;
constexpr auto kMaxAge = std::chrono::seconds(30 * 24 * 3600);

// Only lowercase hex passes; key_of has lowered the name already, and looks_like_key refuses
// uppercase before it gets here.
bool hex_lower_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Decimal digits only, with a length inside [min, max] inclusive; an empty view passes only when
// min is 0.
bool digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The copy number a browser adds to a repeated download ("name (2).dem") comes off the stem.
std::string_view without_copy_number(std::string_view stem) {
  // rfind starts at close - 2, so the " (" must end before the ')'. For "ab (12)", close is 6 and
  // open is 2; the digits "12" are checked and "ab" comes back. "ab ()" has no digits and stays
  // whole.
  if (stem.size() < 3 || stem.back() != ')') return stem;
  const std::size_t close = stem.size() - 1;
  const std::size_t open = stem.rfind(" (", close - 2);
  if (open == std::string_view::npos) return stem;
  if (!digits(stem.substr(open + 2, close - open - 2), 1, 4)) return stem;
  return stem.substr(0, open);
}

// The name is lowercased first, so the suffix and prefix tests ignore case and the returned key is
// lowercase. For example, "1-<uuid>-3-7 (2).DEM.ZST" gives "<uuid>-3-7" with Zstd.
std::optional<std::pair<std::string, Packing>> key_of(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view stem = name;
  Packing packing;
  if (stem.ends_with(".dem.zst")) {
    packing = Packing::Zstd;
    stem.remove_suffix(8);
  } else if (stem.ends_with(".dem.gz")) {
    packing = Packing::Gzip;
    stem.remove_suffix(7);
  } else if (stem.ends_with(".dem")) {
    packing = Packing::Plain;
    stem.remove_suffix(4);
  } else {
    return std::nullopt;
  }
  // The copy number comes off before the prefix check, so "1-k (2).dem" and "1-k.dem" share one
  // key and compete through replaces.
  stem = without_copy_number(stem);
  if (!stem.starts_with("1-")) return std::nullopt;
  stem.remove_prefix(2);
  if (!looks_like_key(stem)) return std::nullopt;
  return std::pair{std::string(stem), packing};
}

// A plain or packed candidate beats the other kind only by being plain; within one kind the later file wins.
bool replaces(const Found& fresh, const Found& kept) {
  const bool fresh_plain = fresh.packing == Packing::Plain, kept_plain = kept.packing == Packing::Plain;
  if (fresh_plain != kept_plain) return fresh_plain;
  // Only a strictly newer time wins, so when the times are equal the file seen first stays.
  return fresh.modified > kept.modified;
}

// Reads a base-128 varint as protobuf writes it and advances `at`. It gives none when the bytes
// run out, or when the tenth byte holds more than the single bit left in 64.
std::optional<std::uint64_t> varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    const auto b = static_cast<unsigned char>(bytes[at++]);
    if (i == 9 && b > 1) return std::nullopt;
    v |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  return std::nullopt;
}

// Map names are limited to ASCII letters, digits and _ - . /; any other character makes the map
// unknown.
bool map_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == '/';
}

// Reads up to kHeaderPeek bytes in 8 KiB pieces and retries on EINTR; a short file gives a shorter
// string, and a read error gives none.
std::optional<std::string> peek_plain(int fd) {
  std::string out(kHeaderPeek, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, std::min<std::size_t>(8192, out.size() - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The same loop over a decoder: a decode error gives none, and a zero-length read ends early with
// what has been decoded so far.
std::optional<std::string> peek_decoded(stream::Decoder& decoder) {
  std::string out(kHeaderPeek, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = decoder.read(out.data() + got, out.size() - got);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

}  // namespace

nlohmann::ordered_json FaceitDemo::to_json() const {
  nlohmann::ordered_json j;
  j["key"] = key;
  j["time"] = time;
  j["sizeBytes"] = size_bytes;
  // A map that is not known is written as JSON null rather than left out.
  j["map"] = map ? nlohmann::ordered_json(*map) : nlohmann::ordered_json(nullptr);
  j["packed"] = packed;
  return j;
}

bool looks_like_key(std::string_view text) {
  // Accepts "<8-4-4-4-12 lowercase hex>-<n>-<n>" where each n is 1 to 4 digits; the last two
  // dashes are found from the right.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return false;
  const std::size_t b = text.rfind('-');
  // b == 0 is refused so that b - 1 in the next search cannot wrap around.
  if (b == std::string_view::npos || b == 0) return false;
  const std::size_t a = text.rfind('-', b - 1);
  if (a == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, a), group_a = text.substr(a + 1, b - a - 1),
                         group_b = text.substr(b + 1);
  if (head.empty() || !digits(group_a, 1, 4) || !digits(group_b, 1, 4)) return false;
  static constexpr std::size_t kLengths[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    // The fifth group runs to the end of the head, so extra dashes there make it the wrong length
    // instead of being ignored.
    const std::size_t end = i < 4 ? head.find('-', at) : head.size();
    if (end == std::string_view::npos) return false;
    const std::string_view part = head.substr(at, end - at);
    if (part.size() != kLengths[i] || !hex_lower_only(part)) return false;
    at = end + 1;
  }
  return true;
}

std::vector<Found> scan(const std::optional<std::filesystem::path>& downloads, Time now) {
  std::vector<Found> kept;
  // A missing folder, a folder that cannot be opened, or an iteration error partway gives whatever
  // was gathered so far; no error is reported.
  if (!downloads) return kept;
  std::error_code ec;
  std::filesystem::directory_iterator it(*downloads, ec), end;
  if (ec) return kept;
  std::map<std::string, Found> by_key;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    const std::string name = path.filename().native();
    if (!base::valid_utf8(name)) continue;
    auto key = key_of(name);
    if (!key) continue;
    std::error_code stat_ec;
    auto status = std::filesystem::status(path, stat_ec);
    // status follows links, so a link that resolves to a regular file is listed, while pipes,
    // devices and folders are not.
    if (stat_ec || !std::filesystem::is_regular_file(status)) continue;
    const auto size = std::filesystem::file_size(path, stat_ec);
    if (stat_ec) continue;
    const auto written = std::filesystem::last_write_time(path, stat_ec);
    if (stat_ec) continue;
    const Time modified = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::file_clock::to_sys(written));
    // Age is measured from the caller's `now`; a file dated in the future has a negative age and
    // is kept.
    if (now - modified > kMaxAge) continue;
    Found fresh{key->first, path, modified, size, key->second};
    // try_emplace keeps the first file seen for each key, and a later one overwrites it only when
    // replaces says so.
    auto [slot, inserted] = by_key.try_emplace(fresh.key, fresh);
    if (!inserted && replaces(fresh, slot->second)) slot->second = std::move(fresh);
  }
  for (auto& [key, found] : by_key) kept.push_back(std::move(found));
  // Newest first, with ties broken by key so the order stays stable; the cut to 20 happens after
  // sorting, so the oldest files are the ones dropped.
  std::sort(kept.begin(), kept.end(), [](const Found& a, const Found& b) {
    if (a.modified != b.modified) return a.modified > b.modified;
    return a.key < b.key;
  });
  if (kept.size() > kMaxListed) kept.resize(kMaxListed);
  return kept;
}

int open_download(const std::filesystem::path& path) {
  return base::open_regular(path, O_RDONLY, 0, base::Follow::Yes).value_or(-1);
}

bool has_magic(const std::filesystem::path& path, bool own) {
  stream::Fd fd(own ? base::open_regular(path, O_RDONLY).value_or(-1) : open_download(path));
  if (fd.get() < 0) return false;
  char head[8];
  std::size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd.get(), head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    // A file shorter than eight bytes, or a read error, counts as having no signature.
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(head, sizeof head) == kSignature;
}

std::optional<std::string> map_from_header(std::string_view bytes) {
  if (bytes.size() < 16 || bytes.substr(0, 8) != kSignature) return std::nullopt;
  // After the signature, reading resumes at byte 16. The first message must be command 1, and its
  // size must fit in the bytes that remain before its payload is decoded as the file header.
  std::size_t at = 16;
  auto command = varint(bytes, at);
  auto tick = varint(bytes, at);
  auto size = varint(bytes, at);
  if (!command || !tick || !size || *command != 1 || *size > bytes.size() - at) return std::nullopt;
  auto header = demo_parser::common::CDemoFileHeader::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data() + at), static_cast<std::size_t>(*size)));
  if (!header || !header->map_name) return std::nullopt;
  const std::string& map = *header->map_name;
  // An empty map name, one over 64 characters, or one with any other character is treated as
  // unknown.
  if (map.empty() || map.size() > 64 || !std::all_of(map.begin(), map.end(), map_char)) return std::nullopt;
  return map;
}

std::optional<std::string> read_header(const std::filesystem::path& path, Packing packing) {
  stream::Fd fd(open_download(path));
  if (fd.get() < 0) return std::nullopt;
  // Plain files are read raw. Packed ones decode only from the start, with the small peek window,
  // and a zstd file whose first frame is skippable, uses a dictionary or needs a larger window
  // gives none.
  if (packing == Packing::Plain) return peek_plain(fd.get());
  stream::Source source(fd.get(), 0, nullptr);
  stream::Input in(source, 8192);
  if (packing == Packing::Gzip) {
    stream::GzipMembers members(in);
    return peek_decoded(members);
  }
  if (!stream::acceptable_frame(in, stream::kPeekWindow)) return std::nullopt;
  auto ctx = stream::zstd_context(stream::kPeekWindow);
  if (!ctx) return std::nullopt;
  stream::ZstdFrame frame(in, ctx.get());
  return peek_decoded(frame);
}

std::vector<FaceitDemo> Listed::list(const std::optional<std::filesystem::path>& downloads, Time now) {
  std::vector<FaceitDemo> out;
  std::map<std::string, std::pair<std::filesystem::path, Packing>> fresh_paths;
  for (const Found& found : scan(downloads, now)) {
    // The outer optional says whether the cache had an entry, and the inner one is the map stored
    // there, which may be unknown, so a failed read is cached as well.
    std::optional<std::optional<std::string>> cached;
    {
      std::lock_guard lock(headers_mu_);
      auto it = headers_.find(found.path);
      // An entry is reused only while the file's size and modification time match the ones
      // recorded with it.
      if (it != headers_.end() && it->second.size == found.size && it->second.modified == found.modified) {
        cached = it->second.map;
      }
    }
    std::optional<std::string> map;
    if (cached) {
      map = *cached;
    } else {
      header_reads_.fetch_add(1);
      // The header is read without holding the lock, so other listings are not blocked while a
      // file is decoded.
      if (auto bytes = read_header(found.path, found.packing)) map = map_from_header(*bytes);
      std::lock_guard lock(headers_mu_);
      headers_[found.path] = Header{found.size, found.modified, map};
    }
    // A time before the epoch is reported as 0.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(found.modified.time_since_epoch()).count();
    out.push_back(FaceitDemo{found.key, seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0, found.size,
                             std::move(map), found.packing != Packing::Plain});
    fresh_paths[found.key] = {found.path, found.packing};
  }
  {
    std::lock_guard lock(headers_mu_);
    // Cache entries for paths missing from this listing are dropped, so headers_ holds only files
    // of the latest listing.
    std::erase_if(headers_, [&](const auto& entry) {
      return std::none_of(fresh_paths.begin(), fresh_paths.end(),
                          [&](const auto& p) { return p.second.first == entry.first; });
    });
  }
  {
    std::lock_guard lock(paths_mu_);
    // paths_ is replaced as a whole, so path() finds only keys of the latest listing.
    paths_ = std::move(fresh_paths);
  }
  return out;
}

std::optional<std::pair<std::filesystem::path, Packing>> Listed::path(std::string_view key) const {
  // Stored keys are lowercase, and an uppercase key is refused here rather than folded.
  if (!looks_like_key(key)) return std::nullopt;
  std::lock_guard lock(paths_mu_);
  auto it = paths_.find(std::string(key));
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<std::mutex> Listed::key_lock(const std::string& key) {
  std::lock_guard lock(keys_mu_);
  // Entries that no caller holds any more are pruned on each call. The returned shared_ptr keeps
  // the mutex alive, so every caller for one key gets the same mutex while any of them holds it.
  std::erase_if(keys_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = keys_[key];
  auto held = slot.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    slot = held;
  }
  return held;
}

}  // namespace demo_movie::faceit
