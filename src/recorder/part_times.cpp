// The time stamps of the MPEG-TS parts a join is made of, so the join can lay every part where its own time stamps
// put it instead of after the previous part's longest stream.
//
// The capture encoder stamps its segments on one continuous clock for as long as it runs. The joiner, left to
// itself, starts each part where the previous one's last stream ended (sound and picture never end together), so
// the picture gains a few hundredths of a second at every join while the sound plays on; over a long clip the
// picture falls far behind. Reading the first and last stamps of each part tells how far apart consecutive parts
// really begin, and whether the next part still runs on the same clock (after an encoder restart it starts again).
//
// A part whose encoder was killed while writing it ends inside a frame. The joiner would copy that frame into every
// clip made with the part (decode errors, a jump in the picture's stamps), so such a part is ended at its last whole
// frame.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "recorder/internal.hpp"

namespace recorder {

namespace {

constexpr std::size_t kPacket = 188;
constexpr std::uint8_t kSync = 0x47;
constexpr std::uint64_t kWrap = 1ull << 33;  // presentation stamps are 33-bit, 90 kHz
constexpr std::int64_t kTicksPerSecond = 90000;
// One read, a whole number of packets.
constexpr std::size_t kChunk = kPacket * 348;
// How far into a part its streams' first stamps are looked for: a key frame comes first and can be large.
constexpr std::uint64_t kHeadLimit = 16u << 20;
// The end of a part is its last few frames and the sound the encoder flushed on closing it. An eighth of a part
// (a quarter of a second) holds several frames at any rate; a cut part is smaller than its rate gives, hence the
// floor.
constexpr std::uint64_t kTailLeast = 1u << 20;
constexpr std::uint64_t kTailMost = 8u << 20;
// The video frames and sound units near the end weighed when a cut part is ended early: more than any encoder
// reorders, and about the second a cut part may be ended early at 60 frames a second.
constexpr std::size_t kFramesKept = 64;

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
  if (p[0] != kSync) return {};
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

// Whether the packet's adaptation field holds stuffing: the muxer fills the last packet of a unit that way, while
// packets inside a unit carry a full payload (the first one at most a clock reference).
bool stuffed(const std::uint8_t* p) {
  if (((p[3] >> 4) & 2) == 0) return false;
  const std::size_t length = p[4];
  if (length == 0) return true;  // a field of length 0 is one byte of stuffing
  const std::uint8_t flags = p[5];
  if ((flags & 0x03) != 0) return false;  // private data or an extension: not told apart from stuffing here
  const std::size_t used = 1 + ((flags & 0x10) ? 6 : 0) + ((flags & 0x08) ? 6 : 0) + ((flags & 0x04) ? 1 : 0);
  return length > used;
}

std::uint64_t stamp_at(const std::uint8_t* t) {
  return (static_cast<std::uint64_t>((t[0] >> 1) & 7) << 30) | (static_cast<std::uint64_t>(t[1]) << 22) |
         (static_cast<std::uint64_t>(t[2] >> 1) << 15) | (static_cast<std::uint64_t>(t[3]) << 7) |
         static_cast<std::uint64_t>(t[4] >> 1);
}

struct PesHead {
  std::uint8_t stream_id = 0;
  std::uint32_t length = 0;  // the declared length (bytes after the length field); 0 when unbounded
  std::optional<std::uint64_t> pts;
  std::optional<std::uint64_t> dts;  // the presentation stamp where none is given
};

// The head of a PES packet that begins in `pl`.
std::optional<PesHead> pes_head(std::span<const std::uint8_t> pl) {
  if (pl.size() < 9 || pl[0] != 0 || pl[1] != 0 || pl[2] != 1) return std::nullopt;
  PesHead h;
  h.stream_id = pl[3];
  h.length = (static_cast<std::uint32_t>(pl[4]) << 8) | pl[5];
  switch (pl[3]) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      return h;  // stream kinds without the optional header
    default:
      break;
  }
  if ((pl[6] & 0xC0) != 0x80) return h;
  const unsigned flags = pl[7] >> 6;
  if ((flags & 2) == 0 || pl[8] < 5 || pl.size() < 14) return h;
  h.pts = stamp_at(pl.data() + 9);
  h.dts = h.pts;
  if (flags == 3 && pl[8] >= 10 && pl.size() >= 19) h.dts = stamp_at(pl.data() + 14);
  return h;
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

// The program's tables and its streams' first stamps, from the head of a part.
struct Head {
  std::optional<std::uint16_t> pmt_pid;
  std::optional<std::vector<std::uint16_t>> streams;  // the program's elementary streams, once its table was read
  std::vector<std::pair<std::uint16_t, std::uint64_t>> firsts;  // the first stamp of each stream seen

  bool wanted(std::uint16_t pid) const {
    if (pid == 0 || (pmt_pid && pid == *pmt_pid)) return false;
    return !streams || std::find(streams->begin(), streams->end(), pid) != streams->end();
  }
  bool done() const {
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

  void packet(const std::uint8_t* p) {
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
    if (auto h = pes_head(pl); h && h->pts) firsts.emplace_back(pid, *h->pts);
  }
};

// The units (PES packets) at the end of a part: the latest one of every stream, whether it is whole, and the video
// frames and sound units before it with where they lie in the file.
struct Tail {
  struct Unit {
    std::optional<std::uint64_t> pts, dts;
    std::uint32_t declared = 0;  // bytes after the length field; 0 when unbounded
    std::uint64_t seen = 0;      // bytes seen after the length field
    bool ended = false;          // its latest packet closes it with stuffing
    bool followed = false;       // another stream's packet came after its latest one: the muxer writes a unit
                                 // without breaking it up, so the unit was finished
    bool whole() const { return declared != 0 ? seen >= declared : ended || followed; }
  };
  struct Stream {
    std::uint16_t pid = 0;
    std::optional<Unit> unit;
  };
  struct Frame {
    std::uint64_t pts = 0, dts = 0;
    std::uint64_t at = 0;  // where its first packet lies
  };
  struct Sound {
    std::uint64_t pts = 0;
    std::optional<std::uint64_t> done;  // where the reader has all of it: past its last packet, or where the next
                                        // unbounded one begins
  };
  std::vector<Stream> streams;
  std::vector<Frame> frames;  // the video stream's latest units, in decode order
  std::vector<Sound> sounds;  // the sound stream's latest units
  std::optional<std::uint16_t> video_pid, sound_pid;
  std::vector<std::uint64_t> stamps;  // every unit's presentation stamp seen

  Stream& stream(std::uint16_t pid) {
    for (auto& s : streams)
      if (s.pid == pid) return s;
    return streams.emplace_back(Stream{pid, std::nullopt});
  }
  void others_follow(std::uint16_t pid) {
    for (auto& s : streams)
      if (s.pid != pid && s.unit) s.unit->followed = true;
  }
  template <class T>
  static void keep(std::vector<T>& list, T item) {
    if (list.size() == kFramesKept) list.erase(list.begin());
    list.push_back(item);
  }

  void packet(const std::uint8_t* p, std::uint64_t at, const Head& head) {
    bool start = false;
    auto pl = payload(p, start);
    if (pl.empty()) return;
    const std::uint16_t pid = pid_of(p);
    if (!head.wanted(pid) || pid == 0x1FFF) return;
    if (start) {
      auto h = pes_head(pl);
      if (!h) return;
      others_follow(pid);
      Stream& s = stream(pid);
      Unit u;
      u.pts = h->pts;
      u.dts = h->dts;
      u.declared = h->length;
      u.seen = pl.size() - 6;
      u.ended = stuffed(p);
      s.unit = u;
      if (h->pts) stamps.push_back(*h->pts);
      if (h->stream_id >= 0xE0 && h->stream_id <= 0xEF && (!video_pid || *video_pid == pid)) {
        video_pid = pid;
        if (h->pts) {
          keep(frames, Frame{*h->pts, *h->dts, at});
        } else {
          frames.clear();  // an unstamped frame: nothing before it can be weighed
        }
      } else if (h->stream_id >= 0xC0 && h->stream_id <= 0xDF && (!sound_pid || *sound_pid == pid)) {
        sound_pid = pid;
        if (!sounds.empty() && !sounds.back().done) sounds.back().done = at;
        if (h->pts) {
          keep(sounds, Sound{*h->pts, u.whole() && u.declared != 0 ? std::optional(at + kPacket) : std::nullopt});
        } else {
          sounds.clear();
        }
      }
      return;
    }
    others_follow(pid);
    Stream& s = stream(pid);
    if (!s.unit) return;  // the window began inside this unit
    const bool was_whole = s.unit->declared != 0 && s.unit->whole();
    s.unit->seen += pl.size();
    s.unit->ended = stuffed(p);
    s.unit->followed = false;
    if (sound_pid && pid == *sound_pid && !sounds.empty() && !was_whole && s.unit->declared != 0 && s.unit->whole())
      sounds.back().done = at + kPacket;
  }

  // A packet cut short by the end of the part: the unit it goes on with is cut, and what came before it was
  // finished. Too short to name its stream, it can only go on with the latest unit, which shows its own end.
  void rest(std::span<const std::uint8_t> bytes, const Head& head) {
    if (bytes.size() < 3 || bytes[0] != kSync) return;
    const std::uint16_t pid = pid_of(bytes.data());
    if (!head.wanted(pid) || pid == 0x1FFF) return;
    others_follow(pid);
    Stream& s = stream(pid);
    if (!s.unit) return;
    if (bytes[1] & 0x40) {
      s.unit->ended = true;  // the next unit began
    } else {
      s.unit->ended = false;
      s.unit->followed = false;
    }
  }
};

// Where a part cut inside a unit ends: the decode stamp from which the joiner leaves it out, and where its picture
// then ends.
//
// The joiner ends a part at the first packet it reads whose decode stamp reaches the outpoint, in any stream. A
// video frame is read out when the next one begins, and the muxer writes sound in units of a tenth of a second or
// more, after the frames they reach up to; so where the outpoint falls decides how much of the sound before it
// survives as well. The picture kept must show every frame up to its end with no hole (frames are decoded before
// they are shown), and of the places that allow it within a second of the latest, the one whose sound reaches
// closest to the picture's end is taken: what sound is missing at a join plays early for the rest of the clip.
struct Cut {
  std::uint64_t outpoint = 0;  // unwrapped, on the part's clock
  std::uint64_t end = 0;
};
std::optional<Cut> cut_of(const Tail& tail, std::uint64_t first) {
  auto unwrap = [&](std::uint64_t t) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(first) + ahead(first, t));
  };
  std::optional<std::uint64_t> limit;  // the earliest decode stamp of a unit that is not whole
  for (const auto& s : tail.streams) {
    if (!s.unit || s.unit->whole()) continue;
    if (!s.unit->dts) return std::nullopt;
    const std::uint64_t d = unwrap(*s.unit->dts);
    limit = limit ? std::min(*limit, d) : d;
  }
  if (!limit) return std::nullopt;
  const auto& fr = tail.frames;
  const std::size_t n = fr.size();
  if (n < 2) return std::nullopt;
  std::vector<std::uint64_t> pts, dts;
  for (const auto& f : fr) {
    pts.push_back(unwrap(f.pts));
    dts.push_back(unwrap(f.dts));
  }
  std::vector<std::uint64_t> sorted = pts;
  std::sort(sorted.begin(), sorted.end());
  std::uint64_t interval = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const std::uint64_t d = sorted[i] - sorted[i - 1];
    if (d > 0 && (interval == 0 || d < interval)) interval = d;
  }
  if (interval == 0) return std::nullopt;
  // The sound units' ends: where the next begins, and for the latest as far as the one before it reached.
  const auto& so = tail.sounds;
  std::vector<std::uint64_t> sound_end(so.size());
  for (std::size_t i = 0; i < so.size(); ++i) {
    if (i + 1 < so.size()) {
      sound_end[i] = unwrap(so[i + 1].pts);
    } else {
      sound_end[i] = i > 0 ? 2 * unwrap(so[i].pts) - unwrap(so[i - 1].pts) : unwrap(so[i].pts);
    }
  }
  constexpr std::uint64_t kEnd = std::numeric_limits<std::uint64_t>::max() - 1;  // read out at the end of the file
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  auto read_out = [&](std::size_t j) { return j + 1 < n ? fr[j + 1].at : kEnd; };  // where frame j is read out
  // Frames the part never got are decoded after its last one, so none is shown before that one's decode stamp
  // plus a frame.
  const std::uint64_t unseen = dts.back() + interval;

  std::optional<Cut> best;
  std::int64_t best_gap = 0;
  std::optional<std::uint64_t> latest_end;
  // Keeping frames [0, k): the candidates from the latest down, the whole set first when the video is whole.
  for (std::size_t k = n + 1; k-- > 1;) {
    const std::uint64_t out = k == n ? unseen : dts[k];
    if (out > *limit) continue;
    const std::uint64_t shown = *std::max_element(pts.begin(), pts.begin() + static_cast<std::ptrdiff_t>(k));
    bool hole = unseen <= shown;
    for (std::size_t j = k; j < n && !hole; ++j) hole = pts[j] <= shown;
    if (hole) continue;
    const std::uint64_t end = shown + interval;
    if (latest_end && end + kTicksPerSecond < *latest_end) break;
    // Where the joiner stops reading: the first frame left out is read out, or sound reaching the outpoint is.
    std::uint64_t stop = k < n ? read_out(k) : kNever;
    for (std::size_t i = 0; i < so.size(); ++i)
      if (so[i].done && sound_end[i] > out) stop = std::min(stop, *so[i].done);
    if (read_out(k - 1) >= stop) continue;  // the last frame kept would not be read out
    std::int64_t gap = 0;
    if (!so.empty()) {
      std::uint64_t sound = 0;
      for (std::size_t i = 0; i < so.size(); ++i)
        if (so[i].done && *so[i].done <= stop) sound = std::max(sound, std::min(sound_end[i], out));
      gap = static_cast<std::int64_t>(end) - static_cast<std::int64_t>(sound);
    }
    if (!latest_end) latest_end = end;
    if (!best || gap + static_cast<std::int64_t>(interval / 2) < best_gap) {
      best = Cut{out, end};
      best_gap = gap;
    }
  }
  return best;
}

class Reader {
 public:
  // A part is a file of ours: never read through a link, never waited on as a pipe.
  Reader(const std::filesystem::path& path, const PartRead& read)
      : fd_(base::open_regular(path, O_RDONLY).value_or(-1)), read_(read) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::uint64_t size() const { return size_; }
  // Where the first packet was found (the file's packet grid); no offset of the file before one was.
  std::uint64_t grid() const { return grid_; }
  // Where reading stopped: the first byte not yet looked at.
  std::uint64_t stopped() const { return stopped_; }

  // Calls `each` for every whole packet from `from` on, up to `to` or to the end of the read in which it answered
  // true; `rest` gets a packet cut short by the end of the part. Packets follow one another on the grid; where a
  // byte that should begin one does not, the next place where two packets in a row begin is taken.
  template <class F, class R>
  void packets(std::uint64_t from, std::uint64_t to, F&& each, R&& rest) {
    to = std::min(to, size_);
    stopped_ = from;
    while (from < to) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, to - from));
      std::size_t got = 0;
      while (got < want) {
        const ssize_t n = read(buf_.data() + got, want - got, from + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      const std::uint8_t* b = buf_.data();
      auto synced = [&](std::size_t at) {
        return b[at] == kSync && (at + kPacket >= got || b[at + kPacket] == kSync);
      };
      std::size_t at = 0;
      bool done = false;
      while (got - at >= kPacket) {
        if (!synced(at)) {
          ++at;
          continue;
        }
        grid_ = std::min(grid_, from + at);
        done = each(b + at, from + at) || done;
        at += kPacket;
      }
      if (from + got >= to) {
        if (to == size_ && at < got) rest(std::span<const std::uint8_t>(b + at, got - at));
        stopped_ = to == size_ ? size_ : from + at;
        return;
      }
      from += at;  // a packet cut by the end of this read is read with the next
      stopped_ = from;
      if (done) return;
    }
  }

 private:
  ssize_t read(std::uint8_t* into, std::size_t n, std::uint64_t at) {
    const auto off = static_cast<off_t>(at);
    return read_ ? read_(fd_, into, n, off) : ::pread(fd_, into, n, off);
  }

  int fd_ = -1;
  const PartRead& read_;
  std::uint64_t size_ = 0;
  std::uint64_t grid_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t stopped_ = 0;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(kChunk);
};

}  // namespace

std::uint64_t part_tail_window(std::uint64_t size) {
  return std::clamp<std::uint64_t>(size / 8, kTailLeast, kTailMost) / kPacket * kPacket;
}

PartTimes part_times(const std::filesystem::path& part, const PartRead& read) {
  Reader reader(part, read);
  Head head;
  Tail tail;
  PartTimes out;
  if (reader.size() < kPacket) return out;
  // The head is read until every stream has shown its first stamp; its packets count for the tail too, so a part
  // smaller than the two is read once.
  reader.packets(0, kHeadLimit, [&](const std::uint8_t* p, std::uint64_t at) {
    head.packet(p);
    tail.packet(p, at, head);
    return head.done();
  }, [&](std::span<const std::uint8_t> bytes) { tail.rest(bytes, head); });
  out.first = head.first();
  const std::uint64_t size = reader.size(), grid = reader.grid(), window = part_tail_window(size);
  if (!out.first || grid >= size) return out;
  // One window at the end, on the packet grid of the part.
  std::uint64_t from = size > window ? size - window : 0;
  from = from <= grid ? grid : grid + (from - grid + kPacket - 1) / kPacket * kPacket;
  if (from > reader.stopped()) {
    tail = Tail{};
  } else {
    from = reader.stopped();
  }
  reader.packets(from, size, [&](const std::uint8_t* p, std::uint64_t at) {
    tail.packet(p, at, head);
    return false;
  }, [&](std::span<const std::uint8_t> bytes) { tail.rest(bytes, head); });
  for (std::uint64_t t : tail.stamps)
    if (!out.last || ahead(*out.first, t) > ahead(*out.first, *out.last)) out.last = t;
  // Past the wrap's last minute the reader of the join moves a part's stamps back by a whole turn of the clock:
  // no place on it is named there.
  if (*out.first < kWrap - 60 * kTicksPerSecond) {
    if (auto cut = cut_of(tail, *out.first)) {
      out.outpoint = cut->outpoint;
      out.kept = cut->end - *out.first;
    }
  }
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
      at = 0;  // the joiner measures this part itself, unless it ends early
      if (a.kept) out[k] = std::chrono::microseconds(micros(*a.kept));
      continue;
    }
    const auto next = at + static_cast<std::uint64_t>(step);
    out[k] = std::chrono::microseconds(micros(next) - micros(at));
    at = next;
  }
  return out;
}

std::vector<std::optional<std::chrono::microseconds>> part_outpoints(const std::vector<PartTimes>& times) {
  std::vector<std::optional<std::chrono::microseconds>> out(times.size());
  // Rounded down: the frame decoded at the outpoint is left out, the one before it stays.
  for (std::size_t k = 0; k < times.size(); ++k)
    if (times[k].outpoint)
      out[k] = std::chrono::microseconds(static_cast<std::int64_t>(*times[k].outpoint * 100 / 9));
  return out;
}

}  // namespace recorder
