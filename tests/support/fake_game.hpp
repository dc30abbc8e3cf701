#pragma once
// A game integration driven by hand: clocks the test moves, timers and save threads the test runs, saves recorded.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cs2/cs2.hpp"
#include "dota2/dota2.hpp"
#include "gsi/gsi.hpp"
#include "shell/app.hpp"

namespace gsi_test {

using namespace std::chrono_literals;
using gsi::AutoClipRequest;

struct Fake {
  gsi::Mono mono{std::chrono::hours(1000)};
  gsi::Wall wall = gsi::from_epoch_ms(1'700'000'000'000);
  struct PendingTimer {
    gsi::Mono due;
    gsi::Delay delay;
    std::function<void()> fn;
    bool done = false;
  };
  std::vector<PendingTimer> timers;
  std::vector<std::function<void()>> at_once;
  std::vector<AutoClipRequest> saved;
  gsi::Switches switches;
  bool recording = true;
  int aces = 0;
  std::string save_error;  // empty: saves succeed

  void advance(std::chrono::milliseconds d) {
    mono += d;
    wall += d;
  }
  std::uint64_t now_ms() const { return gsi::epoch_ms(wall); }

  // Runs the save-at-once threads, then every timer that is due, in order of their deadlines.
  void run_due() {
    auto once = std::move(at_once);
    at_once.clear();
    for (auto& f : once) f();
    for (;;) {
      PendingTimer* next = nullptr;
      for (auto& t : timers)
        if (!t.done && t.due <= mono && (next == nullptr || t.due < next->due)) next = &t;
      if (next == nullptr) break;
      next->done = true;
      auto fn = next->fn;
      fn();
    }
  }
  // Moves the clocks forward in small steps, running what becomes due.
  void pass(std::chrono::milliseconds d) {
    auto step = 100ms;
    run_due();
    for (auto left = d; left > 0ms; left -= step) {
      advance(std::min(step, left));
      run_due();
    }
  }

  gsi::Env env() {
    gsi::Env e;
    e.mono_now = [this] { return mono; };
    e.wall_now = [this] { return wall; };
    e.timer = [this](gsi::Delay d, std::function<void()> fn) { timers.push_back({mono + d, d, std::move(fn)}); };
    e.now_thread = [this](std::function<void()> fn) { at_once.push_back(std::move(fn)); };
    e.save = [this](shell::App&, const AutoClipRequest& r) -> base::Status {
      saved.push_back(r);
      if (!save_error.empty()) return base::fail(save_error);
      return {};
    };
    e.switches = [this](shell::App&) { return switches; };
    e.is_recording = [this](shell::App&) { return recording; };
    e.ace_cue = [this](shell::App&) { ++aces; };
    e.port = 0;
    return e;
  }
};

inline constexpr const char* kToken = "00112233445566778899aabbccddeeff";
// The player whose pushes the tests send.
inline constexpr const char* kMe = "76561198000000001";

// An event on one line, with only the fields it carries.
inline std::string show(const gsi::GameEvent& e) {
  std::string s(e.kind);
  if (e.weapon) s += " w=" + *e.weapon;
  if (e.detail) s += " d=" + *e.detail;
  if (e.round) s += fmt::format(" r={}", *e.round);
  if (e.round_kills) s += fmt::format(" k={}", *e.round_kills);
  return s;
}

// An application holding both games with the fake environment and the token already loaded.
struct Rig {
  Fake fake;
  shell::App app{shell::Folders{}};
  cs2::Cs2* cs = nullptr;
  dota2::Dota2* dota = nullptr;

  Rig() {
    auto c = std::make_shared<cs2::Cs2>(fake.env());
    auto d = std::make_shared<dota2::Dota2>(fake.env());
    c->inner.token = kToken;
    d->inner.token = kToken;
    cs = c.get();
    dota = d.get();
    app.manage(c);
    app.manage(d);
  }
};

}  // namespace gsi_test
