/*
 * Measures how far a recording's sound lies from its picture, and runs and reads the flasher
 * program that makes the flashes and beeps. av_offsets runs ffmpeg once: shrunk grey frames come
 * back on stdout, mono float sound goes to a temporary file, and per-frame and per-block stamps
 * are read from the showinfo and ashowinfo lines on stderr. It then finds flash onsets with their
 * 12-bit codes and beep onsets placed on their block stamps, and pairs each flash with the nearest
 * unused beep. stats, windows and describe summarise those pairs, while drop_untimely and
 * against_played refine them with the Flasher's log, which events parses.
 */
#include "support/av_offset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace testing_support {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each frame shrunk to this many cells: the flasher's index cells are 1/16 of the width and the middle quarter of the
// height, two by four cells here.
constexpr int kW = 32, kH = 18;
// Index bits read from each flash frame; the masks in drop_untimely and Flasher::event use (1 <<
// kBits) - 1 = 4095 to match a full index to its code.
constexpr int kBits = 12;

// Takes a copy so sorting leaves the caller's vector alone; an even count averages the middle two,
// e.g. {1, 3, 4, 10} gives 3.5. Callers here pass non-empty vectors.
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

// Uses the first occurrence of `key`, skips spaces, then parses a signed decimal, e.g. key " pts:"
// in "n: 3 pts: 1024 pts_time:..." gives 1024; no digits after the key gives nullopt.
std::optional<std::int64_t> log_field(const std::string& line, const std::string& key) {
  auto at = line.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  while (at < line.size() && line[at] == ' ') ++at;
  char* end = nullptr;
  const long long v = std::strtoll(line.c_str() + at, &end, 10);
  if (end == line.c_str() + at) return std::nullopt;
  return v;
}

// The first sample above the quiet level after at least 60 ms of quiet, when the sound is loud within a millisecond:
// where a beep begins. The levels sit far above the coder's noise before a beep and far below the beep's level.
std::vector<std::size_t> beep_onsets(const std::vector<float>& samples, std::uint32_t rate) {
  std::vector<std::size_t> out;
  // 60 ms in samples, e.g. 2880 at 48000 Hz.
  const std::size_t quiet_needed = rate * 60 / 1000;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float a = std::fabs(samples[i]);
    if (a < 0.02f) {
      ++quiet;
      continue;
    }
    // Only a sample that ends a long enough quiet run is a candidate; it counts if any sample in
    // the next rate/1000 (48 at 48 kHz) tops 0.1.
    if (quiet >= quiet_needed) {
      // Loud within a millisecond: the beep's rise, not a stray click of the coder.
      for (std::size_t j = i; j < std::min(samples.size(), i + rate / 1000); ++j) {
        if (std::fabs(samples[j]) > 0.1f) {
          out.push_back(i);
          break;
        }
      }
    }
    // Every loud sample resets the run, onset or not, so the body of a beep never yields a second
    // onset.
    quiet = 0;
  }
  return out;
}

AvOffsets av_offsets(const fs::path& media) {
  AvOffsets out;
  TempDir work;
  const fs::path sound = work.path() / "sound.f32";
  base::Command c;
  c.program = "ffmpeg";
  // Both streams are read on the file's own stamps (-copyts): nothing shifts one against the other. The picture is
  // shrunk to a few cells, enough for a flash and its index; the sound is mixed to one channel.
  c.args = {"-hide_banner", "-nostdin", "-loglevel", "info", "-copyts", "-i", media.native(),
            "-map", "0:v:0", "-vf", fmt::format("showinfo,scale={}:{}:flags=area,format=gray", kW, kH),
            "-fps_mode", "passthrough", "-f", "rawvideo", "pipe:1",
            "-map", "0:a:0", "-af", "aformat=sample_fmts=flt:channel_layouts=mono,ashowinfo",
            "-f", "f32le", "-y", sound.native()};
  auto r = base::run(c, scaled(600s), 512u << 20);
  // On failure the message keeps only the last 2000 characters of ffmpeg's stderr, or the run
  // error itself.
  if (!r || !r->success()) {
    out.error = "the file could not be read: " + (r ? r->err.substr(r->err.size() > 2000 ? r->err.size() - 2000 : 0)
                                                    : r.error());
    return out;
  }

  // The picture's stamps, one per frame in order; the sound's blocks in order, each with its stamp.
  std::vector<double> stamps;
  double video_base = 0;
  // Maps a count of decoded samples to the block's stamp, so an onset can be placed by its block's
  // stamp rather than by counting samples from zero.
  struct Block {
    std::int64_t first_sample;  // counted over the decoded sound
    std::int64_t pts;           // in samples
  };
  std::vector<Block> blocks;
  std::int64_t samples_seen = 0;
  std::int64_t rate = 0;
  std::istringstream err(r->err);
  std::string line;
  while (std::getline(err, line)) {
    if (line.find("Parsed_ashowinfo") != std::string::npos) {
      const auto pts = log_field(line, " pts:");
      const auto count = log_field(line, " nb_samples:");
      if (!pts || !count) continue;
      // The rate is taken from the first block line that carries it.
      if (rate == 0) rate = log_field(line, " rate:").value_or(0);
      blocks.push_back({samples_seen, *pts});
      samples_seen += *count;
    } else if (line.find("Parsed_showinfo") != std::string::npos) {
      auto tb = line.find("config in time_base:");
      // Only the first time_base line is used; frame stamps are pts times this base in seconds.
      if (tb != std::string::npos && video_base == 0) {
        int num = 0, den = 0;
        if (std::sscanf(line.c_str() + tb, "config in time_base: %d/%d", &num, &den) == 2 && den > 0)
          video_base = static_cast<double>(num) / den;
      } else if (line.find(" n:") != std::string::npos) {
        if (auto pts = log_field(line, " pts:")) stamps.push_back(static_cast<double>(*pts) * video_base);
      }
    }
  }
  const std::string& pixels = r->out;
  const std::size_t frame_bytes = kW * kH;
  // The raw byte count must give exactly one frame per stamp, so frame f and stamps[f] stay
  // matched in order.
  if (stamps.size() < 2 || video_base == 0 || pixels.size() / frame_bytes != stamps.size()) {
    out.error = fmt::format("picture unreadable: {} stamps, {} frames", stamps.size(), pixels.size() / frame_bytes);
    return out;
  }
  if (blocks.empty() || rate <= 0) {
    out.error = "no sound";
    return out;
  }
  std::vector<double> steps;
  for (std::size_t i = 1; i < stamps.size(); ++i) steps.push_back(stamps[i] - stamps[i - 1]);
  // Median step between frames, e.g. stamps 0, 0.040, 0.080, 0.121 give steps 0.040, 0.040, 0.041
  // and a frame of 0.040 s.
  out.frame = median_of(steps);
  out.start = stamps.front();
  out.end = stamps.back();

  // Flash onsets: a bright frame after a dark one. Studio-range grey: black is 16, white 235.
  std::vector<std::pair<double, int>> flashes;
  auto level = [&](std::size_t f) {
    double sum = 0;
    for (std::size_t i = 0; i < frame_bytes; ++i) sum += static_cast<unsigned char>(pixels[f * frame_bytes + i]);
    return sum / frame_bytes;
  };
  auto cell = [&](std::size_t f, int x, int y) {
    return static_cast<unsigned char>(pixels[f * frame_bytes + static_cast<std::size_t>(y * kW + x)]);
  };
  // Starting at 255 means a bright first frame is never taken as an onset.
  double previous = 255;
  for (std::size_t f = 0; f < stamps.size(); ++f) {
    const double now = level(f);
    // An onset is a frame whose mean level is above 100 right after one below 60.
    if (now > 100 && previous < 60) {
      int code = 0;
      for (int bit = 0; bit < kBits; ++bit) {
        // Bit b reads the 2x2 block at columns 4+2b and 5+2b, rows 8 and 9; a dark block (mean
        // below 125, sum below 500) sets the bit, so bits 0 to 11 span columns 4 to 27.
        const int x = 2 * (2 + bit);
        const int sum = cell(f, x, 8) + cell(f, x + 1, 8) + cell(f, x, 9) + cell(f, x + 1, 9);
        if (sum < 4 * 125) code |= 1 << bit;
      }
      flashes.emplace_back(stamps[f], code);
    }
    previous = now;
  }

  // Beep onsets, each at the stamp of its block plus the samples before it in the block: a player keeps its clock by
  // the stamps of the sound it plays, and shows the picture by that clock.
  std::vector<float> samples;
  {
    std::ifstream in(sound, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The size is rounded down to whole four-byte samples, and the bytes are copied as native
    // floats.
    samples.resize(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  }
  std::vector<double> beeps;
  for (std::size_t i : beep_onsets(samples, static_cast<std::uint32_t>(rate))) {
    const auto n = static_cast<std::int64_t>(i);
    // Finds the first block starting after sample n; stepping back gives the block holding it,
    // e.g. blocks at samples 0 and 1024 (pts 1100) and onset 1030 at 48000 Hz give (1100 + 6) /
    // 48000 s.
    auto b = std::upper_bound(blocks.begin(), blocks.end(), n,
                              [](std::int64_t v, const Block& x) { return v < x.first_sample; });
    // Skips an onset that no block covers.
    if (b == blocks.begin()) continue;
    --b;
    beeps.push_back(static_cast<double>(b->pts + n - b->first_sample) / static_cast<double>(rate));
  }
  out.flashes = flashes.size();
  out.beeps = beeps.size();

  std::vector<bool> used(beeps.size(), false);
  for (const auto& [at, code] : flashes) {
    // lower_bound needs beeps in ascending time; only the beep just before the flash and the one
    // at or after it are tried.
    auto it = std::lower_bound(beeps.begin(), beeps.end(), at);
    std::optional<std::size_t> best;
    // Used beeps are skipped, so each beep joins at most one flash; on equal distance the earlier
    // beep wins, since the test is strictly less.
    for (auto j : {it - beeps.begin() - 1, it - beeps.begin()}) {
      if (j < 0 || static_cast<std::size_t>(j) >= beeps.size() || used[static_cast<std::size_t>(j)]) continue;
      const auto k = static_cast<std::size_t>(j);
      if (std::fabs(beeps[k] - at) > 0.4) continue;
      if (!best || std::fabs(beeps[k] - at) < std::fabs(beeps[*best] - at)) best = k;
    }
    if (!best) {
      // A flash with no free beep within 400 ms is kept apart with offset 0.
      out.lone.push_back({code, at, 0});
      continue;
    }
    used[*best] = true;
    // Offset is beep minus flash in ms, e.g. beep 10.020 s and flash 10.000 s give +20.
    out.pairs.push_back({code, at, (beeps[*best] - at) * 1000});
  }
  return out;
}

// An empty `keep` accepts every pair; min and max stay 0 when none is kept.
OffsetStats AvOffsets::stats(const std::function<bool(const FlashPair&)>& keep) const {
  OffsetStats s;
  std::vector<double> v;
  for (const auto& p : pairs) {
    if (!keep || keep(p)) v.push_back(p.offset_ms);
  }
  s.count = v.size();
  if (v.empty()) return s;
  s.median = median_of(v);
  s.min = *std::min_element(v.begin(), v.end());
  s.max = *std::max_element(v.begin(), v.end());
  return s;
}

std::string describe(const OffsetStats& s) {
  if (s.count == 0) return "no pairs";
  return fmt::format("median {:+.1f} ms (min {:+.1f}, max {:+.1f}) over {} pairs", s.median, s.min, s.max, s.count);
}

std::string AvOffsets::windows(double seconds) const {
  std::string out;
  if (pairs.empty()) return out;
  const double start = pairs.front().at;
  // Windows start at the first pair and step by `seconds` until one covers the last pair, e.g.
  // pairs from 5 s to 12 s with 3 s give windows labelled 0-3, 3-6 and 6-9.
  for (double from = start; from <= pairs.back().at; from += seconds) {
    out += fmt::format("    {:7.1f}-{:7.1f} s: {}\n", from - start, from - start + seconds,
                       testing_support::describe(stats([&](const FlashPair& p) {
                         return p.at >= from && p.at < from + seconds;
                       })));
  }
  return out;
}

std::string AvOffsets::describe() const {
  if (!error.empty()) return error;
  // "First 3 s" counts flashes within 3 s of the first frame's stamp, not of the first pair.
  std::string out = fmt::format("{} flashes, {} beeps, frame {:.2f} ms; {}; first 3 s: {}\n", flashes, beeps,
                                frame * 1000, testing_support::describe(stats()),
                                testing_support::describe(stats([&](const FlashPair& p) { return p.at < start + 3; })));
  std::vector<std::pair<FlashPair, bool>> all;
  for (const auto& p : pairs) all.emplace_back(p, true);
  for (const auto& p : lone) all.emplace_back(p, false);
  // Paired and lone flashes are merged into one list by flash time.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first.at < b.first.at; });
  for (const auto& [p, paired] : all) {
    out += paired ? fmt::format("  #{:<4} at {:8.3f} s: {:+7.1f} ms\n", p.code, p.at, p.offset_ms)
                  : fmt::format("  #{:<4} at {:8.3f} s: no beep within 400 ms\n", p.code, p.at);
  }
  return out;
}

std::size_t AvOffsets::drop_untimely(const Flasher& flasher, double limit_ms) {
  const auto all = flasher.events();
  // The map is in index order, so the last match is the highest index with these low bits. A
  // skipped beep leaves moved_ms unset, which drops its lone flash.
  auto untimely = [&](const FlashPair& p) {
    std::optional<Flasher::Event> e;
    for (const auto& [index, ev] : all) {
      if ((index & ((1 << kBits) - 1)) == p.code) e = ev;
    }
    return !e || !e->late_ms || !e->moved_ms || *e->late_ms > limit_ms || std::fabs(*e->moved_ms) > limit_ms;
  };
  const std::size_t before = pairs.size();
  std::erase_if(pairs, untimely);
  std::erase_if(lone, untimely);
  // Only the dropped pairs are counted, not the dropped lone flashes.
  return before - pairs.size();
}

// Pairs whose flash the log does not know, or whose instant has no played time within 100 ms, are
// dropped; lone flashes are left as they are.
std::vector<double> AvOffsets::against_played(const Flasher& flasher,
                                              const std::vector<std::chrono::steady_clock::time_point>& played) {
  std::vector<double> lateness;
  std::vector<FlashPair> kept;
  for (const auto& p : pairs) {
    const auto made = flasher.event(p.code);
    if (!made) continue;
    const auto distance = [&](std::chrono::steady_clock::time_point t) { return std::chrono::abs(t - made->at); };
    const auto nearest = std::min_element(played.begin(), played.end(),
                                          [&](auto a, auto b) { return distance(a) < distance(b); });
    if (nearest == played.end() || distance(*nearest) > 100ms) continue;
    const double late_ms = std::chrono::duration<double, std::milli>(*nearest - made->at).count();
    lateness.push_back(late_ms);
    // The offset is taken against the real play time, e.g. +30 ms with a beep played 25 ms late
    // becomes +5 ms.
    kept.push_back({p.code, p.at, p.offset_ms - late_ms});
  }
  pairs = std::move(kept);
  return lateness;
}

// ---- the flasher program ----

base::Result<Flasher> Flasher::start(const std::string& display, const std::string& server, const std::string& sink,
                                     const fs::path& log, unsigned seed) {
  const char* dir = std::getenv("VELMORAK_BUILD_DIR");
  if (dir == nullptr) return base::fail("VELMORAK_BUILD_DIR is not set");
  base::Command c;
  c.program = fs::path(dir) / "tests" / "support" / "av_flasher";
  c.args = {"--display", display, "--server", server, "--sink", sink, "--log", log.native(),
            "--seed", std::to_string(seed)};
  // Output is not captured; the flasher reports through its log file, which start and events read.
  c.capture_stdout = false;
  c.capture_stderr = false;
  Flasher f;
  f.log_ = log;
  auto child = base::Child::spawn(c);
  if (!child) return base::fail("the flasher did not start: " + child.error());
  f.child_ = std::move(*child);
  // Started once it has tried the sound server; a display it cannot open ends it.
  auto text = [&] {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // Waits up to 10 s for an "audio " line or for the child to exit; an exit, an "error " line or a
  // timeout all count as failure.
  const bool told = eventually([&] { return text().find("audio ") != std::string::npos || !!f.child_.try_wait(); },
                               10s);
  if (!told || text().find("error ") != std::string::npos || !f.child_.running())
    return base::fail("the flasher did not come up: " + text());
  return f;
}

// Each line reads "kind index at [value]", with `at` and `value` in nanoseconds; value becomes
// late_ms for a flash and moved_ms for a beep (divided by 1e6). A flash and a beep with one index
// merge into one Event, and the later line's `at` wins. Lines of other kinds, or that do not
// parse, are skipped.
std::map<int, Flasher::Event> Flasher::events() const {
  std::map<int, Event> out;
  std::ifstream in(log_);
  std::string kind;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    long long index = 0, at = 0, value = 0;
    f >> kind >> index >> at;
    if (!f || (kind != "flash" && kind != "beep" && kind != "skip")) continue;
    auto& e = out[static_cast<int>(index)];
    e.at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
    if (kind == "skip") {
      e.skipped = true;
    } else if (f >> value) {
      (kind == "flash" ? e.late_ms : e.moved_ms) = static_cast<double>(value) / 1e6;
    }
  }
  return out;
}

std::optional<Flasher::Event> Flasher::event(int code) const {
  // The picture carries the low twelve bits: the latest index with them is the one meant (a run this short never
  // goes round).
  const auto all = events();
  std::optional<Event> out;
  for (const auto& [index, e] : all) {
    if ((index & ((1 << kBits) - 1)) == code) out = e;
  }
  return out;
}

std::string Flasher::describe() const {
  double late = 0, moved = 0;
  std::size_t flashes = 0, beeps = 0, skipped = 0;
  // Each call re-reads the whole log.
  for (const auto& [index, e] : events()) {
    if (e.late_ms) {
      ++flashes;
      late = std::max(late, *e.late_ms);
    }
    if (e.moved_ms) {
      ++beeps;
      // Keeps the movement of largest magnitude along with its sign.
      if (std::fabs(*e.moved_ms) > std::fabs(moved)) moved = *e.moved_ms;
    }
    // The bool adds 0 or 1.
    skipped += e.skipped;
  }
  return fmt::format("flasher: {} flashes, latest drawn {:.2f} ms after its instant; {} beeps, the most one moved "
                     "after placing {:+.2f} ms; {} skipped",
                     flashes, late, beeps, moved, skipped);
}

}  // namespace testing_support
