/*
 * Runs a pulseaudio server out of a fresh folder under /tmp, which holds the startup script, log,
 * state and unix socket. start writes the script and calls launch, which waits until pactl gets an
 * answer. stop and launch reuse the folder, so a relaunched server has the same address and
 * devices. The destructor restores PULSE_SERVER if use_here changed it, kills the server and
 * removes the folder. Helper clients get an environment that points at the socket and keeps their
 * home in the folder.
 */
#include "support/pulse_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <thread>

#include "base/process.hpp"
#include "support/wait.hpp"

namespace testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

base::Result<std::unique_ptr<PulseServer>> PulseServer::start(const Options& options) {
  std::string pattern = "/tmp/velmorak-pulse-XXXXXX";
  // mkdtemp replaces the six X's in place, so `pattern` becomes the new folder's path; errno names
  // any failure.
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(std::strerror(errno));
  std::unique_ptr<PulseServer> server(new PulseServer());
  server->dir_ = pattern;
  server->realtime_ = options.realtime;
  const fs::path dir = server->dir_;
  // With default options this yields "format=float32le rate=48000 channels=2", and both the game
  // and mic sinks get the same arguments.
  const std::string sink_args = "format=" + options.format + " rate=" + std::to_string(options.rate) +
                                " channels=" + std::to_string(options.channels) +
                                (options.rewinds ? "" : " norewinds=1");
  {
    std::ofstream script(dir / "default.pa");
    script << "load-module module-null-sink sink_name=game " << sink_args << "\n";
    // The microphone is a source of its own fed by the "mic" sink: a sink's monitor is no input device.
    if (options.microphone) {
      script << "load-module module-null-sink sink_name=mic " << sink_args << "\n";
      script << "load-module module-remap-source source_name=microphone master=mic.monitor\n";
    }
    script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir / "native").native() << "\n";
    script << "set-default-sink game\n";
    // Without a microphone the server's own choice stands: the game sink's monitor.
    if (options.microphone) script << "set-default-source microphone\n";
  }
  // launch reads dir_ and realtime_, so both must be set first. If launch fails, the unique_ptr
  // goes away and the destructor removes the folder.
  VEL_TRYV(server->launch());
  return server;
}

void PulseServer::stop() {
  // dir_ and its script stay in place, so launch can bring the server back on the same socket
  // path.
  child_ = base::Child();  // killed and reaped
}

void PulseServer::pause() {
  // SIGSTOP cannot be caught, so the whole server halts until resume sends SIGCONT. Both do
  // nothing when no server runs.
  if (child_.running()) ::kill(child_.pid(), SIGSTOP);
}

void PulseServer::resume() {
  if (child_.running()) ::kill(child_.pid(), SIGCONT);
}

base::Status PulseServer::launch() {
  const fs::path dir = dir_;
  base::Command c;
  c.program = "pulseaudio";
  // As root the server warns but runs in user mode; its state, runtime and home all stay in the private folder.
  c.args = {"--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n", "-F", (dir / "default.pa").native(),
            "--disable-shm=yes", "--use-pid-file=no", "--log-target=file:" + (dir / "log").native()};
  if (realtime_) c.args.insert(c.args.end(), {"--realtime=yes", "--high-priority=yes"});
  c.env = {{"HOME", dir.native()},
           {"XDG_RUNTIME_DIR", dir.native()},
           {"XDG_CONFIG_HOME", (dir / "config").native()},
           {"PULSE_RUNTIME_PATH", (dir / "runtime").native()},
           {"PULSE_STATE_PATH", (dir / "state").native()}};
  // The server writes its output to the log file named in the arguments, which is read back when
  // it does not come up.
  c.capture_stdout = false;
  c.capture_stderr = false;
  auto child = base::Child::spawn(c);
  if (!child) return base::fail("pulseaudio did not start: " + child.error());
  child_ = std::move(*child);

  // This polls every 50 ms for up to 30 s, and a server that exits ends the wait at once. The
  // socket file existing is not enough; only a successful pactl info shows that the server
  // answers.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (child_.try_wait()) break;
    if (fs::exists(dir / "native")) {
      base::Command info("pactl", {"-s", address(), "info"});
      info.env = client_env();
      auto r = base::run(info, 10s);
      if (r && r->success()) return {};
    }
    std::this_thread::sleep_for(50ms);
  }
  // Both an early exit and a missed deadline end up here, and the server's log becomes the error
  // message.
  std::ifstream log(dir / "log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return base::fail("pulseaudio did not come up: " + text);
}

PulseServer::~PulseServer() {
  // This applies only when use_here ran: PULSE_SERVER gets back the value it had before the first
  // call, or is removed if it had none.
  if (env_set_) {
    if (saved_env_) {
      ::setenv("PULSE_SERVER", saved_env_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
  // The server is killed before its folder, socket and log are removed.
  child_ = base::Child();  // killed and reaped
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<std::pair<std::string, std::string>> PulseServer::client_env() const {
  // The sound library keeps a cookie under the caller's home: our own clients keep it in the server's folder.
  return {{"PULSE_SERVER", address()},
          {"HOME", dir_.native()},
          {"XDG_CONFIG_HOME", (dir_ / "config").native()},
          {"XDG_RUNTIME_DIR", dir_.native()}};
}

std::string PulseServer::address() const { return "unix:" + (dir_ / "native").native(); }

void PulseServer::use_here() {
  if (!env_set_) {
    // Only the first call saves the old value; otherwise a second call would save this server's
    // own address as the value to restore.
    if (const char* old = std::getenv("PULSE_SERVER")) saved_env_ = old;
    env_set_ = true;
  }
  ::setenv("PULSE_SERVER", address().c_str(), 1);
}

base::Status PulseServer::pactl(std::vector<std::string> args) const {
  // "-s <address>" goes before the caller's arguments: {"load-module", "x"} runs as "pactl -s
  // unix:<dir>/native load-module x".
  args.insert(args.begin(), {"-s", address()});
  base::Command c("pactl", std::move(args));
  c.env = client_env();
  auto r = base::run(c, scaled(20s));
  if (!r) return base::fail("pactl: " + r.error());
  if (!r->success()) return base::fail("pactl: " + r->err);
  return {};
}

base::Result<base::Child> PulseServer::play_tone(const std::string& sink, double frequency, double seconds) const {
  base::Command c;
  c.program = "ffmpeg";
  // -re makes ffmpeg read the generated sine at its real rate, so the tone plays out over
  // `seconds` rather than at once. The last argument is the stream's name on the server.
  c.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
            "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000:duration=" + std::to_string(seconds),
            "-f", "pulse", "-device", sink, "velmorak-test-tone"};
  c.env = client_env();
  c.capture_stdout = false;
  return base::Child::spawn(c);
}

double tone_amplitude(const std::vector<float>& samples, std::uint32_t rate, double frequency) {
  if (samples.empty()) return 0.0;
  // w is the frequency in radians per sample: 1000 Hz at 48000 gives about 0.131.
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float x : samples) {
    // This is the Goertzel recurrence, run once per sample.
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // power is the squared magnitude of the DFT term at w, and 2·sqrt(power)/N turns it into an
  // amplitude: a sine of amplitude 0.5 over whole cycles gives about 0.5. std::max keeps rounding
  // from going below zero.
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

std::vector<float> decode_audio(const fs::path& media, std::uint32_t rate) {
  base::Command c("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", media.native(), "-vn", "-ac", "1",
                             "-ar", std::to_string(rate), "-f", "f32le", "-"});
  auto r = base::run(c, 120s);
  std::vector<float> out;
  if (!r || !r->success()) return out;
  // Each f32le sample is four bytes, so a trailing partial sample is dropped. The result is empty
  // on a timeout, a failure or a file with no audio.
  out.resize(r->out.size() / 4);
  std::memcpy(out.data(), r->out.data(), out.size() * 4);
  return out;
}

}  // namespace testing_support
