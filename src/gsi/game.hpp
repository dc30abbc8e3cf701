#pragma once
// The steps both games share: preparing (token and listener) and saving an automatic clip.
#include <concepts>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/diag.hpp"
#include "gsi/auto_clip.hpp"
#include "gsi/env.hpp"
#include "gsi/listener.hpp"
#include "gsi/token.hpp"
#include "shell/app.hpp"

namespace gsi {

// What the shared steps below ask of a game's integration state (cs2::Cs2, dota2::Dota2): its lock `mu`, its fixed
// environment `env`, and under the lock `inner` with the token, the set-up value, the listening flags and the
// auto-clip state.
template <class G>
concept Game = requires(G& game) {
  { game.mu.lock() };
  { game.env } -> std::convertible_to<const Env&>;
  { game.inner.token } -> std::convertible_to<std::optional<std::string>>;
  { game.inner.setup } -> std::convertible_to<std::uint8_t>;
  { game.inner.listening } -> std::convertible_to<bool>;
  { game.inner.port_busy } -> std::convertible_to<bool>;
  { game.inner.auto_clip } -> std::convertible_to<const AutoClip&>;
};

// A game's preparation: load the token under the game's lock and start its listener once.
template <Game G>
void prepare_game(shell::App& app, G& game, std::string_view area, Handler on_update) {
  bool have_token;
  {
    std::lock_guard lock(game.mu);
    game.inner.token = token(app);
    have_token = game.inner.token.has_value();
  }
  if (!have_token) {
    base::diag(std::string(area) + ": no token, auto-clip is off");
    return;
  }
  bool was_listening;
  {
    std::lock_guard lock(game.mu);
    game.inner.setup = 0;
    was_listening = game.inner.listening;
    game.inner.listening = true;
  }
  if (was_listening) return;
  bool ok = listen(game.env.port, app, std::move(on_update));
  std::lock_guard lock(game.mu);
  game.inner.port_busy = !ok;
  game.inner.listening = ok;
}

// Hands a finished auto clip to the game's save function, without the game's lock held, and says how it went.
template <Game G>
void save_game_clip(shell::App& app, G& game, std::string_view area, const AutoClipRequest& request) {
  auto outcome = game.env.save(app, request);
  if (outcome)
    base::diag(std::string(area) + ": auto clip saved (" + request.title + ")");
  else
    base::diag(std::string(area) + ": auto clip not saved: " + outcome.error());
}

// A timer's end: saves the pending clip when `seq` is still the current one.
template <Game G>
void fire_game_clip(shell::App& app, G& game, std::string_view area, std::uint64_t seq) {
  std::optional<AutoClipRequest> request;
  {
    std::lock_guard lock(game.mu);
    request = game.inner.auto_clip.fire_if_current(seq);
  }
  if (request) save_game_clip(app, game, area, *request);
}

}  // namespace gsi
