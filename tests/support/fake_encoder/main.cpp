// A stand-in for the encoder program in tests. It appends its process id and arguments to $FAKE_ENCODER_LOG (one
// JSON object {"pid":..,"args":[..]} per run) and plays the scenario named by $FAKE_ENCODER_SCENARIO:
//   (default)      "-version" succeeds, the hardware probe fails with "Unknown encoder", a capture writes a
//                  segment every $FAKE_SEGMENT_MS (default 2000) and ends on "q"
//   broken         "-version" fails
//   probe-ok       the probe succeeds
//   probe-blank    the probe fails with two blank lines and then "  device busy  "
//   probe-silent   the probe fails with no output
//   vanish         "-version" succeeds and the program then removes itself
//   crash          a capture writes "boom: lost the screen" and exits 1 after $FAKE_CRASH_MS (default 100)
//   stuck          a capture writes nothing and ends on "q"
//   ignore-q       a capture writes segments and never ends by itself
//   blank-stderr   a capture writes a line and then blank lines to its error output, and exits 1 after
//                  $FAKE_CRASH_MS
// A capture writes the bytes of $FAKE_SEGMENT_FILE into every segment when it is set (a real segment, so joins of
// them work), else a short text; with $FAKE_SEGMENT_DIR set, its n-th segment gets the n-th ".ts" file of that folder
// in name order, and every later one the last. $FAKE_SEGMENT_AHEAD_MS dates each segment that far ahead of the wall
// clock once written (a clock stepped back since), and after $FAKE_SEGMENT_COUNT segments a capture writes no more
// while it runs on. A proxy run ("-progress pipe:1") plays $FAKE_PROXY:
//   ok (default)   a few progress lines, then writes "proxy" to the output path and exits 0
//   fail           exits 1
//   hw-fail        fails unless the video encoder is libx264
//   hang           writes a progress line every 10 ms and never ends by itself
//   hang-hw        like hang unless the video encoder is libx264, then like ok
// Any other run (a join, a poster, a description) first waits while $FAKE_JOIN_GATE names a file that does not exist
// yet. A join ("-f concat") then plays a slow disk when $FAKE_JOIN_PACE names a file holding "<how> <ticks> <tick ms>
// [<stop after>]": "write" has $FAKE_PASS_THROUGH join into a file of the folder $FAKE_JOIN_SCRATCH and copies that
// into its output in <ticks> pieces, one a tick; "read" reads its concat list one byte a tick, then passes through;
// "stop" writes like "write" but after <stop after> pieces writes nothing more and never ends by itself. Any other
// run then runs the program $FAKE_PASS_THROUGH with the same arguments when it is set (the real encoder). Without
// it, a description run ("-i <file>" and nothing else) writes "<file>.probe" when it exists, else $FAKE_PROBE_TEXT,
// to its error output and exits 1, as the real program does without an output; any other run succeeds doing nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string env(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : v;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void log_args(int argc, char** argv) {
  std::string path = env("FAKE_ENCODER_LOG");
  if (path.empty()) return;
  std::string line = "{\"pid\":" + std::to_string(::getpid()) + ",\"args\":[";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? "," : "") + quoted(argv[i]);
  line += "]}\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

bool has(const std::vector<std::string>& args, const std::string& a, const std::string& b) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == a && args[i + 1] == b) return true;
  }
  return false;
}

void say(const std::string& text) { (void)!::write(2, text.data(), text.size()); }

int capture(const std::vector<std::string>& args, const std::string& scenario) {
  std::string pattern = args.back();
  unsigned wrap = 100;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-segment_wrap") wrap = static_cast<unsigned>(std::stoul(args[i + 1]));
  }
  std::atomic<bool> quit{false};
  std::thread([&quit] {
    char c;
    for (;;) {
      ssize_t n = ::read(0, &c, 1);
      if (n <= 0) return;  // like the real program, a closed input does not end the capture
      if (c == 'q') quit = true;
    }
  }).detach();

  if (scenario == "crash") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(env("FAKE_CRASH_MS", "100"))));
    say("boom: lost the screen\n");
    return 1;
  }
  if (scenario == "blank-stderr") {
    say("last words\n\n   \n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(env("FAKE_CRASH_MS", "100"))));
    return 1;
  }
  std::string content = "segment";
  if (std::string file = env("FAKE_SEGMENT_FILE"); !file.empty()) {
    std::ifstream in(file, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::filesystem::path> series;
  if (std::string dir = env("FAKE_SEGMENT_DIR"); !dir.empty()) {
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".ts") series.push_back(e.path());
    std::sort(series.begin(), series.end());
  }
  const auto period = std::chrono::milliseconds(std::stoi(env("FAKE_SEGMENT_MS", "2000")));
  const auto ahead = std::chrono::milliseconds(std::stoll(env("FAKE_SEGMENT_AHEAD_MS", "0")));
  const unsigned count = static_cast<unsigned>(std::stoul(env("FAKE_SEGMENT_COUNT", "4294967295")));
  unsigned n = 0;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    if (quit && scenario != "ignore-q") return 0;
    if (scenario != "stuck" && n < count && std::chrono::steady_clock::now() >= next) {
      char name[4096];
      std::snprintf(name, sizeof name, pattern.c_str(), n % wrap);
      if (!series.empty()) {
        std::ifstream in(series[std::min<std::size_t>(n, series.size() - 1)], std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
      }
      if (FILE* f = std::fopen(name, "wb")) {
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
      }
      if (ahead.count() != 0) {
        const auto at = std::chrono::system_clock::now() + ahead;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
        ::utimensat(AT_FDCWD, name, times, 0);
      }
      ++n;
      next += period;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

void out(const std::string& text) { (void)!::write(1, text.data(), text.size()); }

int proxy(const std::vector<std::string>& args) {
  const std::string mode = env("FAKE_PROXY", "ok");
  const bool software = has(args, "-c:v", "libx264");
  if (mode == "fail" || (mode == "hw-fail" && !software)) return 1;
  if (mode == "hang" || (mode == "hang-hw" && !software)) {
    for (long us = 0;; us += 10000) {
      out("out_time_us=" + std::to_string(us) + "\nprogress=continue\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  out("out_time_us=N/A\nprogress=continue\n");
  for (long us : {500000L, 1000000L, 1500000L}) out("out_time_us=" + std::to_string(us) + "\n");
  out("progress=end\n");
  if (FILE* f = std::fopen(args.back().c_str(), "wb")) {
    std::fputs("proxy", f);
    std::fclose(f);
  }
  return 0;
}

// A join's concat list.
std::string list_of(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-i") return args[i + 1];
  return {};
}

// The join at the pace of $FAKE_JOIN_PACE; -1 when none is asked for (or it says "read" and is done reading).
int paced_join(std::vector<std::string> args) {
  std::string how;
  int ticks = 0, tick_ms = 0, stop_after = -1;
  {
    std::ifstream pace(env("FAKE_JOIN_PACE"));
    if (!(pace >> how >> ticks >> tick_ms)) return -1;
    pace >> stop_after;
  }
  const auto tick = std::chrono::milliseconds(tick_ms);
  if (how == "read") {
    const int fd = ::open(list_of(args).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    char c;
    for (int i = 0; i < ticks; ++i) {
      if (::pread(fd, &c, 1, 0) != 1) return 1;
      std::this_thread::sleep_for(tick);
    }
    ::close(fd);
    return -1;
  }
  const std::string output = args.back();
  const std::string whole = env("FAKE_JOIN_SCRATCH") + "/join-" + std::to_string(::getpid()) + ".mp4";
  args.back() = whole;
  std::vector<char*> argv;
  std::string real = env("FAKE_PASS_THROUGH");
  argv.push_back(real.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(real.c_str(), argv.data());
    ::_exit(127);
  }
  if (pid < 0) return 1;
  // The real program's reading is its own, not ours: meanwhile we read the list a byte at a time, as a real join
  // reads its parts, so the wait for it counts as movement however long a loaded machine makes it.
  const int list = ::open(list_of(args).c_str(), O_RDONLY | O_CLOEXEC);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0) {
    char c;
    if (list >= 0) (void)!::pread(list, &c, 1, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (list >= 0) ::close(list);
  if (done != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::string bytes;
  {
    std::ifstream in(whole, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(whole);
  FILE* out = std::fopen(output.c_str(), "wb");
  if (out == nullptr) return 1;
  const std::size_t piece = bytes.size() / static_cast<std::size_t>(std::max(ticks, 1)) + 1;
  for (std::size_t at = 0, n = 0; at < bytes.size(); at += piece, ++n) {
    if (how == "stop" && static_cast<int>(n) == stop_after) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::fwrite(bytes.data() + at, 1, std::min(piece, bytes.size() - at), out);
    std::fflush(out);
    std::this_thread::sleep_for(tick);
  }
  std::fclose(out);
  return 0;
}

int main(int argc, char** argv) {
  log_args(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string scenario = env("FAKE_ENCODER_SCENARIO");
  if (args.size() == 1 && args[0] == "-version") {
    if (scenario == "broken") return 1;
    if (scenario == "vanish") std::filesystem::remove(std::filesystem::read_symlink("/proc/self/exe"));
    std::puts("ffmpeg version fake");
    return 0;
  }
  if (has(args, "-f", "null")) {
    if (scenario == "probe-ok") return 0;
    if (scenario == "probe-blank") say("\n   \n  device busy  \nsecond line\n");
    if (scenario == "probe-silent") return 1;
    if (scenario != "probe-blank") say("Unknown encoder 'h264_videotoolbox'\n");
    return 1;
  }
  if (has(args, "-f", "segment")) return capture(args, scenario);
  if (has(args, "-progress", "pipe:1")) return proxy(args);
  if (std::string gate = env("FAKE_JOIN_GATE"); !gate.empty()) {
    while (!std::filesystem::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (has(args, "-f", "concat")) {
    if (int code = paced_join(args); code >= 0) return code;
  }
  if (std::string real = env("FAKE_PASS_THROUGH"); !real.empty()) {
    argv[0] = real.data();
    ::execvp(real.c_str(), argv);
    say("fake encoder: cannot run " + real + "\n");
    return 127;
  }
  if (args.size() == 4 && args[2] == "-i") {
    std::string text = env("FAKE_PROBE_TEXT");
    if (FILE* f = std::fopen((args[3] + ".probe").c_str(), "rb")) {
      text.clear();
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      std::fclose(f);
    }
    say(text);
    return 1;
  }
  return 0;
}
