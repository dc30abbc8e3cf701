// The steps both games take around their own reading of a payload, their preparation and their clip saves.
#include <algorithm>

#include "base/text.hpp"

#include "gsi/gsi.hpp"

namespace gsi {

// `now_ms_` is declared, and so initialised, before `lock_`, so the payload's time is read before
// the game's lock is taken.
Pass::Pass(shell::App& app, std::mutex& mu, GameCore& core, const Env& env, const Rules& rules, Fire fire)
    : app_(app),
      core_(core),
      env_(env),
      rules_(rules),
      fire_(std::move(fire)),
      now_ms_(epoch_ms(env.wall_now())),
      lock_(mu) {}

bool Pass::authenticated(const Json& payload) const {
  auto given = text(payload, {"auth", "token"});
  // No stored token, or a missing or non-string token in the payload, gives false.
  return core_.token && given && token_matches(*core_.token, *given);
}

GameEvent& Pass::add(std::string_view kind) {
  // The reference points into `events_`, which the next `add` or `repeat_as` may reallocate.
  GameEvent& e = events_.emplace_back();
  e.kind = kind;
  e.time = now_ms_;
  return e;
}

void Pass::repeat_as(std::string_view kind) {
  // Copies the last event, so at least one must have been added.
  GameEvent again = events_.back();
  again.kind = kind;
  events_.push_back(std::move(again));
}

Switches Pass::received() {
  received_at_ = env_.mono_now();
  core_.last_update = received_at_;
  return env_.switches(app_);
}

// The body carries its `seq`, so a timer superseded by a later kill or hastening saves nothing.
void Pass::arm(const Timer& timer) {
  env_.timer(timer.delay, [&app = app_, fire = fire_, seq = timer.seq] { fire(app, seq); });
}

void Pass::offer_kill(const std::string& key, std::uint32_t count, std::string title, std::uint64_t event_ms,
                      Delay longest_wait) {
  // A pending clip of another key is saved on its own thread first, outside this pass's lock,
  // before the new kill is offered.
  if (auto taken = core_.auto_clip.take_for_new_key(key))
    env_.now_thread([&app = app_, &env = env_, area = rules_.area, request = std::move(*taken)] {
      save_clip(app, env, area, request);
    });
  // The anchor moves only when the key changes, so one key's clip spans from its first offered
  // kill to its latest one plus the tail: a first kill at 100000 ms, a tail of 3000 ms and a
  // latest kill at 104000 ms give 100000 to 107000.
  if (!core_.clip_anchor || core_.clip_anchor->first != key) core_.clip_anchor.emplace(key, event_ms);
  AutoClipRequest request{std::move(title), from_epoch_ms(core_.clip_anchor->second),
                          from_epoch_ms(event_ms + rules_.clip_tail_ms)};
  if (auto t = core_.auto_clip.on_kill(key, count, rules_.min_kills, received_at_, longest_wait, rules_.window,
                                       std::move(request)))
    arm(*t);
}

// Each event goes to `each` before it is moved into the history; hastening comes after all of
// them, so kills offered in this payload are pending by then.
void Pass::settle(std::initializer_list<std::string_view> ending, const std::function<void(const GameEvent&)>& each) {
  bool ended = false;
  for (auto& e : events_) {
    each(e);
    if (std::find(ending.begin(), ending.end(), e.kind) != ending.end()) ended = true;
    core_.history.push_back(std::move(e));
  }
  events_.clear();
  if (ended) {
    if (auto t = core_.auto_clip.hasten(env_.wall_now())) arm(*t);
  }
  trim_events(core_.history, now_ms_);
}

std::string readable_words(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    auto us = name.find('_');
    auto piece = name.substr(0, us);
    name = us == std::string_view::npos ? std::string_view{} : name.substr(us + 1);
    // Empty pieces from doubled or edge underscores are skipped: "__a_b" gives "A B".
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += base::upper_first(piece);
  }
  return out;
}

void prepare_listener(shell::App& app, std::mutex& mu, GameCore& core, const Env& env, std::string_view area,
                      Handler on_update) {
  bool have_token;
  {
    std::lock_guard lock(mu);
    core.token = token(app);
    have_token = core.token.has_value();
  }
  if (!have_token) {
    base::diag(std::string(area) + ": no token, auto-clip is off");
    return;
  }
  bool was_listening;
  {
    std::lock_guard lock(mu);
    // `listening` is set under the lock before `listen` runs without it, so a concurrent
    // preparation returns early instead of opening a second listener.
    core.setup = Setup::NotFound;
    was_listening = core.listening;
    core.listening = true;
  }
  if (was_listening) return;
  bool ok = listen(env.port, app, std::move(on_update));
  // A failed open clears `listening`, so the next preparation tries again.
  std::lock_guard lock(mu);
  core.port_busy = !ok;
  core.listening = ok;
}

void save_clip(shell::App& app, const Env& env, std::string_view area, const AutoClipRequest& request) {
  // Called without the game's lock, since the save takes that lock to write the events file.
  auto outcome = env.save(app, request);
  if (outcome)
    base::diag(std::string(area) + ": auto clip saved (" + request.title + ")");
  else
    base::diag(std::string(area) + ": auto clip not saved: " + outcome.error());
}

}  // namespace gsi
