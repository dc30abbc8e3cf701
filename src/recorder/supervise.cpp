// The recorder's status, the supervision of a running capture, stopping, and the exit.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/diag.hpp"
#include "base/json.hpp"
#include "recorder/internal.hpp"
#include "tray/tray.hpp"

namespace recorder {

Recorder::Recorder() : Recorder(Timings{}) {}

Recorder::Recorder(Timings timings) : inner(std::make_shared<Shared>()) {
  inner->timings = std::move(timings);
  open_joins();
}

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kLowDisk = 5 * kGiB;
constexpr std::uint64_t kRunMinimum = 2 * kGiB;
constexpr std::uint64_t kDefaultClipSeconds = 30;

using base::json::or_null;

std::uint64_t whole_seconds(Clock::duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

nlohmann::ordered_json to_json(const Status& s) {
  nlohmann::ordered_json j;
  j["supported"] = s.supported;
  j["state"] = s.state;
  j["encoder"] = or_null(s.encoder);
  j["bufferedSeconds"] = s.buffered_seconds;
  j["clipSeconds"] = s.clip_seconds;
  j["saving"] = s.saving;
  j["error"] = or_null(s.error);
  j["lowDisk"] = s.low_disk;
  j["freeBytes"] = or_null(s.free_bytes);
  j["hotkeyUnavailable"] = s.hotkey_unavailable;
  j["sessionHotkeyUnavailable"] = s.session_hotkey_unavailable;
  j["audio"] = s.audio;
  j["sessionSeconds"] = or_null(s.session_seconds);
  j["sessionSaving"] = s.session_saving;
  j["webcam"] = s.webcam;
  j["nvidiaDriverOld"] = s.nvidia_driver_old;
  return j;
}

Status status_of(const Inner& st) {
  Status s;
  const bool recording = st.child.has_value();
  s.state = recording ? "recording" : st.error ? "error" : "off";
  s.encoder = st.encoder;
  s.clip_seconds = st.clip_seconds != 0 ? st.clip_seconds : kDefaultClipSeconds;
  if (recording && st.started) s.buffered_seconds = std::min(whole_seconds(Clock::now() - *st.started), s.clip_seconds);
  s.saving = st.saving;
  s.error = st.error;
  s.low_disk = st.free_bytes && *st.free_bytes < kLowDisk;
  s.free_bytes = st.free_bytes;
  s.hotkey_unavailable = recording && st.hotkey_unavailable;
  s.session_hotkey_unavailable = recording && st.session_hotkey_unavailable;
  if (recording && st.sound) s.audio = st.sound->sources();
  if (st.session) s.session_seconds = whole_seconds(Clock::now() - st.session->start_instant);
  s.session_saving = st.session_saving;
  s.webcam = recording && st.webcam;
  s.nvidia_driver_old = NVIDIA_DRIVER_OLD.load(std::memory_order_relaxed);
  return s;
}

void publish(shell::App& app, const Inner& st) {
  app.emit("recorder://status", to_json(status_of(st)));
  tray::set_state(app, st.child ? tray::TrayState::Recording
                       : st.error ? tray::TrayState::Error
                                  : tray::TrayState::Idle);
}

std::optional<std::uint64_t> free_bytes(shell::App& app) {
  auto* r = app.try_state<Recorder>();
  const auto& measure = r != nullptr ? r->inner->timings.free_space : Timings{}.free_space;
  std::optional<std::uint64_t> least;
  for (auto folder : {local_dir(app, "buffer"), clips_dir(app)}) {
    if (!folder) continue;
    if (auto space = measure(*folder)) least = least ? std::min(*least, *space) : *space;
  }
  return least;
}

std::optional<std::chrono::milliseconds> FootageLag::observe(WallTime closed, std::uint64_t last) {
  using std::chrono::microseconds;
  constexpr std::uint64_t kWrap = 1ull << 33;
  last %= kWrap;
  if (!last_) {
    first_closed_ = closed;
  } else {
    // The stamps wrap at 33 bits; a step of more than half the range is one back.
    const std::uint64_t forward = (last + kWrap - *last_) % kWrap;
    if (forward == 0 || forward >= kWrap / 2) return lag_;
    ticks_ += static_cast<std::int64_t>(forward);
  }
  last_ = last;
  const auto offset = std::chrono::duration_cast<microseconds>(closed - first_closed_) - microseconds(ticks_ * 100 / 9);
  if (!least_ || offset < *least_) least_ = offset;
  lag_ = std::chrono::duration_cast<std::chrono::milliseconds>(offset - *least_);
  return lag_;
}

std::optional<std::chrono::milliseconds> FootageLag::update(const std::vector<Segment>& listed,
                                                            std::optional<WallTime> spawned) {
  if (spawned != run_) {
    *this = FootageLag{};
    run_ = spawned;
  }
  if (!spawned || listed.size() < 2) return lag_;
  const Segment& closed = listed[listed.size() - 2];
  if (closed.modified <= *spawned || (closed.path == seen_ && closed.modified == seen_closed_)) return lag_;
  seen_ = closed.path;
  seen_closed_ = closed.modified;
  if (auto last = part_times(closed.path).last) return observe(closed.modified, *last);
  return lag_;
}

Clock::time_point FootageProgress::update(const std::vector<Segment>& listed, Clock::time_point now) {
  if (listed != seen_) {
    seen_ = listed;
    changed_ = now;
  }
  return changed_;
}

void watch(shell::App& app, std::shared_ptr<Shared> shared, std::uint64_t generation, CaptureConfig config,
           std::filesystem::path buffer) {
  const Timings& t = shared->timings;
  FootageLag footage;
  FootageProgress progress;
  for (std::uint64_t pass = 1;; ++pass) {
    {
      // A recording that has ended is not measured any more; a stop or a new start ends the wait at once.
      std::unique_lock lock(shared->mu);
      auto over = [&] { return shared->inner.generation != generation || !shared->inner.child; };
      if (shared->wake.wait_for(lock, t.pass, over)) return;
    }
    std::optional<std::optional<std::uint64_t>> measured;
    if (t.measure_every != 0 && pass % t.measure_every == 0) measured = free_bytes(app);
    const auto listed = segments(buffer);
    const auto wrote = progress.update(listed, Clock::now());

    // The open long recording's new parts are copied without the recorder lock: status, saves and hotkeys never
    // wait for a copy. Its parts lock keeps a finish or the exit, taking the recording over meanwhile, in order.
    std::optional<Session> open;
    std::optional<WallTime> spawned;
    {
      std::lock_guard lock(shared->mu);
      if (shared->inner.generation != generation || !shared->inner.child) return;
      open = shared->inner.session;
      spawned = shared->inner.last_spawn_wall;
    }
    if (open) copy_session_parts(buffer, *open, false);
    const auto behind = footage.update(listed, spawned);

    std::unique_lock lock(shared->mu);
    Inner& st = shared->inner;
    if (st.generation != generation || !st.child) return;

    const bool ended = st.child->try_wait().has_value();
    bool unhealthy = ended;
    std::string how = ended ? "stopped" : "is stuck";
    if (!ended && st.last_spawn) unhealthy = Clock::now() - std::max(wrote, *st.last_spawn) > t.stall;
    // An encoder that keeps writing footage ever further behind is as stuck as one that writes none: a clip would
    // show what happened long before it was asked for, and the sound it holds back meanwhile fills memory.
    if (!unhealthy && behind && *behind > t.lag && spawned == st.last_spawn_wall) {
      unhealthy = true;
      how = fmt::format("is {:.1f} s behind the clock", std::chrono::duration<double>(*behind).count());
    }

    std::optional<std::string> failure;
    if (unhealthy) {
      std::string tail;
      {
        std::lock_guard tail_lock(st.stderr_tail->mu);
        tail = st.stderr_tail->line;
      }
      base::diag(fmt::format("recorder: ffmpeg {}: {}", how, tail));
      stop_child(st, t);
      const auto now = Clock::now();
      std::erase_if(st.restarts, [&](Clock::time_point at) { return now - at >= t.restart_window; });
      if (st.restarts.size() > 2) {
        failure = "captureFailed";
      } else {
        st.restarts.push_back(now);
        base::diag("recorder: restarting capture");
        if (auto spawned = spawn_capture(buffer, config, st); !spawned) failure = spawned.error();
      }
    } else if (measured && *measured) {
      st.free_bytes = **measured;
      if (**measured < kRunMinimum) {
        base::diag(fmt::format("recorder: stopped, {} bytes free", **measured));
        stop_child(st, t);
        failure = "diskFull";
      }
    }

    if (failure) {
      st.started.reset();
      st.error = *failure;
      std::optional<Session> session = take_session(st);
      publish(app, st);
      lock.unlock();
      hold_idle_hotkeys(app);
      // The join may take long; the supervision itself ends now, so a shutdown never waits for it.
      if (session) finish_session_apart(app, shared, std::move(*session), false);
      return;
    }
    publish(app, st);
  }
}

Status recorder_stop(shell::App& app, const std::shared_ptr<Shared>& shared) {
  unregister_hotkeys(app);
  std::unique_lock lock(shared->mu);
  Inner& st = shared->inner;
  stop_child(st, shared->timings);
  shared->wake.notify_all();
  st.started.reset();
  st.error.reset();
  std::optional<Session> session = take_session(st);
  publish(app, st);
  Status answer = status_of(st);
  lock.unlock();
  hold_idle_hotkeys(app);
  if (session) finish_session_apart(app, shared, std::move(*session), false);
  return answer;
}

Status recorder_status(Recorder& recorder) {
  std::lock_guard lock(recorder.inner->mu);
  return status_of(recorder.inner->inner);
}

bool is_recording(shell::App& app) {
  auto* r = app.try_state<Recorder>();
  if (r == nullptr) return false;
  std::lock_guard lock(r->inner->mu);
  return r->inner->inner.child.has_value();
}

bool is_recording_webcam(shell::App& app) {
  auto* r = app.try_state<Recorder>();
  if (r == nullptr) return false;
  std::lock_guard lock(r->inner->mu);
  return r->inner->inner.child.has_value() && r->inner->inner.webcam;
}

void shutdown(shell::App& app) {
  auto* r = app.try_state<Recorder>();
  if (r == nullptr) return;
  Shared& shared = *r->inner;
  // Joins still running are ended first, before anything is waited for: a start waiting for a save to finish
  // reading the buffer (it holds the start lock) then goes on at once. The encoder never outlives the program; the
  // folders of ended joins stay for the next launch.
  end_joins();
  std::lock_guard starting(shared.start_mu);
  std::optional<Session> session;
  {
    std::lock_guard lock(shared.mu);
    Inner& st = shared.inner;
    stop_child(st, shared.timings);
    shared.wake.notify_all();
    session = std::move(st.session);
    st.session.reset();
  }
  if (session) {
    if (auto buffer = own_dir(app, "buffer")) copy_session_parts(*buffer, *session, true);
  }
  // Nothing of the recorder runs on after the exit.
  if (shared.supervisor.joinable()) shared.supervisor.join();
}

}  // namespace recorder
