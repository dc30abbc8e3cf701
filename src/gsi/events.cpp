// Event history, auto-clip scheduling and the status word, shared by both games.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/diag.hpp"
#include "gsi/gsi.hpp"
#include "shell/runtime.hpp"

namespace gsi {

// Scans the text once, counting bracket depth only outside JSON strings, and gives false as soon
// as the depth passes `limit`; with a limit of 2, "[[[" fails at its third bracket, while
// "[\"[[[\"]" passes because those brackets lie inside a string.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // A backslash skips the character after it, so an escaped quote never ends the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Walks the keys in order and gives null when a step is not an object or lacks its key; an empty
// key list gives `v` itself.
const Json* at(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* cur = &v;
  for (auto key : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::optional<std::string_view> text(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* p = at(v, keys);
  if (p == nullptr || !p->is_string()) return std::nullopt;
  // The view points into `v`'s own string, so it lasts only while `v` lives unchanged.
  return std::string_view(p->get_ref<const std::string&>());
}

// A payload within the last 64 seconds means connected, whatever the setup: 64 seconds ago still
// counts, 65 does not. Otherwise the setup decides.
std::string_view connection_state(Setup setup, bool port_busy, std::optional<Mono> last_update, Mono now) {
  if (last_update) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *last_update).count();
    if (secs <= 64) return "connected";
  }
  switch (setup) {
    case Setup::NotChecked: return "notChecked";
    case Setup::Found: return port_busy ? "portBusy" : "waiting";
    case Setup::NotFound: break;
  }
  return "notFound";
}

void trim_events(History& history, std::uint64_t now_ms) {
  // Clamped at 0, so a clock earlier than the age limit cannot wrap around.
  const std::uint64_t oldest = now_ms > kHistoryAgeMs ? now_ms - kHistoryAgeMs : 0;
  while (!history.empty()) {
    // Only the front is checked, so the loop stops at the first event that is both recent enough
    // and within the count.
    if (history.size() <= kHistoryMax && history.front().time >= oldest) break;
    history.pop_front();
  }
}

std::uint64_t epoch_ms(Wall t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A time before the epoch gives 0 rather than a negative count cast to unsigned.
  if (t.time_since_epoch().count() < 0) return 0;
  return static_cast<std::uint64_t>(ms);
}

// Caps the milliseconds at the largest count whose nanoseconds still fit in 64 signed bits, so a
// huge stored time cannot overflow the conversion.
Wall from_epoch_ms(std::uint64_t ms) {
  return Wall(std::chrono::duration_cast<Wall::duration>(std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000))))));
}

// Rejects a count below `min_kills` and a count for the key just fired that is not above its fired
// count, so one streak is clipped once. The first kill time restarts only for a new key. Bumping
// `seq` outdates every earlier timer. The delay is the shorter of `longest_wait` and what is left
// of the window; for example, window 10 s, first kill at 0 s, now 7 s, longest wait 5 s gives a 3
// s timer.
std::optional<Timer> AutoClip::on_kill(std::string_view new_key, std::uint32_t count, std::uint32_t min_kills,
                                       Mono now, Delay longest_wait, Delay window, AutoClipRequest request) {
  if (count < min_kills) return std::nullopt;
  if (new_key == fired_key && count <= fired_kills) return std::nullopt;
  if (!first || new_key != key) first = now;
  key = std::string(new_key);
  kills = count;
  pending = std::move(request);
  ++seq;
  Delay until_window = *first + window > now ? *first + window - now : Delay::zero();
  return Timer{std::min(longest_wait, until_window), seq};
}

// Records the key and count as fired and clears `first`, which makes any later `fire_if_current` a
// no-op until a new kill is accepted.
std::optional<AutoClipRequest> AutoClip::fire() {
  first.reset();
  fired_key = std::move(key);
  key.clear();
  fired_kills = kills;
  auto taken = std::move(pending);
  pending.reset();
  return taken;
}

std::optional<AutoClipRequest> AutoClip::fire_if_current(std::uint64_t timer_seq) {
  // A superseded timer, or a clip already fired, yields nothing.
  if (timer_seq != seq || !first) return std::nullopt;
  return fire();
}

std::optional<AutoClipRequest> AutoClip::take_for_new_key(std::string_view new_key) {
  // The `seq` bump keeps the timer armed for the old key from firing again.
  if (!pending || new_key == key) return std::nullopt;
  ++seq;
  return fire();
}

// Waits until the clip's end, but at least 2 s, plus 0.5 s: an end 1 s away gives 2.5 s, and one 5
// s away gives 5.5 s.
std::optional<Timer> AutoClip::hasten(Wall now) {
  if (!pending) return std::nullopt;
  ++seq;
  Delay left = pending->end > now ? std::chrono::duration_cast<Delay>(pending->end - now) : Delay::zero();
  return Timer{std::max<Delay>(left, std::chrono::seconds(2)) + std::chrono::milliseconds(500), seq};
}

// Replaces any deadline not yet run. An existing thread is woken to see it; otherwise a thread is
// started that holds a shared pointer to the slot, so the slot must be owned by a `shared_ptr`.
void TimerSlot::arm(Delay delay, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  next_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  if (thread_running_) {
    cv_.notify_all();
    return;
  }
  thread_running_ = shell::spawn_detached(area_, [self = shared_from_this()] { self->run(); });
  // Without a thread the timer is lost; the next one tries again.
  if (!thread_running_) next_.reset();
}

// The thread never ends; each wake rechecks the deadline, because `arm` may have replaced it or
// the wait may have woken early.
void TimerSlot::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!next_) {
      cv_.wait(lock);
      continue;
    }
    auto due = next_->first;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    // The body is taken and the slot cleared before unlocking, so an `arm` during the run sets a
    // fresh timer rather than being lost.
    auto fn = std::move(next_->second);
    next_.reset();
    lock.unlock();
    // The body saves a clip, which may take seconds; a newer timer must not wait for it.
    shell::spawn_detached(area_, std::move(fn));  // a refusal is reported there
    lock.lock();
  }
}

// Unset or empty gives the fallback, and so does anything left after the digits or a value above
// 65535: "8080x" gives the fallback, and "0" gives 0.
std::uint16_t port_from_env(const char* var, std::uint16_t fallback) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n > 65535) return fallback;
  return static_cast<std::uint16_t>(n);
}

}  // namespace gsi

namespace gsi {

// Unsigned integers are capped at 0xFFFFFFFF, so 5000000000 gives 4294967295; negative integers,
// floats and other types give nothing.
std::optional<std::uint32_t> count_at(const Json& v, std::initializer_list<std::string_view> keys) {
  const Json* p = at(v, keys);
  if (p == nullptr) return std::nullopt;
  if (p->is_number_unsigned())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(p->get<std::uint64_t>(), 0xFFFFFFFFu));
  if (p->is_number_integer() && p->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(std::min<std::int64_t>(p->get<std::int64_t>(), 0xFFFFFFFF));
  return std::nullopt;
}

}  // namespace gsi
