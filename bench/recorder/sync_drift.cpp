// Sound against picture at the end of a 120 s clip and of a 10-minute session, recorded in real time by the real
// binary (test pattern, a tone on a private sound server), joined the earlier way (a plain list: the joiner places
// each part after the previous part's longer stream) and the current way (each part where its stamps put it), with
// the time each join takes.
//
// The clip and the session are saved by the application itself (the current way); the same parts, copied out of the
// open session, are then joined both ways by hand, so both ways meet the same parts.
// Run: build/default/bench/recorder/bench_recorder_sync [session seconds (600)] [clip seconds (120)]
//      (needs Xvfb, PulseAudio, ffmpeg)
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/process.hpp"
#include "recorder/internal.hpp"
#include "support/app_process.hpp"
#include "support/av_sync.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void report(const std::string& what, const testing_support::AvSync& s, std::optional<double> took = std::nullopt) {
  if (!s.error.empty()) {
    fmt::print("  {:<34} {}\n", what, s.error);
    return;
  }
  fmt::print("  {:<30} {:8.3f} s of picture, {:4} picture gaps {:7.1f} ms; drift (sound ahead of the picture at "
             "the end) {:+7.1f} ms = {:+.2f} frames; ends: sound {:+6.1f} ms from the picture{}\n",
             what, s.picture_end, s.gap_count, s.picture_gaps * 1000, s.sound_gaps * 1000, s.sound_gaps / s.frame,
             -s.drift() * 1000, took ? fmt::format(", join {:.3f} s", *took) : std::string());
}

// The earlier join: the same encoder run over a plain list of the parts.
double join_plain(const fs::path& folder, const std::vector<fs::path>& parts, const fs::path& out) {
  std::string list;
  for (const auto& p : parts) list += "file '" + p.native() + "'\n";
  const fs::path list_path = folder / "plain.txt";
  FILE* f = std::fopen(list_path.c_str(), "w");
  std::fwrite(list.data(), 1, list.size(), f);
  std::fclose(f);
  base::Command c;
  c.program = "ffmpeg";
  c.args = {"-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list_path.native(), "-c", "copy",
            "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "-y", out.native()};
  c.capture_stdout = false;
  auto t = std::chrono::steady_clock::now();
  auto r = base::run(c);
  const double took = seconds_since(t);
  if (!r || !r->success()) fmt::print(stderr, "plain join failed: {}\n", r ? r->err : r.error());
  fs::remove(list_path);
  return took;
}

double join_current(const fs::path& folder, const std::vector<fs::path>& parts, const fs::path& out) {
  auto t = std::chrono::steady_clock::now();
  auto r = recorder::concat(folder, parts, out);
  const double took = seconds_since(t);
  if (!r) fmt::print(stderr, "join failed: {}\n", r.error());
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VELMORAK_BUILD_DIR", VELMORAK_BUILD_DIR_DEFAULT, 0);
  const int session_seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 600;
  const int clip_seconds = argc > 2 ? std::max(4, std::atoi(argv[2])) : 120;

  auto x = testing_support::Xvfb::start("1280x720x24");
  if (!x) {
    fmt::print(stderr, "Xvfb did not start\n");
    return 2;
  }
  auto server = testing_support::PulseServer::start();
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 2;
  }
  testing_support::TempHome home;
  home.write_settings({{"clipSeconds", clip_seconds}, {"autoClip", false}, {"autoClipDota", false}, {"fps", 60},
                       {"soundEffects", false}, {"gameAudio", true}, {"microphone", false}});
  auto env = home.env();
  env.emplace_back("DISPLAY", x->display());
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "testsrc");
  for (auto& e : (*server)->env()) env.push_back(e);
  testing_support::AppProcess app({}, env);
  auto tone = (*server)->play_tone("game", 1000.0, session_seconds + clip_seconds + 120);
  if (!tone) {
    fmt::print(stderr, "{}\n", tone.error());
    return 2;
  }

  auto started = app.command("recorder_start", nlohmann::json::object(), 60s);
  if (!started.contains("ok")) {
    fmt::print(stderr, "start: {}\n{}\n", started.dump(), app.stderr_text());
    return 1;
  }
  auto opened = app.command("recorder_session");
  const auto t0 = std::chrono::steady_clock::now();
  if (!opened.contains("ok")) return 1;
  const fs::path buffer = home.local_data() / "buffer";
  const fs::path sessions = home.local_data() / "sessions";

  // The clip, once the buffer holds it.
  std::this_thread::sleep_until(t0 + std::chrono::seconds(clip_seconds + 4));
  auto save_started = std::chrono::steady_clock::now();
  auto saved = app.command("recorder_save_clip", nlohmann::json::object(), 120s);
  const double save_took = seconds_since(save_started);
  if (!saved.contains("ok")) {
    fmt::print(stderr, "save: {}\n{}\n", saved.dump(), app.stderr_text());
    return 1;
  }
  const fs::path clip = saved["ok"]["path"].get<std::string>();
  app.wait_event("recorder://clip-saved", 10s);  // the clip's own; the session's comes later

  // The session's parts, copied out before it closes.
  std::this_thread::sleep_until(t0 + std::chrono::seconds(session_seconds + 2));
  testing_support::TempDir work;
  std::vector<fs::path> parts;
  for (const auto& folder : fs::directory_iterator(sessions)) {
    for (const auto& e : fs::directory_iterator(folder.path())) {
      if (e.path().extension() != ".ts") continue;
      parts.push_back(work.path() / e.path().filename());
      fs::copy_file(e.path(), parts.back());
    }
  }
  std::sort(parts.begin(), parts.end());
  auto closed = app.command("recorder_session");
  auto session = app.wait_event("recorder://clip-saved", 120s);
  app.command("recorder_stop");
  const bool restarted = app.stderr_text().find("restarting") != std::string::npos;
  app.control("quit");
  app.wait_exit(20s);
  if (!session || !closed.contains("ok")) {
    fmt::print(stderr, "the session was not saved\n{}\n", app.stderr_text());
    return 1;
  }

  fmt::print("1280x720 at 60 fps, libx264, a 1 kHz tone as game sound; one frame is 16.7 ms{}\n",
             restarted ? " (the encoder restarted during the recording)" : "");
  fmt::print("saved by the application (current join): save answered in {:.3f} s\n", save_took);
  report(fmt::format("{} s clip", clip_seconds), testing_support::av_sync(clip));
  report(fmt::format("{} s session", session_seconds),
         testing_support::av_sync((*session)["path"].get<std::string>()));

  const std::size_t clip_parts = std::min<std::size_t>(parts.size(), static_cast<std::size_t>(clip_seconds / 2));
  const std::vector<fs::path> first(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(clip_parts));
  fmt::print("the same parts joined both ways ({} and {} parts):\n", first.size(), parts.size());
  struct Way {
    const char* name;
    double (*join)(const fs::path&, const std::vector<fs::path>&, const fs::path&);
  };
  for (const auto& set : {first, parts}) {
    double took[2] = {0, 0};
    int i = 0;
    for (const Way& way : {Way{"before (plain list)", join_plain}, Way{"after (stamped list)", join_current}}) {
      const fs::path out = work.path() / "out.mp4";
      took[i] = way.join(work.path(), set, out);
      report(fmt::format("{:4} s, {}", set.size() * 2, way.name), testing_support::av_sync(out), took[i]);
      fs::remove(out);
      ++i;
    }
    fmt::print("  join time after/before {:.2f}\n", took[1] / took[0]);
  }
  return 0;
}
