// Both games' payload handlers on arbitrary documents, with the token accepted and clocks that move.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cs2/cs2.hpp"
#include "dota2/dota2.hpp"
#include "gsi/gsi.hpp"

namespace {

using gsi::AutoClipRequest;

// Set as the token on both handlers and written into every object input, so authentication passes.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

struct Rig {
  std::int64_t tick = 0;
  std::vector<std::function<void()>> later;
  // Both game handlers are registered with this app, and each input's update is routed through it.
  shell::App app{shell::Folders{}};
  Rig() {
    auto env = [this] {
      gsi::Env e;
      // The clock is the input count taken as whole seconds, so each input moves time forward by
      // one second.
      e.mono_now = [this] { return gsi::Mono(std::chrono::seconds(tick)); };
      e.wall_now = [this] { return gsi::from_epoch_ms(1'700'000'000'000 + static_cast<std::uint64_t>(tick) * 1000); };
      // Run after the handler has released its lock, as the real threads would.
      e.timer = [this](gsi::Delay, std::function<void()> fn) { later.push_back(std::move(fn)); };
      // Deferred work is queued like timer work and runs only after both updates have returned.
      e.now_thread = [this](std::function<void()> fn) { later.push_back(std::move(fn)); };
      // Saving always succeeds and recording is always on, so the handlers reach their clip paths.
      e.save = [](shell::App&, const AutoClipRequest&) -> base::Status { return {}; };
      e.switches = [](shell::App&) { return gsi::Switches{}; };
      e.is_recording = [](shell::App&) { return true; };
      e.ace_cue = [](shell::App&) {};
      return e;
    };
    auto cs = std::make_shared<cs2::Cs2>(env());
    auto dota = std::make_shared<dota2::Dota2>(env());
    cs->inner.token = kToken;
    dota->inner.token = kToken;
    app.manage(cs);
    app.manage(dota);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once and never freed, so the handlers' state and the clock carry over from one input to
  // the next.
  static Rig* rig = new Rig();
  auto doc = nlohmann::json::parse(data, data + size, nullptr, false);
  if (doc.is_discarded()) return 0;
  if (doc.is_object()) doc["auth"] = {{"token", kToken}};
  ++rig->tick;
  cs2::on_update(rig->app, doc);
  dota2::on_update(rig->app, doc);
  // The queue is taken before running it, so anything a callback queues waits for the next input.
  auto due = std::move(rig->later);
  rig->later.clear();
  for (auto& fn : due) fn();
  return 0;
}
