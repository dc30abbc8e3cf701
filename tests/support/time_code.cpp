#include "support/time_code.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "support/av_offset.hpp"
#include "support/wait.hpp"

namespace testing_support {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each frame shrunk to this many cells: the drawer's cells are 1/20 of the width and the middle quarter of the
// height, two by six cells here; the two middle rows of them are read.
constexpr int kCellsW = 40, kCellsH = 24;
constexpr int kCodeBits = 15;
constexpr std::int64_t kCodeSpan = std::int64_t{1} << kCodeBits;

std::string whole_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

base::Result<TimeCodeDrawer> TimeCodeDrawer::start(const std::string& display, const fs::path& log,
                                                   const Options& options) {
  const char* dir = std::getenv("VELMORAK_BUILD_DIR");
  if (dir == nullptr) return base::fail("VELMORAK_BUILD_DIR is not set");
  base::Command c;
  c.program = fs::path(dir) / "tests" / "support" / "time_code_drawer";
  c.args = {"--display", display, "--log", log.native(), "--interval-us", std::to_string(options.interval.count())};
  if (options.tone > 0)
    c.args.insert(c.args.end(), {"--server", options.server, "--sink", options.sink, "--tone",
                                 fmt::format("{}", options.tone)});
  c.capture_stdout = false;
  c.capture_stderr = false;
  TimeCodeDrawer d;
  d.log_ = log;
  d.interval_ = options.interval;
  auto child = base::Child::spawn(c);
  if (!child) return base::fail("the drawer did not start: " + child.error());
  d.child_ = std::move(*child);
  // Up once it drew its first picture (and opened the tone's stream, when it plays one); a display it cannot open
  // ends it.
  auto up = [&] {
    const std::string text = whole_file(log);
    return text.find("draw ") != std::string::npos && (options.tone <= 0 || text.find("audio open") != std::string::npos);
  };
  const bool came = eventually([&] { return up() || !!d.child_.try_wait(); }, 20s);
  if (!came || !d.child_.running() || whole_file(log).find("error ") != std::string::npos)
    return base::fail("the drawer did not come up: " + whole_file(log));
  return d;
}

std::map<std::int64_t, TimeCodeDrawer::Drawn> TimeCodeDrawer::drawn() const {
  std::map<std::int64_t, Drawn> out;
  std::istringstream in(whole_file(log_));
  std::string line;
  while (std::getline(in, line)) {
    long long index = 0, at = 0, late = 0;
    if (std::sscanf(line.c_str(), "draw %lld %lld %lld", &index, &at, &late) != 3) continue;
    out[index] = {std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)), static_cast<double>(late) / 1e6};
  }
  return out;
}

std::vector<std::chrono::steady_clock::time_point> TimeCodeDrawer::tone_breaks() const {
  std::vector<std::chrono::steady_clock::time_point> out;
  std::istringstream in(whole_file(log_));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("audio lost", 0) != 0 && line.rfind("audio cannot", 0) != 0) continue;
    if (auto at = log_field(line, " at ")) out.emplace_back(std::chrono::nanoseconds(*at));
  }
  return out;
}

TimeCodes read_time_codes(const fs::path& media, const std::map<std::int64_t, TimeCodeDrawer::Drawn>& drawn) {
  TimeCodes out;
  base::Command c;
  c.program = "ffmpeg";
  // The frames as stored, each with its stamp (showinfo), shrunk to a few cells: enough for the drawer's code.
  c.args = {"-hide_banner", "-nostdin", "-loglevel", "info", "-copyts", "-i", media.native(), "-map", "0:v:0", "-vf",
            fmt::format("showinfo,scale={}:{}:flags=area,format=gray", kCellsW, kCellsH), "-fps_mode", "passthrough",
            "-f", "rawvideo", "pipe:1"};
  auto r = base::run(c, scaled(600s), 512u << 20);
  if (!r || !r->success()) {
    out.error = "the file could not be read: " +
                (r ? r->err.substr(r->err.size() > 2000 ? r->err.size() - 2000 : 0) : r.error());
    return out;
  }
  std::vector<double> stamps;
  double base = 0;
  std::istringstream err(r->err);
  std::string line;
  while (std::getline(err, line)) {
    if (line.find("Parsed_showinfo") == std::string::npos) continue;
    if (auto tb = line.find("config in time_base:"); tb != std::string::npos) {
      int num = 0, den = 0;
      if (base == 0 && std::sscanf(line.c_str() + tb, "config in time_base: %d/%d", &num, &den) == 2 && den > 0)
        base = static_cast<double>(num) / den;
    } else if (line.find(" n:") != std::string::npos) {
      if (auto pts = log_field(line, " pts:")) stamps.push_back(static_cast<double>(*pts) * base);
    }
  }
  const std::string& pixels = r->out;
  const std::size_t frame_bytes = kCellsW * kCellsH;
  if (stamps.size() < 2 || base == 0 || pixels.size() / frame_bytes != stamps.size()) {
    out.error = fmt::format("picture unreadable: {} stamps, {} frames", stamps.size(), pixels.size() / frame_bytes);
    return out;
  }
  std::vector<double> steps;
  for (std::size_t i = 1; i < stamps.size(); ++i) steps.push_back(stamps[i] - stamps[i - 1]);
  std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2), steps.end());
  out.frame = steps[steps.size() / 2];

  // The cells' low bits, or none where a cell sits between black and white or the parity does not hold.
  // Studio-range grey: black is 16, white 235.
  std::vector<std::optional<std::int64_t>> low(stamps.size());
  for (std::size_t f = 0; f < stamps.size(); ++f) {
    auto px = [&](int x, int y) {
      return static_cast<unsigned char>(pixels[f * frame_bytes + static_cast<std::size_t>(y * kCellsW + x)]);
    };
    unsigned code = 0;
    bool clear = true;
    for (int bit = 0; bit <= kCodeBits; ++bit) {
      const int x = 2 * (2 + bit);
      const int sum = px(x, 11) + px(x + 1, 11) + px(x, 12) + px(x + 1, 12);
      if (sum > 4 * 80 && sum < 4 * 170) clear = false;
      if (sum < 4 * 125) code |= 1u << bit;
    }
    const unsigned bits = code & (kCodeSpan - 1);
    if (clear && static_cast<unsigned>(__builtin_parity(bits)) == (code >> kCodeBits)) low[f] = bits;
  }
  // From the end back: the last readable frame is the newest picture with its bits, each earlier one the nearest to
  // the frame after it.
  std::optional<std::int64_t> next;
  out.frames.resize(stamps.size());
  for (std::size_t i = stamps.size(); i-- > 0;) {
    out.frames[i].at = stamps[i];
    if (!low[i]) continue;
    std::int64_t index = -1;
    if (!next) {
      for (auto it = drawn.rbegin(); it != drawn.rend(); ++it) {
        if ((it->first & (kCodeSpan - 1)) == *low[i]) {
          index = it->first;
          break;
        }
      }
      if (index < 0) continue;
    } else {
      index = *next - ((*next - *low[i]) & (kCodeSpan - 1));  // the nearest at or before `next`...
      if (*next - index > kCodeSpan / 2) index += kCodeSpan;   // ...or just after it
    }
    out.frames[i].index = index;
    next = index;
  }
  return out;
}

std::vector<Hold> holds(const std::vector<CodedFrame>& frames, std::size_t from, std::size_t to) {
  std::vector<Hold> out;
  to = std::min(to, frames.size());
  for (std::size_t i = from; i < to; ++i) {
    if (!out.empty() && out.back().index == frames[i].index) {
      ++out.back().count;
    } else {
      out.push_back({i, 1, frames[i].index});
    }
  }
  return out;
}

}  // namespace testing_support
