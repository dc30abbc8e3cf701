#pragma once
// How a game integration meets clocks, threads, settings and the recorder.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "gsi/auto_clip.hpp"
#include "gsi/types.hpp"
#include "shell/app.hpp"

namespace gsi {

// How an integration meets clocks, threads, settings and the recorder. Production uses `default_env`; tests replace
// the parts they drive. Fixed before the first payload; read without a lock.
struct Switches {
  bool auto_clip = true;       // Counter-Strike 2
  bool auto_clip_dota = true;  // Dota 2
  bool sound_effects = true;
};

struct Env {
  std::function<Mono()> mono_now;
  std::function<Wall()> wall_now;
  // Runs `fn` once `delay` has passed, on a thread of its own. A later call may replace one not yet run: only the
  // newest timer of a game can fire anyway.
  std::function<void(Delay, std::function<void()>)> timer;
  // Runs `fn` at once on a thread of its own.
  std::function<void(std::function<void()>)> now_thread;
  std::function<base::Status(shell::App&, const AutoClipRequest&)> save;
  std::function<Switches(shell::App&)> switches;
  std::function<bool(shell::App&)> is_recording;
  std::function<void(shell::App&)> ace_cue;
  std::uint16_t port = 0;
};

// The production clocks, timer and threads of a game; `area` names its diagnostics and threads ("cs2", "dota2").
// The save, switches, recording check and ace cue do nothing until the application attaches its own.
Env default_env(const char* area, std::uint16_t port);

// The game's listening port: `fallback`, unless the environment variable `var` holds a port number, 0 meaning one
// the system picks (tests run the real binary on free ports so they never meet a running copy or each other).
std::uint16_t port_from_env(const char* var, std::uint16_t fallback);

// One timer per game: arming replaces the deadline and body of a timer that has not run yet; one thread waits.
class TimerSlot : public std::enable_shared_from_this<TimerSlot> {
 public:
  explicit TimerSlot(const char* area) : area_(area) {}
  void arm(Delay delay, std::function<void()> fn);

 private:
  void run();
  const char* area_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::pair<Mono, std::function<void()>>> next_;
  bool thread_running_ = false;
};

}  // namespace gsi
