// The time stamps of the MPEG-TS parts a join is made of, so the join can lay every part where its own time stamps
// put it instead of after the previous part's longest stream.
//
// The capture encoder stamps its segments on one continuous clock for as long as it runs. The joiner, left to
// itself, starts each part where the previous one's last stream ended (sound and picture never end together), so
// the picture gains a few hundredths of a second at every join while the sound plays on; over a long clip the
// picture falls far behind. Reading the first and last stamps of each part tells how far apart consecutive parts
// really begin, and whether the next part still runs on the same clock (after an encoder restart it starts again).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "base/fs.hpp"
#include "recorder/internal.hpp"

namespace recorder {

namespace {

constexpr std::size_t kPacket = 188;
constexpr std::uint64_t kWrap = 1ull << 33;  // presentation stamps are 33-bit, 90 kHz
constexpr std::int64_t kTicksPerSecond = 90000;
// One read, a whole number of packets.
constexpr std::size_t kChunk = kPacket * 348;
// How far into a part its streams' first stamps are looked for: a key frame comes first and can be large.
constexpr std::uint64_t kHeadLimit = 16u << 20;
// How much of a part's end is looked at first, and at most.
constexpr std::uint64_t kTailFirst = 256u << 10;
constexpr std::uint64_t kTailLimit = 16u << 20;

// The signed distance from `a` to `b` on the 33-bit clock.
std::int64_t ahead(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t d = (b - a) & (kWrap - 1);
  return d >= kWrap / 2 ? static_cast<std::int64_t>(d) - static_cast<std::int64_t>(kWrap)
                        : static_cast<std::int64_t>(d);
}

std::uint16_t pid_of(const std::uint8_t* p) { return static_cast<std::uint16_t>(((p[1] & 0x1f) << 8) | p[2]); }

// The payload of one packet and whether a unit (a PES packet or a table section) begins in it; empty when the
// packet carries none or is malformed.
std::span<const std::uint8_t> payload(const std::uint8_t* p, bool& unit_start) {
  if (p[0] != 0x47) return {};
  unit_start = (p[1] & 0x40) != 0;
  const int control = (p[3] >> 4) & 3;
  std::size_t at = 4;
  if (control == 0 || control == 2) return {};
  if (control == 3) {
    at += 1 + static_cast<std::size_t>(p[4]);
    if (at >= kPacket) return {};
  }
  return {p + at, kPacket - at};
}

// The presentation stamp of a PES packet that begins in `pl`.
std::optional<std::uint64_t> pes_stamp(std::span<const std::uint8_t> pl) {
  if (pl.size() < 14 || pl[0] != 0 || pl[1] != 0 || pl[2] != 1) return std::nullopt;
  switch (pl[3]) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      return std::nullopt;  // stream kinds without the optional header
    default:
      break;
  }
  if ((pl[6] & 0xC0) != 0x80 || (pl[7] & 0x80) == 0 || pl[8] < 5) return std::nullopt;
  const std::uint8_t* t = pl.data() + 9;
  return (static_cast<std::uint64_t>((t[0] >> 1) & 7) << 30) | (static_cast<std::uint64_t>(t[1]) << 22) |
         (static_cast<std::uint64_t>(t[2] >> 1) << 15) | (static_cast<std::uint64_t>(t[3]) << 7) |
         static_cast<std::uint64_t>(t[4] >> 1);
}

// A table section of kind `table` that begins and ends in `pl`; the encoder writes its tables one packet each.
std::span<const std::uint8_t> section(std::span<const std::uint8_t> pl, std::uint8_t table) {
  if (pl.empty()) return {};
  const std::size_t at = 1 + static_cast<std::size_t>(pl[0]);
  if (at + 3 > pl.size() || pl[at] != table) return {};
  const std::size_t length = (static_cast<std::size_t>(pl[at + 1] & 0x0f) << 8) | pl[at + 2];
  if (length < 9 || at + 3 + length > pl.size()) return {};
  return pl.subspan(at, 3 + length);
}

struct Scan {
  std::optional<std::uint16_t> pmt_pid;
  std::optional<std::vector<std::uint16_t>> streams;  // the program's elementary streams, once its table was read
  std::vector<std::pair<std::uint16_t, std::uint64_t>> firsts;  // the first stamp of each stream seen
  std::optional<std::uint64_t> last;                            // the latest stamp of the tail, once it is read

  bool wanted(std::uint16_t pid) const {
    return !streams || std::find(streams->begin(), streams->end(), pid) != streams->end();
  }
  bool head_done() const {
    return streams && !streams->empty() &&
           std::all_of(streams->begin(), streams->end(), [&](std::uint16_t pid) {
             return std::any_of(firsts.begin(), firsts.end(), [&](const auto& f) { return f.first == pid; });
           });
  }
  std::optional<std::uint64_t> first() const {
    if (firsts.empty()) return std::nullopt;
    const std::uint64_t ref = firsts.front().second;
    std::int64_t least = 0;
    for (const auto& f : firsts) least = std::min(least, ahead(ref, f.second));
    return (ref + static_cast<std::uint64_t>(least + static_cast<std::int64_t>(kWrap))) & (kWrap - 1);
  }

  void head_packet(const std::uint8_t* p) {
    bool start = false;
    auto pl = payload(p, start);
    if (pl.empty() || !start) return;
    const std::uint16_t pid = pid_of(p);
    if (pid == 0) {
      if (pmt_pid) return;
      auto s = section(pl, 0x00);
      for (std::size_t i = 8; i + 4 + 4 <= s.size(); i += 4) {  // the last four bytes are the checksum
        const unsigned program = (static_cast<unsigned>(s[i]) << 8) | s[i + 1];
        if (program == 0) continue;  // the network's table, not a program
        pmt_pid = static_cast<std::uint16_t>(((s[i + 2] & 0x1f) << 8) | s[i + 3]);
        break;
      }
      return;
    }
    if (pmt_pid && pid == *pmt_pid) {
      if (streams) return;
      auto s = section(pl, 0x02);
      if (s.size() < 16) return;
      const std::size_t info = (static_cast<std::size_t>(s[10] & 0x0f) << 8) | s[11];
      std::vector<std::uint16_t> found;
      for (std::size_t i = 12 + info; i + 5 <= s.size() - 4;) {
        found.push_back(static_cast<std::uint16_t>(((s[i + 1] & 0x1f) << 8) | s[i + 2]));
        i += 5 + ((static_cast<std::size_t>(s[i + 3] & 0x0f) << 8) | s[i + 4]);
      }
      streams = std::move(found);
      return;
    }
    if (!wanted(pid)) return;
    if (std::any_of(firsts.begin(), firsts.end(), [&](const auto& f) { return f.first == pid; })) return;
    if (auto t = pes_stamp(pl)) firsts.emplace_back(pid, *t);
  }

  void tail_packet(const std::uint8_t* p, std::uint64_t ref) {
    bool start = false;
    auto pl = payload(p, start);
    if (pl.empty() || !start) return;
    const std::uint16_t pid = pid_of(p);
    if (pid == 0 || (pmt_pid && pid == *pmt_pid) || !wanted(pid)) return;
    auto t = pes_stamp(pl);
    if (!t) return;
    if (!last || ahead(ref, *t) > ahead(ref, *last)) last = *t;
  }
};

class Reader {
 public:
  // A part is a file of ours: never read through a link, never waited on as a pipe.
  explicit Reader(const std::filesystem::path& path) : fd_(base::open_regular(path, O_RDONLY).value_or(-1)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::uint64_t size() const { return size_; }

  // Calls `each` for every whole packet in [from, to); false when the part cannot be read.
  template <class F>
  bool packets(std::uint64_t from, std::uint64_t to, F&& each) {
    to = std::min(to, size_ - size_ % kPacket);
    while (from < to) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - from));
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = ::pread(fd_, buf_.data() + got, want - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
      }
      for (std::size_t at = 0; at + kPacket <= got; at += kPacket)
        if (each(buf_.data() + at)) return true;
      from += got;
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kChunk);
};

}  // namespace

PartTimes part_times(const std::filesystem::path& part) {
  Reader reader(part);
  Scan scan;
  PartTimes out;
  if (reader.size() < kPacket) return out;
  reader.packets(0, kHeadLimit, [&](const std::uint8_t* p) {
    scan.head_packet(p);
    return scan.head_done();
  });
  out.first = scan.first();
  if (!out.first) return out;
  // The end of a part is its last few frames; a part whose last frame is larger than the window is read further
  // back.
  for (std::uint64_t window = kTailFirst; !scan.last; window *= 2) {
    const std::uint64_t whole = reader.size() - reader.size() % kPacket;
    const std::uint64_t from = whole > window ? whole - window : 0;
    if (!reader.packets(from, whole, [&](const std::uint8_t* p) {
          scan.tail_packet(p, *out.first);
          return false;
        }))
      break;
    if (from == 0 || window >= kTailLimit) break;
  }
  out.last = scan.last;
  return out;
}

std::vector<std::optional<std::chrono::microseconds>> part_durations(const std::vector<PartTimes>& times) {
  std::vector<std::optional<std::chrono::microseconds>> out(times.size());
  // Positions are rounded from the start of each unbroken run, so rounding never adds up over many parts.
  auto micros = [](std::uint64_t ticks) { return static_cast<std::int64_t>((ticks * 200 + 9) / 18); };
  std::uint64_t at = 0;  // ticks from the start of the current run to the current part
  for (std::size_t k = 0; k + 1 < times.size(); ++k) {
    const PartTimes& a = times[k];
    const PartTimes& b = times[k + 1];
    bool same_clock = a.first && a.last && b.first;
    std::int64_t step = 0;
    if (same_clock) {
      step = ahead(*a.first, *b.first);
      const std::int64_t after_end = ahead(*a.last, *b.first);
      // The next part of the same encoder run begins about where this one ends. A restarted encoder starts its
      // clock again, so its first part begins at or before the start of any part of the run before it.
      same_clock = step >= kTicksPerSecond / 2 && after_end >= -kTicksPerSecond && after_end <= kTicksPerSecond;
    }
    if (!same_clock) {
      at = 0;  // the joiner measures this part itself
      continue;
    }
    const auto next = at + static_cast<std::uint64_t>(step);
    out[k] = std::chrono::microseconds(micros(next) - micros(at));
    at = next;
  }
  return out;
}

}  // namespace recorder
