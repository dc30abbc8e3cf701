#pragma once
// What both games share: the fields of their integration state, the preparation (token and listener), the steps of
// one payload around the game's own reading of it (token check, recording the events, arming and hastening the
// automatic clip, trimming the history), the timer's end and the save of an automatic clip.
//
// A game keeps only what turns its payload into events and which of its kills make a clip.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diag.hpp"
#include "gsi/auto_clip.hpp"
#include "gsi/env.hpp"
#include "gsi/events.hpp"
#include "gsi/listener.hpp"
#include "gsi/payload.hpp"
#include "gsi/token.hpp"
#include "shell/app.hpp"

namespace gsi {

// The fields every game's integration state holds; guarded by the game's lock.
struct GameCore {
  std::optional<std::string> token;  // stored by the preparation; no token drops every payload
  History history;
  AutoClip auto_clip;
  // Where the clip of a key starts: the key and the time (ms since the epoch) of the first kill offered for it.
  std::optional<std::pair<std::string, std::uint64_t>> clip_anchor;
  std::optional<Mono> last_update;  // the last authenticated payload
  bool listening = false;  // the listener is started or being started
  bool port_busy = false;  // the last attempt to open the listener failed
  Setup setup = Setup::NotChecked;
};

// A game's shared state: its environment (fixed at creation), its lock, and under the lock its integration state,
// which derives from GameCore.
template <class Inner>
struct Game {
  explicit Game(Env e) : env(std::move(e)) {}
  const Env env;
  std::mutex mu;
  Inner inner;
};

// What the shared steps need to know of a game.
struct Rules {
  const char* area;  // "cs2", "dota2": the diagnostics and the threads
  std::uint32_t min_kills;
  Delay window;  // a clip is saved at the latest this long after its key's first qualifying kill
  std::uint64_t clip_tail_ms;  // a clip ends this long after its latest kill
};

// Hands a finished auto clip to the recorder, without the game's lock held, and says how it went.
void save_clip(shell::App& app, const Env& env, std::string_view area, const AutoClipRequest& request);

// A timer's end: saves the pending clip when `seq` is still the current one.
template <class Inner>
void fire_game_clip(shell::App& app, Game<Inner>& game, std::string_view area, std::uint64_t seq) {
  std::optional<AutoClipRequest> request;
  {
    std::lock_guard lock(game.mu);
    request = game.inner.auto_clip.fire_if_current(seq);
  }
  if (request) save_clip(app, game.env, area, *request);
}

// One payload of a game, from its arrival to the trim of the history. It takes the payload's time and then the
// game's lock, which it holds for its whole life.
class Pass {
 public:
  using Fire = std::function<void(shell::App&, std::uint64_t seq)>;
  template <class Inner>
  Pass(shell::App& app, Game<Inner>& game, const Rules& rules)
      : Pass(app, game.mu, game.inner, game.env, rules,
             [&game, area = rules.area](shell::App& a, std::uint64_t seq) { fire_game_clip(a, game, area, seq); }) {}
  // `fire` is the body of the game's timers.
  Pass(shell::App& app, std::mutex& mu, GameCore& core, const Env& env, const Rules& rules, Fire fire);
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

  // Whether the payload's "auth" -> "token" is the stored token; one that is not is dropped and changes nothing.
  bool authenticated(const Json& payload) const;

  // When the payload arrived, in ms since the epoch: the time of all its events.
  std::uint64_t now_ms() const { return now_ms_; }
  // A new event of this payload. The reference lasts until the next event is added.
  GameEvent& add(std::string_view kind);
  // The event just added once more under another kind (a multi-kill follows its kill).
  void repeat_as(std::string_view kind);

  // The payload is read: it counts as the last update. Answers the settings' switches.
  Switches received();

  // Offers a kill of `key` for an automatic clip: a pending clip of another key is saved at once, the clip is
  // anchored at the key's first kill offered, and the game's timer is armed when the kill is accepted.
  void offer_kill(const std::string& key, std::uint32_t count, std::string title, std::uint64_t event_ms,
                  Delay longest_wait);

  // Hands every event of the payload, in order, to `each` (which may offer its kill), then records it in the
  // history; a pending clip is hastened when one of the events is of an `ending` kind; the history is trimmed.
  void settle(std::initializer_list<std::string_view> ending, const std::function<void(const GameEvent&)>& each);

 private:
  void arm(const Timer& timer);

  shell::App& app_;
  GameCore& core_;
  const Env& env_;
  const Rules rules_;  // a copy: callers may hand a temporary
  Fire fire_;
  const std::uint64_t now_ms_;
  std::lock_guard<std::mutex> lock_;
  std::vector<GameEvent> events_;
  Mono received_at_{};
};

// The status word of a game, as the status commands answer it.
struct GameStatus {
  std::string_view state;
};

// A game's internal name as readable words: the pieces between underscores, empty ones dropped, each with its first
// character upper-cased, joined by single spaces ("ancient_night" gives "Ancient Night").
std::string readable_words(std::string_view name);

// A game's preparation: load the token under the game's lock and start its listener once.
void prepare_listener(shell::App& app, std::mutex& mu, GameCore& core, const Env& env, std::string_view area,
                      Handler on_update);
template <class Inner>
void prepare_game(shell::App& app, Game<Inner>& game, std::string_view area, Handler on_update) {
  prepare_listener(app, game.mu, game.inner, game.env, area, std::move(on_update));
}

// The status word of a game, under its lock.
template <class Inner>
std::string_view game_state(Game<Inner>& game) {
  std::lock_guard lock(game.mu);
  return connection_state(game.inner.setup, game.inner.port_busy, game.inner.last_update, game.env.mono_now());
}

}  // namespace gsi
