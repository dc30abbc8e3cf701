// A test tool that shows a picture and a sound happening at one instant: it flashes a whole X screen white and, at
// the same instant, starts a 1 kHz beep in a sound server's sink, at irregular intervals, so a recording of both can
// be checked for how far its sound lies from its picture.
//
//   av_flasher --display :N --server unix:/path --sink game --log FILE [--seed N] [--first-ms N] [--gain X]
//
// The instants are fixed in advance on the monotonic clock (the first one --first-ms after the start, then every
// 0.82 to 1.29 s, drawn from the seed), so the picture and the sound never wait for each other. The sound goes through
// one playback stream kept open and fed in short chunks, as a game's: each beep is written at the flash's instant, its
// first sample placed where the server takes it into the sink then (by the server's reports of how far the sink has
// read the stream). Where the sink's device plays it, its latency later, does not count: a game puts its sound into the
// output as it draws the picture, whatever the output does with it. The flash is drawn at its instant with one copy
// request (the whole frame at once, so no grab sees half of it) and a round trip.
//
// Each flash carries its index in a row of twelve cells across the middle of the screen (black = 1, lowest bit on the
// left), so a recording tells which flash it shows even where its own timeline has gaps.
//
// The log has one line per event, flushed at once:
//   flash <index> <instant ns> <late ns> <began ns>
//                                          drawn: the request went out `began` after the instant and the server had
//                                          done it by `late` after it
//   beep <index> <instant ns> <moved ns>   placed; `moved`: how far the time the sink takes it moved, by the
//                                          server's later reports, between placing and taking (0 when the stream
//                                          kept time)
//   skip <index> <instant ns>              no beep for that flash (the sound server was away or came back too late)
//   audio <what> at <ns> [<error>]         the stream opened, could not open, or was lost
//   error <text>                           the program cannot go on and ends
//
// The sound side reconnects on its own when the server goes and comes back; the picture side goes on meanwhile. The
// program runs until it is killed. It is built without the sanitizers: its timing is what it is for.
#include <X11/Xlib.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../timed_program.hpp"

namespace {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr std::int64_t kFlashNs = 170'000'000;
constexpr double kBeepSeconds = 0.12;
constexpr int kBits = 12;

struct Options {
  std::string display;
  std::string server;
  std::string sink = "game";
  std::string log;
  unsigned seed = 1;
  std::int64_t first_ns = 1'000'000'000;
  double gain = 0.4;
};

using timed_program::now_ns;
using timed_program::sleep_until_ns;
using timed_program::Log;

// The instants, the same for both sides: each side walks through them with its own generator of the same seed.
// A recording grabs frames on a grid, and a flash shows at the first grab after it: the intervals are whole frames
// at 30 and 60 fps (a random count of them, so nothing repeats) plus the golden share of a 30 fps frame, so the
// flashes of any few seconds fall evenly over a frame's time, and a median over them sits in the middle of it.
class Schedule {
 public:
  Schedule(std::int64_t start, unsigned seed) : next_(start), gen_(seed) {}
  std::int64_t next() {
    const std::int64_t at = next_;
    constexpr std::int64_t kFrame30 = 100'000'000 / 3;             // ns, 0.3 ns short
    constexpr std::int64_t kGoldenShare = kFrame30 * 618034 / 1000000;  // of a frame: the turns never line up
    const std::int64_t frames = 24 + std::uniform_int_distribution<int>(0, 14)(gen_);
    next_ += frames * kFrame30 + kGoldenShare;
    return at;
  }

 private:
  std::int64_t next_;
  std::mt19937 gen_;
};

void picture(const Options& o, std::int64_t start, Log& log) {
  Display* d = XOpenDisplay(o.display.c_str());
  if (d == nullptr) {
    log.line("error cannot open display %s", o.display.c_str());
    std::exit(2);
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  const unsigned long white = WhitePixel(d, screen), black = BlackPixel(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  const Pixmap frame = XCreatePixmap(d, root, static_cast<unsigned>(w), static_cast<unsigned>(h),
                                     static_cast<unsigned>(DefaultDepth(d, screen)));
  XSetForeground(d, gc, black);
  XFillRectangle(d, root, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XSync(d, False);
  Schedule schedule(start, o.seed);
  for (int index = 0;; ++index) {
    const std::int64_t at = schedule.next();
    // The frame is made ahead, off screen: at the instant only one request remains.
    XSetForeground(d, gc, white);
    XFillRectangle(d, frame, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSetForeground(d, gc, black);
    const int cell = w / 16;
    for (int bit = 0; bit < kBits; ++bit) {
      if ((index >> bit) & 1)
        XFillRectangle(d, frame, gc, (2 + bit) * cell, h * 3 / 8, static_cast<unsigned>(cell),
                       static_cast<unsigned>(h / 4));
    }
    XSync(d, False);
    sleep_until_ns(at);
    const std::int64_t began = now_ns();
    XCopyArea(d, frame, root, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
    XSync(d, False);
    const std::int64_t late = now_ns() - at;
    log.line("flash %d %lld %lld %lld", index, static_cast<long long>(at), static_cast<long long>(late),
             static_cast<long long>(began - at));
    sleep_until_ns(at + kFlashNs);
    XFillRectangle(d, root, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(d, False);
  }
}

struct Placed {
  int index;
  std::int64_t at;
  std::int64_t first;  // the beep's first sample, counted from the stream's start
  std::int64_t moved = 0;
  bool played = false;
};

std::int64_t wall_ns() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Where the sink takes the stream's frames, by the server's timing reports: frame k goes into the sink at origin +
// k / rate. Each report tells how far the sink had read when it was made; a sink reads in bursts, so the reports of
// the last second are made into one line by their median, as the recorder makes its own.
class SinkLine {
 public:
  void report(std::int64_t made, std::int64_t frames_read) {
    recent_.emplace_back(made, made - frames_read * 1'000'000'000 / kRate);
    while (made - recent_.front().first > 1'000'000'000) recent_.pop_front();
  }
  bool known() const { return !recent_.empty(); }
  std::int64_t origin() const {
    std::vector<std::int64_t> v;
    for (const auto& r : recent_) v.push_back(r.second);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }

 private:
  std::deque<std::pair<std::int64_t, std::int64_t>> recent_;  // when made, the origin it gives
};

// One connection to the sound server and its playback stream, on a main loop this thread runs itself.
class Playback {
 public:
  Playback() = default;
  Playback(const Playback&) = delete;
  Playback& operator=(const Playback&) = delete;
  ~Playback() {
    if (timing_ != nullptr) pa_operation_unref(timing_);
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }

  // Empty when the stream runs; else why not.
  std::string open(const Options& o, const pa_buffer_attr& attr) {
    const pa_sample_spec layout{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "av_flasher");
    if (pa_context_connect(context_, o.server.empty() ? nullptr : o.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
      return pa_strerror(pa_context_errno(context_));
    if (!run_until([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; }))
      return pa_strerror(pa_context_errno(context_));
    stream_ = pa_stream_new(context_, "flashes", &layout, nullptr);
    if (stream_ == nullptr) return pa_strerror(pa_context_errno(context_));
    // As a player's stream: the server fits the sink's latency to the buffer asked for.
    if (pa_stream_connect_playback(stream_, o.sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
      return pa_strerror(pa_context_errno(context_));
    if (!run_until([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }))
      return pa_strerror(pa_context_errno(context_));
    return "";
  }

  // Waits until the server takes `bytes` more; false once the stream is lost.
  bool wait_writable(std::size_t bytes) {
    return run_until([&] {
      const std::size_t n = pa_stream_writable_size(stream_);
      return n != static_cast<std::size_t>(-1) && n >= bytes;
    });
  }

  bool write(const std::vector<float>& chunk) {
    return pa_stream_write(stream_, chunk.data(), chunk.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) == 0;
  }

  // Asks for a timing report every 100 ms; feeds each new one of a playing stream to `line`.
  void time(SinkLine& line) {
    const pa_timing_info* t = pa_stream_get_timing_info(stream_);
    if (t != nullptr && t->playing != 0 && t->read_index_corrupt == 0 && t->read_index >= 0) {
      const std::int64_t stamp = std::int64_t{t->timestamp.tv_sec} * 1'000'000'000 + t->timestamp.tv_usec * 1000;
      if (stamp != last_stamp_) {
        last_stamp_ = stamp;
        // The report's wall-clock stamp, moved onto the monotonic clock.
        line.report(now_ns() - (wall_ns() - stamp), t->read_index / (4 * kChannels));
      }
    }
    if (timing_ != nullptr && pa_operation_get_state(timing_) == PA_OPERATION_RUNNING) return;
    const std::int64_t now = now_ns();
    if (now - last_request_ < 100'000'000) return;
    if (timing_ != nullptr) pa_operation_unref(timing_);
    timing_ = pa_stream_update_timing_info(stream_, nullptr, nullptr);
    last_request_ = now;
  }

  const char* error() const { return pa_strerror(pa_context_errno(context_)); }

 private:
  // Runs the loop until `done`, the connection or the stream fails, or 5 s pass.
  template <class Done>
  bool run_until(Done done) {
    const std::int64_t deadline = now_ns() + 5'000'000'000;
    for (;;) {
      if (done()) return true;
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return false;
      if (stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return false;
      if (now_ns() > deadline) return false;
      if (pa_mainloop_prepare(loop_, 50'000) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
        return false;
    }
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_operation* timing_ = nullptr;
  std::int64_t last_stamp_ = -1;
  std::int64_t last_request_ = 0;
};

void sound(const Options& o, std::int64_t start, Log& log) {
  Schedule schedule(start, o.seed);
  int index = 0;
  std::int64_t at = schedule.next();
  constexpr std::uint32_t kFrameBytes = 4 * kChannels;
  // A short buffer, as a game keeps: a sample goes into the sink a few milliseconds after it is written.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = kRate / 25 * kFrameBytes;  // 40 ms
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = kRate / 200 * kFrameBytes;  // 5 ms
  attr.fragsize = static_cast<std::uint32_t>(-1);
  constexpr int kChunk = kRate / 200;
  const auto beep_frames = static_cast<std::int64_t>(kBeepSeconds * kRate);
  std::vector<float> chunk(static_cast<std::size_t>(kChunk * kChannels));
  bool was_open = true;
  for (;;) {
    Playback playback;
    const std::string failed = playback.open(o, attr);
    if (!failed.empty()) {
      if (was_open) log.line("audio cannot open at %lld: %s", static_cast<long long>(now_ns()), failed.c_str());
      was_open = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    was_open = true;
    const std::int64_t opened = now_ns();
    log.line("audio open at %lld", static_cast<long long>(opened));
    std::int64_t written = 0;  // frames
    SinkLine line;
    std::deque<Placed> placed;
    while (playback.wait_writable(kChunk * kFrameBytes)) {
      playback.time(line);
      const std::int64_t now = now_ns();
      // Until the first report, frames are taken to go into the sink as they are written.
      const std::int64_t origin = line.known() ? line.origin() : now - written * 1'000'000'000 / kRate;
      auto taken_at = [&](std::int64_t frame) { return origin + frame * 1'000'000'000 / kRate; };
      // Beeps placed and not yet taken: how far the server's reports moved them since.
      for (auto& p : placed) {
        if (p.played) continue;
        if (taken_at(p.first) < now) {
          log.line("beep %d %lld %lld", p.index, static_cast<long long>(p.at), static_cast<long long>(p.moved));
          p.played = true;
          continue;
        }
        const std::int64_t moved = taken_at(p.first) - p.at;
        if (std::llabs(moved) > std::llabs(p.moved)) p.moved = moved;
      }
      while (!placed.empty() && placed.front().played && written >= placed.front().first + beep_frames)
        placed.pop_front();
      // Beeps whose first sample falls into this chunk; a beep whose moment has passed is left out whole.
      for (;;) {
        const std::int64_t first =
            static_cast<std::int64_t>(std::llround(static_cast<double>(at - origin) * kRate / 1e9));
        if (first >= written + kChunk) break;
        // A new stream's reports settle only once it plays: the first beeps after opening are left out.
        if (!line.known() || first < written || at < opened + 300'000'000) {
          log.line("skip %d %lld", index, static_cast<long long>(at));
        } else {
          placed.push_back({index, at, first});
        }
        ++index;
        at = schedule.next();
      }
      std::fill(chunk.begin(), chunk.end(), 0.0f);
      for (const auto& p : placed) {
        for (int i = 0; i < kChunk; ++i) {
          const std::int64_t n = written + i - p.first;
          if (n < 0 || n >= beep_frames) continue;
          const float v = static_cast<float>(o.gain * std::sin(2 * std::numbers::pi * 1000.0 * n / kRate));
          for (int c = 0; c < kChannels; ++c) chunk[static_cast<std::size_t>(i * kChannels + c)] = v;
        }
      }
      if (!playback.write(chunk)) break;
      written += kChunk;
    }
    log.line("audio lost at %lld: %s", static_cast<long long>(now_ns()), playback.error());
    // A beep not yet started when the stream went never plays: it counts as skipped.
    for (const auto& p : placed) {
      if (!p.played) log.line("skip %d %lld", p.index, static_cast<long long>(p.at));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--display") o.display = value;
    else if (key == "--server") o.server = value;
    else if (key == "--sink") o.sink = value;
    else if (key == "--log") o.log = value;
    else if (key == "--seed") o.seed = static_cast<unsigned>(std::stoul(value));
    else if (key == "--first-ms") o.first_ns = std::stoll(value) * 1'000'000;
    else if (key == "--gain") o.gain = std::stod(value);
    else {
      std::fprintf(stderr, "av_flasher: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (o.display.empty() || o.log.empty()) {
    std::fprintf(stderr, "av_flasher: --display and --log are needed\n");
    return 2;
  }
  Log log(o.log);
  if (!log.ok()) {
    std::fprintf(stderr, "av_flasher: cannot write %s\n", o.log.c_str());
    return 2;
  }
  timed_program::ask_realtime_priority(log);
  const std::int64_t start = now_ns() + o.first_ns;
  std::thread audio([&] { sound(o, start, log); });
  picture(o, start, log);
  audio.join();
}
