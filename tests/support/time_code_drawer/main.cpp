// A test tool that shows a moving picture whose every change can be told apart in a recording: at fixed instants it
// draws a new picture of a whole X screen carrying the picture's index as a time code, and it may play a quiet
// continuous tone into a sound server's sink meanwhile.
//
//   time_code_drawer --display :N --log FILE [--interval-us N] [--first-ms N]
//                    [--server unix:/path --sink NAME --tone GAIN]
//
// The instants lie on a grid of the monotonic clock, `--interval-us` apart (a frame at 30 fps by default), the first
// `--first-ms` after the start. Each picture is made ahead, off screen, and put on screen at its instant by one copy
// request (no grab sees half of it). It shows stripes that move a little at every step, for an encoder to have
// motion to code, and across the middle a white band with sixteen cells, each a twentieth of the screen's width,
// starting two cells from the left: black is 1, lowest bit first. The low fifteen bits are the index, the sixteenth
// their parity, so a cell misread in a recording is seen as such.
//
// The log has one line per event, flushed at once:
//   draw <index> <instant ns> <late ns>   put on screen; the server had done it by `late` after the instant
//   audio <what> at <ns> [<error>]        the tone's stream opened, could not open, or was lost
//   error <text>                          the program cannot go on and ends
//
// The program runs until it is killed. It is built without the sanitizers: its timing is what it is for.
#include <X11/Xlib.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "../timed_program.hpp"

namespace {

constexpr int kCodeBits = 15;

struct Options {
  std::string display;
  std::string log;
  std::int64_t interval_ns = 1'000'000'000 / 30;
  std::int64_t first_ns = 200'000'000;
  std::string server;
  std::string sink;
  double tone = 0;  // gain of the tone; 0: none
};

using timed_program::now_ns;
using timed_program::sleep_until_ns;
using timed_program::Log;

// What the picture of `index` carries in its cells.
unsigned code_of(int index) {
  const unsigned low = static_cast<unsigned>(index) & ((1u << kCodeBits) - 1);
  return low | (static_cast<unsigned>(__builtin_parity(low)) << kCodeBits);
}

void picture(const Options& o, std::int64_t start, Log& log) {
  Display* d = XOpenDisplay(o.display.c_str());
  if (d == nullptr) {
    log.line("error cannot open display %s", o.display.c_str());
    std::exit(2);
  }
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  const auto uw = static_cast<unsigned>(w), uh = static_cast<unsigned>(h);
  const unsigned long white = WhitePixel(d, screen), black = BlackPixel(d, screen);
  // Two middle greys for the stripes (a true-colour screen, as Xvfb's): neither reads as a cell.
  constexpr unsigned long kDark = 0x505050, kLight = 0xa8a8a8;
  GC gc = XCreateGC(d, root, 0, nullptr);
  const Pixmap frame = XCreatePixmap(d, root, uw, uh, static_cast<unsigned>(DefaultDepth(d, screen)));
  const int cell = w / 20;
  const int stripe = std::max(w / 40, 2);
  for (int index = 0;; ++index) {
    const std::int64_t at = start + index * o.interval_ns;
    XSetForeground(d, gc, kDark);
    XFillRectangle(d, frame, gc, 0, 0, uw, uh);
    XSetForeground(d, gc, kLight);
    const int shift = (index * 3) % (2 * stripe);
    for (int x = shift - 2 * stripe; x < w; x += 2 * stripe)
      XFillRectangle(d, frame, gc, x, 0, static_cast<unsigned>(stripe), uh);
    XSetForeground(d, gc, white);
    XFillRectangle(d, frame, gc, cell, h * 3 / 8, static_cast<unsigned>(18 * cell), static_cast<unsigned>(h / 4));
    XSetForeground(d, gc, black);
    const unsigned code = code_of(index);
    for (int bit = 0; bit <= kCodeBits; ++bit) {
      if ((code >> bit) & 1)
        XFillRectangle(d, frame, gc, (2 + bit) * cell, h * 3 / 8, static_cast<unsigned>(cell),
                       static_cast<unsigned>(h / 4));
    }
    XSync(d, False);
    sleep_until_ns(at);
    XCopyArea(d, frame, root, gc, 0, 0, uw, uh, 0, 0);
    XSync(d, False);
    log.line("draw %d %lld %lld", index, static_cast<long long>(at), static_cast<long long>(now_ns() - at));
  }
}

// A 440 Hz tone, kept going through one stream with a deep buffer, so that a busy machine does not break it: where a
// recording of the sink's monitor falls silent, the recorder lost the sound, not this player.
void tone(const Options& o, Log& log) {
  constexpr int kRate = 48000, kChannels = 2, kChunk = kRate / 100;
  const pa_sample_spec layout{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = kRate / 2 * 4 * kChannels;  // 500 ms
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  std::vector<float> chunk(static_cast<std::size_t>(kChunk * kChannels));
  std::int64_t n = 0;
  bool was_open = true;
  for (;;) {
    int error = 0;
    pa_simple* s = pa_simple_new(o.server.c_str(), "time_code_drawer", PA_STREAM_PLAYBACK, o.sink.c_str(), "tone",
                                 &layout, nullptr, &attr, &error);
    if (s == nullptr) {
      if (was_open) log.line("audio cannot open at %lld: %s", static_cast<long long>(now_ns()), pa_strerror(error));
      was_open = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    was_open = true;
    log.line("audio open at %lld", static_cast<long long>(now_ns()));
    for (;;) {
      for (int i = 0; i < kChunk; ++i, ++n) {
        const float v = static_cast<float>(o.tone * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n) /
                                                             kRate));
        for (int c = 0; c < kChannels; ++c) chunk[static_cast<std::size_t>(i * kChannels + c)] = v;
      }
      if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
    }
    log.line("audio lost at %lld: %s", static_cast<long long>(now_ns()), pa_strerror(error));
    pa_simple_free(s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--display") o.display = value;
    else if (key == "--log") o.log = value;
    else if (key == "--interval-us") o.interval_ns = std::max(1000LL, std::stoll(value)) * 1000;
    else if (key == "--first-ms") o.first_ns = std::stoll(value) * 1'000'000;
    else if (key == "--server") o.server = value;
    else if (key == "--sink") o.sink = value;
    else if (key == "--tone") o.tone = std::stod(value);
    else {
      std::fprintf(stderr, "time_code_drawer: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (o.display.empty() || o.log.empty() || (o.tone > 0 && (o.server.empty() || o.sink.empty()))) {
    std::fprintf(stderr, "time_code_drawer: --display and --log are needed, and --server and --sink with --tone\n");
    return 2;
  }
  Log log(o.log);
  if (!log.ok()) {
    std::fprintf(stderr, "time_code_drawer: cannot write %s\n", o.log.c_str());
    return 2;
  }
  timed_program::ask_realtime_priority(log);
  const std::int64_t start = now_ns() + o.first_ns;
  if (o.tone > 0) std::thread([&] { tone(o, log); }).detach();
  picture(o, start, log);
}
