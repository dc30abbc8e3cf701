// Gaps of silence the pacing inserts into the game sound under load, for the sound server's delivery used before
// (20 ms fragments as they come) and the one used now (50 ms blocks on a real-time thread), side by side, with the
// blocks alone in between. A private PulseAudio server plays a steady tone into its only
// sink (from inside the server, so the tone itself never stutters); the capture serves the sink's sound to a real
// ffmpeg for the whole run, once on an idle machine and once with one busy loop per core. Every run of silence in
// what ffmpeg received is a gap the pacing filled; the first three seconds are left out, as a null sink takes up to
// two seconds to follow a new stream's latency and delivers nothing meanwhile.
// Run: build/default/bench/recorder/bench_recorder_sound_delivery [seconds]   (default 60; needs PulseAudio, ffmpeg)
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "audio/audio.hpp"
#include "base/process.hpp"
#include "platform/sound.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct Gaps {
  int runs = 0;
  double total_ms = 0;
  double longest_ms = 0;
  double seconds = 0;
  std::vector<double> starts;  // where the first gaps begin, in seconds of the stream
};

// Runs of at least half a millisecond in which both channels are silent, after the first three seconds.
Gaps gaps_in(const fs::path& raw, std::uint32_t rate) {
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> s(bytes.size() / 4);
  std::memcpy(s.data(), bytes.data(), s.size() * 4);
  Gaps g;
  const std::size_t frames = s.size() / 2;
  g.seconds = std::max(0.0, static_cast<double>(frames) / rate - 3.0);
  std::size_t run = 0;
  std::size_t at = 0;  // the frame that ends the current run
  auto close_run = [&] {
    if (run >= rate / 2000) {
      const double ms = 1000.0 * static_cast<double>(run) / rate;
      ++g.runs;
      if (g.starts.size() < 4) g.starts.push_back(static_cast<double>(at - run) / rate);
      g.total_ms += ms;
      g.longest_ms = std::max(g.longest_ms, ms);
    }
    run = 0;
  };
  for (std::size_t f = std::size_t{rate} * 3; f < frames; ++f) {
    at = f;
    if (std::abs(s[2 * f]) < 1e-6f && std::abs(s[2 * f + 1]) < 1e-6f) {
      ++run;
    } else {
      close_run();
    }
  }
  at = frames;
  close_run();
  return g;
}

Gaps record(const platform::RecordDelivery& delivery, bool busy, std::chrono::seconds length) {
  platform::set_sound_host(platform::pulse_host(delivery));
  std::atomic<bool> stop_busy{false};
  std::vector<std::thread> loops;
  if (busy) {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      loops.emplace_back([&] {
        volatile std::uint64_t n = 0;
        while (!stop_busy.load(std::memory_order_relaxed)) n = n + 1;
      });
  }
  Gaps g;
  auto capture = audio::AudioCapture::start(true, false, false);
  if (!capture) {
    fmt::print(stderr, "the game sound did not start\n");
  } else {
    testing_support::TempDir dir;
    base::Command ffmpeg;
    ffmpeg.program = "ffmpeg";
    ffmpeg.args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    for (auto& a : capture->input_args()) ffmpeg.args.push_back(a);
    ffmpeg.args.insert(ffmpeg.args.end(), {"-t", std::to_string(length.count()), "-f", "f32le",
                                           (dir.path() / "game.raw").native()});
    ffmpeg.capture_stdout = false;
    auto run = base::run(ffmpeg, length + 120s);
    if (!run || !run->success()) fmt::print(stderr, "ffmpeg failed: {}\n", run ? run->err : run.error());
    g = gaps_in(dir.path() / "game.raw", capture->source_list().at(0).sample_rate);
  }
  capture.reset();
  stop_busy = true;
  for (auto& t : loops) t.join();
  platform::set_sound_host(nullptr);
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(5, std::atoi(argv[1])) : 60);
  testing_support::TempHome home;
  auto server = testing_support::PulseServer::start({"float32le", 48000, 2, false});
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 2;
  }
  (*server)->use_here();
  if (auto sine = (*server)->pactl({"load-module", "module-sine", "sink=game", "frequency=1000"}); !sine) {
    fmt::print(stderr, "no tone in the sink: {}\n", sine.error());
    return 2;
  }
  const platform::RecordDelivery before{std::chrono::milliseconds(20), std::chrono::milliseconds(0), true, false};
  const platform::RecordDelivery now = platform::record_delivery();
  // The blocks alone, to tell their share from that of the thread's priority.
  platform::RecordDelivery blocks_only = now;
  blocks_only.high_priority = false;
  // Twice as long blocks, for how much room longer ones would give.
  platform::RecordDelivery longer = now;
  longer.block *= 2;
  fmt::print("{} s of a steady tone, game stream as ffmpeg received it; gaps = runs of inserted silence\n",
             length.count());
  fmt::print("{:<34} {:>10} {:>6} {:>10} {:>11} {:>9}  {}\n", "delivery", "load", "runs", "total ms", "longest ms",
             "judged s", "first gaps at s");
  for (bool busy : {false, true}) {
    const std::initializer_list<const platform::RecordDelivery*> deliveries{&before, &blocks_only, &now, &longer};
    for (const auto* d : deliveries) {
      const Gaps g = record(*d, busy, length);
      std::string starts;
      for (double t : g.starts) starts += fmt::format(" {:.1f}", t);
      fmt::print("{:<34} {:>10} {:>6} {:>10.1f} {:>11.1f} {:>9.1f} {}\n",
                 d->block.count() == 0
                     ? fmt::format("{} ms fragments as they come", d->fragment.count() / 1000)
                     : fmt::format("{} ms blocks{}", d->block.count() / 1000,
                                   d->high_priority ? ", real-time thread" : ""),
                 busy ? "busy/core" : "idle", g.runs, g.total_ms, g.longest_ms, g.seconds, starts);
      std::fflush(stdout);
    }
  }
  return 0;
}
