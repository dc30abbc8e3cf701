// Sound against picture by what a recording shows: a flasher program flashes the screen and beeps into the game
// sink at the same instants, and each recording is measured by the pairs it shows (sound minus picture; below zero
// the sound comes first). In one run, all three recording the same display and sink at once:
//   app       the application's saved clip (real display through x11grab, game sound on)
//   ffmpeg    plain ffmpeg, `-f x11grab -i :N -f pulse -i game.monitor` (each input's timeline starts at its own zero)
//   anchored  the same with both inputs kept on the wall clock they are stamped with (-copyts, one -itsoffset for
//             both): the reference a recorder can reach
// at 30 and 60 fps, then a longer recording at 30 fps for drift (windows of 20 s), then the same longer recording
// on a sink whose clock runs 1000 ppm slow and one that runs 1000 ppm fast (a pipe sink read at the wrong rate). The
// flasher writes each beep into the sink at its flash's instant, where a recording lays the sound the game put into
// the output; how long after that the card played each beep is shown beside the pairs.
//
// A frame is taken between two grabs, so a perfect recording shows each flash up to a frame late: its median sits
// about half a frame below zero.
// Run: build/ci/bench/recorder/bench_recorder_av_offset [seconds (20)] [drift seconds (120)] [--no-clock|--clock-only]
//      (needs Xvfb, PulseAudio, ffmpeg)
//      build/ci/bench/recorder/bench_recorder_av_offset --file <recording>   measures one recording

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/process.hpp"
#include "recorder/internal.hpp"
#include "support/app_process.hpp"
#include "support/av_offset.hpp"
#include "support/off_clock_sink.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ffmpeg recording the display and a sink's monitor until it is told to stop.
struct FfmpegRecording {
  base::Child child;
  fs::path out;

  static std::optional<FfmpegRecording> start(const std::string& display, const testing_support::PulseServer& server,
                                              const std::string& monitor, unsigned fps, bool anchored,
                                              const fs::path& out) {
    base::Command c;
    c.program = "ffmpeg";
    c.args = {"-hide_banner", "-loglevel", "error"};
    // Both inputs are stamped on the wall clock; kept (-copyts) and moved by the same amount, they stay on it.
    const std::string shift =
        fmt::format("-{}", std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count());
    if (anchored) c.args.insert(c.args.end(), {"-copyts", "-itsoffset", shift});
    c.args.insert(c.args.end(), {"-f", "x11grab", "-framerate", std::to_string(fps), "-i", display});
    if (anchored) c.args.insert(c.args.end(), {"-itsoffset", shift});
    c.args.insert(c.args.end(), {"-f", "pulse", "-i", monitor, "-c:v", "libx264", "-preset", "ultrafast",
                                 "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k"});
    // Anchored, each frame keeps the stamp it was grabbed at (a constant rate would move it to the rate's grid, up to
    // two frames off) in a container that keeps any stamp as it is.
    if (anchored) c.args.insert(c.args.end(), {"-fps_mode", "passthrough", "-enc_time_base", "-1", "-f", "nut"});
    c.args.insert(c.args.end(), {"-y", out.native()});
    c.env = server.env();
    c.stdin_pipe = true;
    c.capture_stdout = false;
    auto child = base::Child::spawn(c);
    if (!child) return std::nullopt;
    return FfmpegRecording{std::move(*child), out};
  }
  void finish() {
    child.write_stdin("q");
    child.close_stdin();
    for (int i = 0; i < 200 && !child.try_wait(); ++i) std::this_thread::sleep_for(50ms);
  }
};

void row(const std::string& what, const testing_support::AvOffsets& r) {
  std::fflush(stdout);
  if (!r.error.empty()) {
    fmt::print("  {:<10} {}\n", what, r.error);
    return;
  }
  const auto all = r.stats();
  const auto head = r.stats([&](const testing_support::FlashPair& p) { return p.at < r.start + 3; });
  fmt::print("  {:<10} {:+8.1f} {:+8.1f} {:+8.1f} {:6} {:+10.1f}   ({} flashes, {} beeps)\n", what, all.median,
             all.min, all.max, all.count, head.median, r.flashes, r.beeps);
}

// The median in each window of 20 s, and the drift (ms a minute) through all pairs.
void drift(const std::string& what, const testing_support::AvOffsets& r) {
  std::fflush(stdout);
  if (!r.error.empty() || r.pairs.empty()) {
    fmt::print("  {:<10} {}\n", what, r.error.empty() ? "no pairs" : r.error);
    return;
  }
  const double start = r.pairs.front().at, end = r.pairs.back().at;
  std::string line;
  std::vector<std::pair<double, double>> medians;
  for (double from = start; from + 10 <= end; from += 20) {
    const auto s = r.stats([&](const testing_support::FlashPair& p) { return p.at >= from && p.at < from + 20; });
    if (s.count == 0) continue;
    line += fmt::format(" {:+6.1f}", s.median);
    medians.emplace_back(from + 10 - start, s.median);
  }
  // The slope through all pairs, as the median of the slopes between any two pairs 10 s or more apart (Theil and
  // Sen): a few pairs far off do not tilt it.
  std::vector<double> slopes;
  for (std::size_t i = 0; i < r.pairs.size(); ++i) {
    for (std::size_t j = i + 1; j < r.pairs.size(); ++j) {
      const double dt = r.pairs[j].at - r.pairs[i].at;
      if (dt >= 10) slopes.push_back((r.pairs[j].offset_ms - r.pairs[i].offset_ms) / dt * 60);
    }
  }
  std::sort(slopes.begin(), slopes.end());
  const double per_minute = slopes.empty() ? 0 : slopes[slopes.size() / 2];
  fmt::print("  {:<10} windows:{}  drift {:+.1f} ms/min, range {:+.1f}..{:+.1f} ms\n", what, line, per_minute,
             r.stats().min, r.stats().max);
}

struct Results {
  testing_support::AvOffsets app, plain, anchored;
  std::size_t untimely = 0;  // pairs left out of the app's clip because the flasher missed its instant
};

// The flasher's own misses (a flash drawn, or a beep played, more than this off its instant) are left out.
constexpr double kUntimelyMs = 4;

// One recording of `seconds` by the application and both ffmpeg ways at once.
std::optional<Results> record_all(const testing_support::Xvfb& x, testing_support::PulseServer& server,
                                  const testing_support::Flasher& flasher, const std::string& sink, unsigned fps,
                                  int seconds, bool with_ffmpeg) {
  testing_support::TempHome home;
  home.write_settings({{"clipSeconds", seconds + 30}, {"autoClip", false}, {"autoClipDota", false}, {"fps", fps},
                       {"soundEffects", false}, {"gameAudio", true}, {"microphone", false}, {"watermark", false}});
  auto env = home.env();
  env.emplace_back("DISPLAY", x.display());
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "x11grab");
  for (auto& e : server.env()) env.push_back(e);
  testing_support::AppProcess app({}, env);
  auto started = app.command("recorder_start", nlohmann::json::object(), 60s);
  if (!started.contains("ok")) {
    fmt::print(stderr, "start: {}\n{}\n", started.dump(), app.stderr_text());
    return std::nullopt;
  }
  std::optional<FfmpegRecording> plain, anchored;
  if (with_ffmpeg) {
    plain = FfmpegRecording::start(x.display(), server, sink + ".monitor", fps, false, home.root() / "plain.mp4");
    anchored = FfmpegRecording::start(x.display(), server, sink + ".monitor", fps, true, home.root() / "anchored.nut");
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto saved = app.command("recorder_save_clip", nlohmann::json::object(), 120s);
  if (plain) plain->finish();
  if (anchored) anchored->finish();
  app.command("recorder_stop");
  app.control("quit");
  app.wait_exit(20s);
  if (!saved.contains("ok")) {
    fmt::print(stderr, "save: {}\n{}\n", saved.dump(), app.stderr_text());
    return std::nullopt;
  }
  Results r;
  r.app = testing_support::av_offsets(saved["ok"]["path"].get<std::string>());
  if (plain) r.plain = testing_support::av_offsets(plain->out);
  if (anchored) r.anchored = testing_support::av_offsets(anchored->out);
  r.untimely = r.app.drop_untimely(flasher, kUntimelyMs);
  r.plain.drop_untimely(flasher, kUntimelyMs);
  r.anchored.drop_untimely(flasher, kUntimelyMs);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VELMORAK_BUILD_DIR", VELMORAK_BUILD_DIR_DEFAULT, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--file") {
    // One recording made elsewhere, measured alone.
    const auto r = testing_support::av_offsets(args[1]);
    fmt::print("{}{}", r.describe(), r.windows(10));
    return r.error.empty() ? 0 : 1;
  }
  bool clock_cases = true, other_cases = true;
  std::vector<int> numbers;
  for (const auto& a : args) {
    if (a == "--no-clock") clock_cases = false;
    else if (a == "--clock-only") other_cases = false;
    else numbers.push_back(std::max(5, std::atoi(a.c_str())));
  }
  const int seconds = numbers.size() > 0 ? numbers[0] : 20;
  const int drift_seconds = numbers.size() > 1 ? numbers[1] : 120;

  testing_support::TempHome home;  // the flasher's sound client keeps its cookie here
  auto x = testing_support::Xvfb::start("640x360x24");
  if (!x) {
    fmt::print(stderr, "{}\n", x.error());
    return 2;
  }
  testing_support::PulseServer::Options options;
  options.realtime = true;
  auto server = testing_support::PulseServer::start(options);
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 2;
  }
  testing_support::TempDir work;
  auto flasher = testing_support::Flasher::start(x->display(), (*server)->address(), "game", work.path() / "flasher");
  if (!flasher) {
    fmt::print(stderr, "{}\n", flasher.error());
    return 2;
  }

  fmt::print("sound minus picture (ms; below zero the sound comes first), 640x360, {} s recordings\n", seconds);
  for (unsigned fps : {30u, 60u}) {
    if (!other_cases) break;
    auto r = record_all(*x, **server, *flasher, "game", fps, seconds, true);
    if (!r) return 1;
    fmt::print("{} fps (one frame {:.1f} ms)\n  {:<10} {:>8} {:>8} {:>8} {:>6} {:>10}\n", fps, 1000.0 / fps, "", "median",
               "min", "max", "pairs", "first 3 s");
    row("app", r->app);
    row("ffmpeg", r->plain);
    row("anchored", r->anchored);
    if (r->untimely) fmt::print("  ({} pairs left out: the flasher missed their instant)\n", r->untimely);
  }

  fmt::print("drift over {} s at 30 fps, median per 20 s window\n", drift_seconds);
  if (!other_cases) {
  } else if (auto r = record_all(*x, **server, *flasher, "game", 30, drift_seconds, true)) {
    drift("app", r->app);
    drift("ffmpeg", r->plain);
    drift("anchored", r->anchored);
  }
  fmt::print("{}\n", flasher->describe());
  flasher->stop();

  if (clock_cases) {
    for (double ppm : {-1000.0, 1000.0}) {
      const fs::path fifo = work.path() / fmt::format("sink{}", static_cast<int>(ppm));
      const std::string sink = ppm < 0 ? "slow" : "fast";
      auto loaded = (*server)->pactl({"load-module", "module-pipe-sink", "file=" + fifo.native(),
                                      "sink_name=" + sink, "format=float32le", "rate=48000", "channels=2"});
      if (!loaded) {
        fmt::print(stderr, "{}\n", loaded.error());
        return 1;
      }
      testing_support::OffClockSink reader(fifo, ppm);
      if (auto st = (*server)->pactl({"set-default-sink", sink}); !st) {
        fmt::print(stderr, "{}\n", st.error());
        return 1;
      }
      auto off = testing_support::Flasher::start(x->display(), (*server)->address(), sink,
                                                 work.path() / ("flasher-" + sink), 2);
      if (!off) {
        fmt::print(stderr, "{}\n", off.error());
        return 1;
      }
      fmt::print("a sink whose clock runs {:+.0f} ppm, {} s at 30 fps\n", ppm, drift_seconds);
      if (auto r = record_all(*x, **server, *off, sink, 30, drift_seconds, true)) {
        const auto played = reader.beeps();
        auto late = testing_support::AvOffsets(r->app).against_played(*off, played);
        drift("app", r->app);
        drift("ffmpeg", r->plain);
        drift("anchored", r->anchored);
        std::sort(late.begin(), late.end());
        if (!late.empty())
          fmt::print("  the beeps played {:+.1f} ms after their instants on the card (median; {:+.1f}..{:+.1f})\n",
                     late[late.size() / 2], late.front(), late.back());
      }
      fmt::print("{}\n", off->describe());
    }
  }
  return 0;
}
