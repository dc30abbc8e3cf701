#pragma once
// Game state integration shared by Counter-Strike 2 and Dota 2: the loopback listener and its request reader, the
// game-state token, the event record and history, the auto-clip state, and the events-file writer.
//
// Lock order: a game's integration lock (cs2::Cs2::mu, dota2::Dota2::mu), then the token lock, the settings store
// or the recorder state. Saving a clip never runs under an integration lock: finishing a clip takes that lock to
// write the events file.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/diag.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace gsi {

using Json = nlohmann::json;
using Mono = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;
using Delay = std::chrono::steady_clock::duration;

// ---------------------------------------------------------------------------------------------------------------
// Listener

inline constexpr std::uint16_t kCs2Port = 3020;
inline constexpr std::uint16_t kDota2Port = 3021;

inline constexpr std::size_t kMaxHeaderBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 65536;

// Per-read time-out and the overall deadline of one connection, counted from accept. Games send a push at once, so
// the deadline only ends clients that trickle bytes to hold a game's one listener.
struct ConnectionLimits {
  std::chrono::milliseconds read_timeout{2000};
  std::chrono::milliseconds deadline{5000};
};

using Handler = std::function<void(shell::App&, const Json&)>;

// Binds 127.0.0.1:`port` (0: a port the system picks) and serves it on a thread of its own until the process ends;
// answers the bound port, or the system's error text when the bind (or the thread) fails.
base::Result<std::uint16_t> serve(std::uint16_t port, shell::App& app, Handler handler, ConnectionLimits limits = {});

// The game's listener: `serve` with the diagnostic line of a failed bind; answers whether it runs.
bool listen(std::uint16_t port, shell::App& app, Handler handler);

// Reads one request from the connection `fd`, answers it and closes it; gives the body of an accepted request.
std::optional<std::string> read_request(int fd, const ConnectionLimits& limits = {});

// Writes an empty answer with the status line, e.g. "200 OK"; a failed write is ignored.
void respond(int fd, std::string_view status);

// ---------------------------------------------------------------------------------------------------------------
// Token, kept in "cs2-token" in the configuration folder, shared by both games.

inline constexpr std::string_view kTokenFile = "cs2-token";

struct TokenCache {
  std::mutex mu;
  std::optional<std::string> token;
};

// The process-wide token: from the cache, from the file, or newly created (written 0600 through a temporary name).
std::optional<std::string> token(shell::App& app);

// A game's preparation: load the token under the game's lock and start its listener once. `Game` is a game's
// shared state (its `mu`, `inner` with token / setup / listening / port_busy, and `env.port`).
template <class Game>
void prepare_game(shell::App& app, Game& game, std::string_view area, Handler on_update) {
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
// The same against an explicit cache and folder.
std::optional<std::string> token_in(TokenCache& cache, const std::filesystem::path& config_dir);

// Whether a payload's token equals the stored one, in time independent of where they differ.
bool token_matches(std::string_view stored, std::string_view given);

// The text at a key path of a document, when every key is there and the last value is a string.
std::optional<std::string_view> text(const Json& v, std::initializer_list<std::string_view> keys);

// Whether a JSON text nests arrays and objects at most `limit` deep (strings are skipped). Deeper documents are
// refused before parsing: nothing a game sends nests more than a few levels, and reading one back must not recurse
// without bound.
inline constexpr std::size_t kMaxNesting = 128;
bool nesting_within(std::string_view text, std::size_t limit = kMaxNesting);

// The value at a key path through objects, or nullptr.
const Json* at(const Json& v, std::initializer_list<std::string_view> keys);

// A count at a key path: a JSON integer written without sign or fraction, saturated at 4294967295; else none.
std::optional<std::uint32_t> count_at(const Json& v, std::initializer_list<std::string_view> keys);

// The status word of a game: "connected", "notChecked", "notFound" (and "portBusy"/"waiting" for set-up value 1).
std::string_view connection_state(std::uint8_t setup, bool port_busy, std::optional<Mono> last_update, Mono now);

// ---------------------------------------------------------------------------------------------------------------
// Events and history

struct GameEvent {
  std::optional<std::string> weapon = std::nullopt;
  std::optional<std::string> detail = std::nullopt;
  std::optional<std::uint32_t> round = std::nullopt;
  std::optional<std::uint32_t> round_kills = std::nullopt;
  std::string_view kind;  // one of the static kind words
  std::uint64_t time = 0;  // ms since the epoch, taken once per payload

  bool operator==(const GameEvent&) const = default;
};

using History = std::deque<GameEvent>;

inline constexpr std::size_t kHistoryMax = 20000;
inline constexpr std::uint64_t kHistoryAgeMs = 10'800'000;

// Drops front events while the history is too long or the front event is too old.
void trim_events(History& history, std::uint64_t now_ms);

// Milliseconds since the epoch, rounded down; 0 before the epoch.
std::uint64_t epoch_ms(Wall t);
Wall from_epoch_ms(std::uint64_t ms);

// ---------------------------------------------------------------------------------------------------------------
// Auto clips

struct AutoClipRequest {
  std::string title;
  Wall start;
  Wall end;

  bool operator==(const AutoClipRequest&) const = default;
};

struct Timer {
  Delay delay;
  std::uint64_t seq;
};

struct AutoClip {
  std::string key;
  std::string fired_key;
  std::optional<AutoClipRequest> pending;
  std::optional<Mono> first;
  std::uint64_t seq = 0;
  std::uint32_t kills = 0;
  std::uint32_t fired_kills = 0;

  // Offers a kill; gives the timer to start when the request is accepted.
  std::optional<Timer> on_kill(std::string_view key, std::uint32_t kills, std::uint32_t min_kills, Mono now,
                               Delay longest_wait, Delay window, AutoClipRequest request);
  // Hands the pending clip to saving.
  std::optional<AutoClipRequest> fire();
  // A timer's expiry: fires only when its number is still current.
  std::optional<AutoClipRequest> fire_if_current(std::uint64_t timer_seq);
  // Before offering a kill of `new_key`: a pending clip of another key is taken to be saved at once.
  std::optional<AutoClipRequest> take_for_new_key(std::string_view new_key);
  // After an end condition: the timer that saves the pending clip soon (none when nothing is pending).
  std::optional<Timer> hasten(Wall now);
};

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

// The production environment of a game; `area` names its diagnostics and threads ("cs2", "dota2").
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

// ---------------------------------------------------------------------------------------------------------------
// Events file

struct MatchRef {
  std::string id;
  std::uint64_t started_at_ms = 0;
};

struct TimedEvent {
  const GameEvent* event;
  double t;  // seconds from the clip's start
};

// The events of the history whose time lies in [start, end], oldest first.
std::vector<TimedEvent> events_between(const History& history, Wall start, Wall end);

// The events file's text for a selection.
std::string events_document(std::string_view game, const std::optional<std::string>& map,
                            const std::optional<MatchRef>& match, const std::vector<TimedEvent>& events);

// The events file of a video: X.mp4 gives X.events.json.
std::filesystem::path events_path(const std::filesystem::path& video);

// Writes the events file of a clip when its window holds events; true when it did (also when the write failed).
bool write_events(const std::filesystem::path& video, std::string_view game, const std::optional<std::string>& map,
                  const std::optional<MatchRef>& match, const History& history, Wall start, Wall end);

// Hands a finished auto clip to the game's save function, without the game's lock held, and says how it went.
template <class Game>
void save_game_clip(shell::App& app, Game& game, std::string_view area, const AutoClipRequest& request) {
  auto outcome = game.env.save(app, request);
  if (outcome)
    base::diag(std::string(area) + ": auto clip saved (" + request.title + ")");
  else
    base::diag(std::string(area) + ": auto clip not saved: " + outcome.error());
}

// A timer's end: saves the pending clip when `seq` is still the current one.
template <class Game>
void fire_game_clip(shell::App& app, Game& game, std::string_view area, std::uint64_t seq) {
  std::optional<AutoClipRequest> request;
  {
    std::lock_guard lock(game.mu);
    request = game.inner.auto_clip.fire_if_current(seq);
  }
  if (request) save_game_clip(app, game, area, *request);
}

}  // namespace gsi

using gsi::AutoClipRequest;
