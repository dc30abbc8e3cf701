// Recording on a busy processor: the application and plain ffmpeg, one after the other, record the same moving
// picture (a new one every frame, carrying a time code; time_code_drawer) and a quiet continuous tone played into the
// game sink, while N busy loops at normal priority stand in for a game. 60 fps, High quality, a 1280x720 screen at
// the height setting 720, libx264 (the application's pick where no hardware encoder is).
//   application  the real application over its stdio front end, game sound on: recorder_start, the seconds asked
//                for, recorder_save_clip of all of it
//   ffmpeg       ffmpeg -f x11grab and -f pulse from the game sink's monitor, with the application's own video
//                filters and encoder settings (read from its encoder's command line), the same seconds, then "q"
// For each: the distinct frames a second (frames showing another picture than the frame before; the first second
// left out), the share of the sound that is digital silence where the tone played (the first second left out: a
// sink's monitor gives a new stream nothing of what was mixed before it came) and the longest silence, how far the
// newest frame lies behind the save (the instant the save was asked for, or "q" sent, less the instant its picture was
// drawn; below zero when the clip reaches past the ask, as the application's does by waiting for the segment being
// written), and the peak memory (resident) of the application, its encoder, and plain ffmpeg.
// Run: build/default/bench/recorder/bench_recorder_load [seconds (60)] [loops (two per core)] [--application-only]
//      (needs Xvfb, PulseAudio, ffmpeg)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/app_process.hpp"
#include "support/procs.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/time_code.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kFps = 60;
constexpr std::uint32_t kRate = 48000;

// Child processes that spin until they are killed, at normal priority.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) asm volatile("");
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A field of /proc/<pid>/status in MB (VmHWM: the peak resident memory), 0 when the process is gone.
double status_mb(pid_t pid, const std::string& key) {
  const auto text = testing_support::proc_file(fmt::format("/proc/{}/status", pid));
  if (!text) return 0;
  const auto at = text->find(key + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(text->c_str() + at + key.size() + 1, nullptr) / 1024;
}

std::vector<std::string> proc_args(pid_t pid) {
  std::vector<std::string> out;
  const auto text = testing_support::proc_file(fmt::format("/proc/{}/cmdline", pid));
  if (!text) return out;
  std::string arg;
  std::istringstream in(*text);
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

struct Figures {
  std::string error;
  double distinct_per_second = 0;
  double silent_share = 0;  // of the sound where the tone played
  double longest_silence = 0;  // s
  double behind = 0;           // s
  std::string memory;
  std::string note;
};

// The sound of `media` as one channel, with any gap in its stamps filled with silence (a gap is sound lost as much
// as silence written is).
std::vector<float> sound_with_gaps(const fs::path& media) {
  base::Command c("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", media.native(), "-vn", "-af",
                             "aresample=async=1:min_hard_comp=0.01:first_pts=0,aformat=sample_fmts=flt:"
                             "channel_layouts=mono",
                             "-ar", std::to_string(kRate), "-f", "f32le", "-"});
  auto r = base::run(c, 600s, 1u << 30);
  std::vector<float> out;
  if (!r || !r->success()) return out;
  out.resize(r->out.size() / 4);
  std::memcpy(out.data(), r->out.data(), out.size() * 4);
  return out;
}

// Everything measured from the recording `media`, saved (or ended) at `saved`.
Figures measure(const fs::path& media, Clock::time_point saved, const testing_support::TimeCodeDrawer& drawer) {
  Figures f;
  const auto drawn = drawer.drawn();
  const auto clip = testing_support::read_time_codes(media, drawn);
  if (!clip.error.empty()) {
    f.error = clip.error;
    return f;
  }
  const double from = clip.frames.front().at + 1, to = clip.frames.back().at;
  std::size_t distinct = 0, unreadable = 0;
  for (std::size_t i = 1; i < clip.frames.size(); ++i) {
    if (clip.frames[i].at < from) continue;
    if (clip.frames[i].index < 0) ++unreadable;
    distinct += clip.frames[i].index != clip.frames[i - 1].index;
  }
  f.distinct_per_second = to > from ? static_cast<double>(distinct) / (to - from) : 0;
  if (unreadable) f.note += fmt::format(" {} frames unreadable;", unreadable);
  for (auto it = clip.frames.rbegin(); it != clip.frames.rend(); ++it) {
    if (const auto d = drawn.find(it->index); d != drawn.end()) {
      f.behind = std::chrono::duration<double>(saved - d->second.at).count();
      break;
    }
  }

  const auto sound = sound_with_gaps(media);
  constexpr std::size_t kWindow = kRate / 200;  // 5 ms
  const std::size_t first = kRate, last = sound.size() > kRate / 5 ? sound.size() - kRate / 5 : 0;
  if (last <= first + kWindow) {
    f.note += " no sound to measure;";
    return f;
  }
  std::size_t windows = 0, silent = 0, run = 0, longest = 0;
  for (std::size_t at = first; at + kWindow <= last; at += kWindow) {
    float peak = 0;
    for (std::size_t i = at; i < at + kWindow; ++i) peak = std::max(peak, std::fabs(sound[i]));
    ++windows;
    // The tone's peak is 0.05; a thousandth is far below anything the coder leaves of it.
    if (peak < 1e-3f) {
      ++silent;
      longest = std::max(longest, ++run);
    } else {
      run = 0;
    }
  }
  f.silent_share = static_cast<double>(silent) / static_cast<double>(windows);
  f.longest_silence = static_cast<double>(longest * kWindow) / kRate;
  return f;
}

// The application records for `seconds` and saves all of it. `encoder_args` gets its encoder's command line.
Figures record_application(const testing_support::Xvfb& x, const testing_support::PulseServer& server,
                           const testing_support::TimeCodeDrawer& drawer, int seconds,
                           std::vector<std::string>& encoder_args) {
  Figures f;
  testing_support::TempHome home;
  home.write_settings({{"clipSeconds", seconds + 30}, {"autoClip", false}, {"autoClipDota", false}, {"fps", kFps},
                       {"height", 720}, {"quality", "high"}, {"soundEffects", false}, {"gameAudio", true},
                       {"microphone", false}, {"watermark", false}});
  auto env = home.env();
  env.emplace_back("DISPLAY", x.display());
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "x11grab");
  for (auto& e : server.env()) env.push_back(e);
  testing_support::AppProcess app({}, env);
  auto started = app.command("recorder_start", nlohmann::json::object(), 120s);
  if (!started.contains("ok")) {
    f.error = "start: " + started.dump() + "\n" + app.stderr_text();
    return f;
  }
  double encoder_peak = 0, app_early = 0;
  const auto begun = Clock::now();
  while (Clock::now() < begun + std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(500ms);
    for (int pid : testing_support::children_named(app.pid(), "ffmpeg")) {
      encoder_peak = std::max(encoder_peak, status_mb(pid, "VmHWM"));
      if (encoder_args.empty()) encoder_args = proc_args(pid);
    }
    if (app_early == 0 && Clock::now() > begun + 5s) app_early = status_mb(app.pid(), "VmRSS");
  }
  const auto save_asked = Clock::now();
  auto saved = app.command("recorder_save_clip", nlohmann::json::object(), 600s);
  const double app_peak = status_mb(app.pid(), "VmHWM");
  const std::string diagnostics = app.stderr_text();
  app.command("recorder_stop", nlohmann::json::object(), 60s);
  app.control("quit");
  app.wait_exit(60s);
  if (!saved.contains("ok")) {
    f.error = "save: " + saved.dump() + "\n" + diagnostics;
    return f;
  }
  f = measure(saved["ok"]["path"].get<std::string>(), save_asked, drawer);
  f.memory = fmt::format("{:.0f} MB ({:.0f} MB after 5 s), encoder {:.0f} MB", app_peak, app_early, encoder_peak);
  std::size_t restarts = 0;
  for (auto at = diagnostics.find("restarting capture"); at != std::string::npos;
       at = diagnostics.find("restarting capture", at + 1))
    ++restarts;
  if (restarts) f.note += fmt::format(" {} encoder restarts;", restarts);
  return f;
}

// Plain ffmpeg with the application's video filters and encoder settings: the graph of its first -filter_complex
// (the picture's) and everything from -c:v up to its output format.
Figures record_ffmpeg(const testing_support::Xvfb& x, const testing_support::PulseServer& server,
                      const testing_support::TimeCodeDrawer& drawer, int seconds,
                      const std::vector<std::string>& app_args, const fs::path& out) {
  Figures f;
  const auto graph = std::find(app_args.begin(), app_args.end(), "-filter_complex");
  const auto codec = std::find(app_args.begin(), app_args.end(), "-c:v");
  if (graph == app_args.end() || graph + 1 == app_args.end() || codec == app_args.end()) {
    f.error = "the application's encoder command line was not seen";
    return f;
  }
  const auto codec_end = std::find(codec, app_args.end(), "-f");
  base::Command c;
  c.program = "ffmpeg";
  c.args = {"-hide_banner", "-loglevel", "error", "-nostats", "-f", "x11grab", "-draw_mouse", "0", "-framerate",
            std::to_string(kFps), "-i", x.display(), "-f", "pulse", "-i", "game.monitor", "-filter_complex",
            *(graph + 1), "-map", "[v]", "-map", "1:a", "-c:a", "aac", "-b:a", "192k"};
  c.args.insert(c.args.end(), codec, codec_end);
  c.args.insert(c.args.end(), {"-f", "mpegts", "-y", out.native()});
  c.env = server.env();
  c.stdin_pipe = true;
  c.capture_stdout = false;
  auto child = base::Child::spawn(c);
  if (!child) {
    f.error = "ffmpeg did not start: " + child.error();
    return f;
  }
  double peak = 0;
  const auto begun = Clock::now();
  while (Clock::now() < begun + std::chrono::seconds(seconds) && !child->try_wait()) {
    std::this_thread::sleep_for(500ms);
    peak = std::max(peak, status_mb(child->pid(), "VmHWM"));
  }
  const auto ended = Clock::now();
  child->write_stdin("q");
  child->close_stdin();
  std::optional<base::Output> done;
  for (int i = 0; i < 1200 && !(done = child->try_wait()); ++i) std::this_thread::sleep_for(100ms);
  if (!done) done = child->kill();
  if (!fs::exists(out)) {
    f.error = "ffmpeg wrote nothing: " + done->err;
    return f;
  }
  f = measure(out, ended, drawer);
  f.memory = fmt::format("{:.0f} MB", peak);
  return f;
}

void row(const std::string& what, const Figures& f) {
  if (!f.error.empty()) {
    fmt::print("  {:<12} {}\n", what, f.error);
  } else {
    fmt::print("  {:<12} {:>9.1f} {:>10.2f} % {:>9.2f} s {:>9.2f} s   {}{}\n", what, f.distinct_per_second,
               f.silent_share * 100, f.longest_silence, f.behind, f.memory, f.note.empty() ? "" : "  (" + f.note + ")");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VELMORAK_BUILD_DIR", VELMORAK_BUILD_DIR_DEFAULT, 0);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const int loops = argc > 2 ? std::max(0, std::atoi(argv[2])) : static_cast<int>(2 * cores);
  // A long run that only watches the application's memory needs no second recording beside it.
  const bool application_only = argc > 3 && std::string_view(argv[3]) == "--application-only";

  testing_support::TempHome home;  // the sound clients started here keep their cookies in it
  testing_support::TempDir work;
  auto x = testing_support::Xvfb::start("1280x720x24");
  if (!x) {
    fmt::print(stderr, "{}\n", x.error());
    return 2;
  }
  // As on a desktop, the sound server's threads run at real-time priority where the system grants it.
  testing_support::PulseServer::Options options;
  options.realtime = true;
  auto server = testing_support::PulseServer::start(options);
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 2;
  }
  testing_support::TimeCodeDrawer::Options drawing;
  drawing.interval = std::chrono::microseconds(1'000'000 / kFps);
  drawing.server = (*server)->address();
  drawing.sink = "game";
  drawing.tone = 0.05;
  auto drawer = testing_support::TimeCodeDrawer::start(x->display(), work.path() / "drawer", drawing);
  if (!drawer) {
    fmt::print(stderr, "{}\n", drawer.error());
    return 2;
  }

  fmt::print("{} s at {} fps, 1280x720, High, libx264, {} busy loops on {} cores\n", seconds, kFps, loops, cores);
  fmt::print("  {:<12} {:>9} {:>12} {:>11} {:>11}   {}\n", "", "frames/s", "silent", "longest", "behind",
             "peak memory");
  std::vector<std::string> app_args;
  Figures app, plain;
  {
    BusyLoops busy(loops);
    app = record_application(*x, **server, *drawer, seconds, app_args);
    row("application", app);
    if (!application_only) {
      plain = record_ffmpeg(*x, **server, *drawer, seconds, app_args, work.path() / "ffmpeg.ts");
      row("ffmpeg", plain);
    }
  }
  // How well the drawer kept its instants: a picture drawn late is one the recordings could not show in time.
  const auto drawn = drawer->drawn();
  std::size_t late = 0;
  for (const auto& [index, d] : drawn) late += d.late_ms > 1000.0 / kFps;
  fmt::print("drawer: {} pictures, {} of them drawn more than a frame late; {} breaks of the tone\n", drawn.size(),
             late, drawer->tone_breaks().size());
  return app.error.empty() && plain.error.empty() ? 0 : 1;
}
