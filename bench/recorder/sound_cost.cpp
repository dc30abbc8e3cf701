// What sound adds to a recording, with the real application on a private Xvfb (a moving test picture) and a private
// PulseAudio server whose game sink and microphone sink each play a tone:
//   cpu     CPU seconds per second of recording (the application and its encoder) with game sound and microphone,
//           against the same recording without sound
//   drift   the offset between sound and picture in the buffer's segments near the start and after a long recording:
//           for each finished segment, the first sound packet's time minus the first picture packet's time (the
//           segment writer cuts both at one instant), averaged over the last few segments; the change between the
//           two is the drift
// Run: build/default/bench/recorder/bench_recorder_sound [cpu seconds] [drift seconds] [cpu rounds]
//      (defaults 60, 600 and 3; 0 seconds leaves a part out)
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/process.hpp"
#include "support/xvfb.hpp"
#include "support/app_process.hpp"
#include "support/procs.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Own CPU and that of reaped children of a running process, in seconds.
std::pair<double, double> proc_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string field; rest >> field;) f.push_back(field);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) / tick, (std::stod(f[13]) + std::stod(f[14])) / tick};
}

// CPU of the running encoder children of `pid` (not yet reaped).
double live_children_cpu(pid_t pid) {
  double total = 0;
  // Any process on the machine may end while it is looked at: one that is gone is left out.
  for (int other : testing_support::all_pids()) {
    const std::string stat = testing_support::proc_file("/proc/" + std::to_string(other) + "/stat").value_or("");
    if (stat.rfind(')') == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string field; rest >> field;) f.push_back(field);
    if (f.size() < 15 || std::stoi(f[1]) != pid) continue;
    total += (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

struct App {
  std::unique_ptr<testing_support::TempHome> home;
  std::unique_ptr<testing_support::AppProcess> process;
};

App start_app(const std::string& display, const testing_support::PulseServer& server, bool sound) {
  App app;
  app.home = std::make_unique<testing_support::TempHome>();
  fs::create_directories(app.home->config());
  std::ofstream(app.home->config() / "recorder.json")
      << fmt::format(R"({{"fps":30,"startOnLaunch":false,"autoClip":false,"autoClipDota":false,)"
                     R"("soundEffects":false,"gameAudio":{0},"microphone":{0}}})",
                     sound ? "true" : "false");
  auto env = app.home->env();
  env.emplace_back("DISPLAY", display);
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "x11grab");
  for (auto& e : server.env()) env.push_back(e);
  app.process = std::make_unique<testing_support::AppProcess>(std::vector<std::string>{}, env);
  auto started = app.process->command("recorder_start", nlohmann::json::object(), 60s);
  if (!started.contains("ok")) {
    fmt::print(stderr, "the recorder did not start: {}\n{}\n", started.dump(), app.process->stderr_text());
    std::exit(1);
  }
  const auto sources = started["ok"]["audio"].size();
  if (sources != (sound ? 2u : 0u)) {
    fmt::print(stderr, "expected {} sound sources, got {}\n{}\n", sound ? 2 : 0, sources,
               app.process->stderr_text());
    std::exit(1);
  }
  return app;
}

void stop_app(App& app) {
  app.process->command("recorder_stop");
  app.process->control("quit");
  app.process->wait_exit(20s);
}

struct Cpu {
  double total = 0;  // the application and its encoder, per second of recording
  double app = 0;    // the application alone (with sound: its capture and pacing threads)
};

Cpu cpu_rate(const std::string& display, const testing_support::PulseServer& server, bool sound,
             std::chrono::seconds length) {
  App app = start_app(display, server, sound);
  const pid_t pid = app.process->pid();
  const auto t0 = std::chrono::steady_clock::now();
  const auto [self0, reaped0] = proc_cpu(pid);
  const double c0 = self0 + reaped0 + live_children_cpu(pid);
  std::this_thread::sleep_for(length);
  const auto [self1, reaped1] = proc_cpu(pid);
  const double c1 = self1 + reaped1 + live_children_cpu(pid);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop_app(app);
  return {(c1 - c0) / seconds, (self1 - self0) / seconds};
}

// First packet time of each stream in a segment (stream 0 the picture, 1 the sound).
std::map<int, double> first_times(const fs::path& segment) {
  base::Command c("ffprobe", {"-v", "error", "-show_entries", "packet=stream_index,pts_time", "-of", "csv=p=0",
                              segment.native()});
  std::map<int, double> first;
  auto r = base::run(c, 60s);
  if (!r || !r->success()) return first;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    int stream = std::stoi(line.substr(0, comma));
    std::string t = line.substr(comma + 1);
    if (t.empty() || t == "N/A") continue;
    double v = std::stod(t);
    auto [it, fresh] = first.emplace(stream, v);
    if (!fresh) it->second = std::min(it->second, v);
  }
  return first;
}

// The mean sound-minus-picture offset over the newest finished segments, in seconds.
std::optional<double> offset_now(const fs::path& buffer, std::size_t count) {
  std::vector<std::pair<fs::file_time_type, fs::path>> segs;
  for (const auto& e : fs::directory_iterator(buffer))
    if (e.path().extension() == ".ts") segs.emplace_back(fs::last_write_time(e.path()), e.path());
  std::sort(segs.begin(), segs.end());
  if (segs.size() < count + 1) return std::nullopt;
  segs.pop_back();  // still being written
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = segs.size() - count; i < segs.size(); ++i) {
    auto t = first_times(segs[i].second);
    if (t.count(0) == 0 || t.count(1) == 0) continue;
    sum += t[1] - t[0];
    ++n;
  }
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds cpu_length(argc > 1 ? std::atoi(argv[1]) : 60);
  const std::chrono::seconds drift_length(argc > 2 ? std::atoi(argv[2]) : 600);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  auto x = testing_support::Xvfb::start("1280x720x24");
  if (!x) {
    fmt::print(stderr, "Xvfb did not start\n");
    return 2;
  }
  auto server = testing_support::PulseServer::start({"float32le", 48000, 2, true});
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 2;
  }
  base::Command p;
  p.program = "ffmpeg";
  p.args = {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60",
            "-pix_fmt", "yuv420p", "-f", "sdl2", "-window_fullscreen", "1", "paint"};
  p.env = {{"SDL_VIDEODRIVER", "x11"}, {"DISPLAY", x->display()}};
  p.capture_stdout = p.capture_stderr = false;
  auto painter = base::Child::spawn(p);
  const double total = static_cast<double>(cpu_length.count() * 2 * rounds + drift_length.count() + 300);
  auto game = (*server)->play_tone("game", 1000, total);
  auto mic = (*server)->play_tone("mic", 600, total);
  if (!game || !mic) return 2;

  if (cpu_length.count() > 0) {
    // Alternating the two keeps a change in the machine's load from favouring one of them.
    std::vector<double> withouts, withs, app_withouts, app_withs;
    for (int i = 0; i < rounds; ++i) {
      const Cpu off = cpu_rate(x->display(), **server, false, cpu_length);
      const Cpu on = cpu_rate(x->display(), **server, true, cpu_length);
      withouts.push_back(off.total);
      withs.push_back(on.total);
      app_withouts.push_back(off.app);
      app_withs.push_back(on.app);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    const double without = median(withouts);
    const double with = median(withs);
    fmt::print("cpu: 1280x720 at 30 fps, {} s each, median of {}; CPU seconds per second of recording\n",
               cpu_length.count(), rounds);
    fmt::print("  without sound {:.3f}   game sound + microphone {:.3f}   added {:.3f} ({:+.1f} %)\n", without, with,
               with - without, 100.0 * (with - without) / without);
    fmt::print("  the application alone: without sound {:.4f}   with {:.4f}\n", median(app_withouts),
               median(app_withs));
  }

  if (drift_length.count() > 0) {
    App app = start_app(x->display(), **server, true);
    const fs::path buffer = app.home->local_data() / "buffer";
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(t0 + 20s);
    auto early = offset_now(buffer, 5);
    std::this_thread::sleep_until(t0 + drift_length);
    auto late = offset_now(buffer, 5);
    stop_app(app);
    if (!early || !late) {
      fmt::print(stderr, "no segments to measure in {}\n{}\n", buffer.native(), app.process->stderr_text());
      return 1;
    }
    fmt::print("drift: sound minus picture, mean of 5 segments: after 20 s {:+.1f} ms, after {} s {:+.1f} ms; "
               "drift {:+.1f} ms (one frame at 30 fps is 33.3 ms)\n",
               *early * 1000, drift_length.count(), *late * 1000, (*late - *early) * 1000);
  }
  return 0;
}
