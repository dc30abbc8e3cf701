// CPU seconds per second of recording at 1280x720, 30 and 60 fps, on a private Xvfb showing a moving test picture:
//   recorder  the real application over its stdio front end: recorder_start, N seconds, recorder_stop; the
//             application's own CPU and that of its encoder children, read from /proc between the start's answer
//             and the stop's answer (so the one-time encoder probe is left out), and the whole process's CPU from
//             getrusage once it has ended
//   same      ffmpeg run directly with the recorder's own capture command line (watermark included): the
//             difference to "recorder" is what the application and its supervision add
//   plain     ffmpeg -f x11grab with the same encoder, rate, key-frame and segment settings, no watermark
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "recorder/internal.hpp"
#include "watermark/watermark.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

double children_cpu() {
  rusage r{};
  ::getrusage(RUSAGE_CHILDREN, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Own CPU and that of reaped children of a running process, in seconds.
std::pair<double, double> proc_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // Fields from the state on: utime is the 12th, stime, cutime, cstime follow.
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double self = (std::stod(f[11]) + std::stod(f[12])) / tick;
  double kids = (std::stod(f[13]) + std::stod(f[14])) / tick;
  return {self, kids};
}

fs::path temp_dir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(pattern.data()) == nullptr) std::exit(1);
  return pattern;
}

struct Line {
  base::Child* child;
  std::string pending;
  // The next line that contains `needle`, or empty after `limit`.
  std::string wait_for(const std::string& needle, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.find(needle) != std::string::npos) return line;
      }
      ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    return {};
  }
};

struct Result {
  double seconds = 0;
  double cpu = 0;        // whole window
  double app_self = 0;   // the application alone (supervision, status)
  double whole = 0;      // whole process incl. start probes and shutdown (recorder only)
};

std::optional<Result> run_recorder(const std::string& display, unsigned fps, std::chrono::seconds length) {
  fs::path home = temp_dir("velmorak-bench-");
  fs::create_directories(home / ".config/com.corvelline.velmorak");
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::ofstream(home / ".config/com.corvelline.velmorak/recorder.json")
      << fmt::format(R"({{"fps":{},"startOnLaunch":false,"autoClip":false,"autoClipDota":false}})", fps);
  base::Command c;
  c.program = VELMORAK_BINARY;
  c.args = {"--control=stdio"};
  c.env = {{"HOME", home.native()},
           {"XDG_CONFIG_HOME", (home / ".config").native()},
           {"XDG_DATA_HOME", (home / ".local/share").native()},
           {"XDG_RUNTIME_DIR", (home / "run").native()},
           {"DISPLAY", display},
           {"VELMORAK_FFMPEG", "ffmpeg"},
           {"VELMORAK_SCREEN_SOURCE", "x11grab"}};
  c.stdin_pipe = true;
  c.capture_stderr = false;
  const double before = children_cpu();
  auto child = base::Child::spawn(c);
  if (!child) return std::nullopt;
  Line out{&*child, {}};
  child->write_stdin(R"({"id":1,"cmd":"recorder_start","args":{}})" "\n");
  std::string started = out.wait_for(R"("id":1)");
  if (started.find("\"recording\"") == std::string::npos) {
    fmt::print(stderr, "recorder did not start: {}\n", started);
    return std::nullopt;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto [self0, kids0] = proc_cpu(child->pid());
  std::this_thread::sleep_for(length);
  // The encoder's own CPU is counted once it has been reaped by the application, so read after the stop.
  auto running_self = proc_cpu(child->pid()).first;
  child->write_stdin(R"({"id":2,"cmd":"recorder_stop","args":{}})" "\n");
  out.wait_for(R"("id":2)");
  auto t1 = std::chrono::steady_clock::now();
  auto [self1, kids1] = proc_cpu(child->pid());
  child->write_stdin(R"({"id":3,"ctl":"quit"})" "\n");
  child->wait();
  Result r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.cpu = (self1 + kids1) - (self0 + kids0);
  r.app_self = running_self - self0;
  r.whole = children_cpu() - before;
  std::error_code ec;
  fs::remove_all(home, ec);
  return r;
}

std::optional<Result> run_ffmpeg(const std::string& display, unsigned fps, std::chrono::seconds length, bool same) {
  fs::path dir = temp_dir("velmorak-bench-plain-");
  base::Command c;
  c.program = "ffmpeg";
  if (same) {
    recorder::CaptureConfig config;
    config.monitor = MonitorInfo{"screen", 1280, 720, true, 0};
    config.watermark_image = watermark::install(dir);
    config.encoder = "libx264";
    config.segment_wrap = 19;
    config.fps = fps;
    config.source = platform::ScreenSource::X11Grab;
    c.args = recorder::capture_args(dir, config, nullptr);
  } else {
    const auto kbps = recorder::capture_bitrate(1280, 720, fps, recorder_settings::Quality::High);
    c.args = {"-hide_banner", "-loglevel", "error", "-nostats", "-f", "x11grab", "-draw_mouse", "1", "-framerate",
              std::to_string(fps), "-video_size", "1280x720", "-i", display + "+0,0", "-vf", "format=yuv420p", "-an",
              "-c:v", "libx264"};
    for (auto& a : recorder::encoder_args("libx264", recorder_settings::Quality::High, kbps)) c.args.push_back(a);
    c.args.insert(c.args.end(), {"-g", std::to_string(fps), "-f", "segment", "-segment_time", "2", "-segment_wrap",
                                 "19", "-segment_format", "mpegts", "-reset_timestamps", "1"});
    c.args.push_back((dir / "seg_%03d.ts").native());
  }
  c.stdin_pipe = true;
  c.capture_stdout = false;
  c.capture_stderr = false;
  const double before = children_cpu();
  auto t0 = std::chrono::steady_clock::now();
  auto child = base::Child::spawn(c);
  if (!child) return std::nullopt;
  std::this_thread::sleep_for(length);
  child->write_stdin("q");
  child->close_stdin();
  child->wait();
  auto t1 = std::chrono::steady_clock::now();
  Result r;
  r.seconds = std::chrono::duration<double>(t1 - t0).count();
  r.cpu = children_cpu() - before;
  r.whole = r.cpu;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::atoi(argv[1]) : 15);
  if (::access("/usr/bin/Xvfb", X_OK) != 0) {
    fmt::print(stderr, "Xvfb is not installed\n");
    return 2;
  }
  int n = 180;
  while (fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)) || fs::exists(fmt::format("/tmp/.X{}-lock", n))) ++n;
  const std::string display = ":" + std::to_string(n);
  base::Command x;
  x.program = "/usr/bin/Xvfb";
  x.args = {display, "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-br"};
  x.capture_stdout = x.capture_stderr = false;
  auto xvfb = base::Child::spawn(x);
  if (!xvfb) return 2;
  for (int i = 0; i < 200 && !fs::exists(fmt::format("/tmp/.X11-unix/X{}", n)); ++i) std::this_thread::sleep_for(20ms);
  ::setenv("DISPLAY", display.c_str(), 1);

  // A moving picture on the screen, so the encoder has real work.
  base::Command p;
  p.program = "ffmpeg";
  p.args = {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=60",
            "-pix_fmt", "yuv420p", "-f", "sdl2", "-window_fullscreen", "1", "paint"};
  p.env = {{"SDL_VIDEODRIVER", "x11"}};
  p.capture_stdout = p.capture_stderr = false;
  auto painter = base::Child::spawn(p);
  std::this_thread::sleep_for(1s);

  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  fmt::print("1280x720, {} s per run, {} rounds (median); CPU seconds per second of recording\n", length.count(),
             rounds);
  fmt::print("{:>4} {:>9} {:>9} {:>9} {:>13} {:>14} {:>10} {:>15}\n", "fps", "recorder", "same", "plain",
             "rec / plain", "rec / same", "app alone", "recorder whole");
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (unsigned fps : {30u, 60u}) {
    std::vector<double> rec_rate, same_rate, plain_rate, to_plain, to_same, app, whole;
    for (int i = 0; i < rounds; ++i) {
      // Alternating the three keeps a change in the machine's load from favouring one of them.
      auto rec = run_recorder(display, fps, length);
      auto same = run_ffmpeg(display, fps, length, true);
      auto plain = run_ffmpeg(display, fps, length, false);
      if (!rec || !same || !plain) {
        fmt::print(stderr, "run at {} fps failed\n", fps);
        return 1;
      }
      rec_rate.push_back(rec->cpu / rec->seconds);
      same_rate.push_back(same->cpu / same->seconds);
      plain_rate.push_back(plain->cpu / plain->seconds);
      to_plain.push_back(rec_rate.back() / plain_rate.back());
      to_same.push_back(rec_rate.back() / same_rate.back());
      app.push_back(rec->app_self / rec->seconds);
      whole.push_back(rec->whole / rec->seconds);
    }
    fmt::print("{:>4} {:>9.3f} {:>9.3f} {:>9.3f} {:>13.3f} {:>14.3f} {:>10.4f} {:>15.3f}\n", fps, median(rec_rate),
               median(same_rate), median(plain_rate), median(to_plain), median(to_same), median(app), median(whole));
  }
  return 0;
}
