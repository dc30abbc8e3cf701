// A test tool that shows a picture and a sound happening at one instant: it flashes a whole X screen white and, at
// the same instant, starts a 1 kHz beep in a sound server's sink, at irregular intervals, so a recording of both can
// be checked for how far its sound lies from its picture.
//
//   av_flasher --display :N --server unix:/path --sink game --log FILE [--seed N] [--first-ms N] [--gain X]
//
// The instants are fixed in advance on the monotonic clock (the first one --first-ms after the start, then every
// 0.82 to 1.29 s, drawn from the seed), so the picture and the sound never wait for each other. The sound goes through
// one playback stream kept open and fed in short chunks: each beep's first sample is placed at the position whose
// play time, as the server reports it (now plus the stream's latency), is the flash's instant. The flash is drawn at
// its instant with one copy request (the whole frame at once, so no grab sees half of it) and a round trip.
//
// Each flash carries its index in a row of twelve cells across the middle of the screen (black = 1, lowest bit on the
// left), so a recording tells which flash it shows even where its own timeline has gaps.
//
// The log has one line per event, flushed at once:
//   flash <index> <instant ns> <late ns> <began ns>
//                                          drawn: the request went out `began` after the instant and the server had
//                                          done it by `late` after it
//   beep <index> <instant ns> <moved ns>   placed; `moved`: how far its play time moved, by the server's later
//                                          reports, between placing and playing (0 when the stream kept time)
//   skip <index> <instant ns>              no beep for that flash (the sound server was away or came back too late)
//   audio <what> at <ns> [<error>]         the stream opened, could not open, or was lost
//   error <text>                           the program cannot go on and ends
//
// The sound side reconnects on its own when the server goes and comes back; the picture side goes on meanwhile. The
// program runs until it is killed. It is built without the sanitizers: its timing is what it is for.
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <time.h>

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

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

void sleep_until_ns(std::int64_t at) {
  timespec t{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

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

class Log {
 public:
  explicit Log(const std::string& path) : f_(std::fopen(path.c_str(), "w")) {}
  bool ok() const { return f_ != nullptr; }
  template <class... A>
  void line(const char* format, A... args) {
    std::lock_guard lock(mu_);
    std::fprintf(f_, format, args...);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
  std::mutex mu_;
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

void sound(const Options& o, std::int64_t start, Log& log) {
  Schedule schedule(start, o.seed);
  int index = 0;
  std::int64_t at = schedule.next();
  const pa_sample_spec layout{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  constexpr std::uint32_t kFrameBytes = 4 * kChannels;
  // A short buffer keeps the sink's own latency (and so how early its monitor hears a sample) small.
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
    int error = 0;
    pa_simple* s = pa_simple_new(o.server.empty() ? nullptr : o.server.c_str(), "av_flasher", PA_STREAM_PLAYBACK,
                                 o.sink.c_str(), "flashes", &layout, nullptr, &attr, &error);
    if (s == nullptr) {
      if (was_open)
        log.line("audio cannot open at %lld: %s", static_cast<long long>(now_ns()), pa_strerror(error));
      was_open = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    was_open = true;
    const std::int64_t opened = now_ns();
    log.line("audio open at %lld", static_cast<long long>(opened));
    std::int64_t written = 0;  // frames
    std::deque<Placed> placed;
    for (;;) {
      const pa_usec_t latency = pa_simple_get_latency(s, &error);
      if (latency == static_cast<pa_usec_t>(-1)) break;
      const std::int64_t now = now_ns();
      // The play time of frame k: now + latency + (k - written) / rate.
      const std::int64_t base = now + static_cast<std::int64_t>(latency) * 1000;
      auto play_time = [&](std::int64_t frame) { return base + (frame - written) * 1'000'000'000 / kRate; };
      // Beeps placed and not yet started: how far the server's reports moved them since.
      for (auto& p : placed) {
        if (p.played) continue;
        if (play_time(p.first) < now) {
          log.line("beep %d %lld %lld", p.index, static_cast<long long>(p.at), static_cast<long long>(p.moved));
          p.played = true;
          continue;
        }
        const std::int64_t moved = play_time(p.first) - p.at;
        if (std::llabs(moved) > std::llabs(p.moved)) p.moved = moved;
      }
      while (!placed.empty() && placed.front().played && written >= placed.front().first + beep_frames)
        placed.pop_front();
      // Beeps whose first sample falls into this chunk; a beep whose moment has passed is left out whole.
      for (;;) {
        const std::int64_t first =
            written + static_cast<std::int64_t>(std::llround(static_cast<double>(at - base) * kRate / 1e9));
        if (first >= written + kChunk) break;
        // A new stream reports its latency right only once it plays: the first beeps after opening are left out.
        if (first < written || at < opened + 300'000'000) {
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
      if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
      written += kChunk;
    }
    log.line("audio lost at %lld: %s", static_cast<long long>(now_ns()), pa_strerror(error));
    // A beep not yet started when the stream went never plays: it counts as skipped.
    for (const auto& p : placed) {
      if (!p.played) log.line("skip %d %lld", p.index, static_cast<long long>(p.at));
    }
    pa_simple_free(s);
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
  // On a busy machine a flash drawn late is a flash measured wrong: ask for a real-time priority where the system
  // grants it (the log tells how late each one was either way).
  sched_param param{};
  param.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) log.line("note no real-time priority");
  const std::int64_t start = now_ns() + o.first_ns;
  std::thread audio([&] { sound(o, start, log); });
  picture(o, start, log);
  audio.join();
}
