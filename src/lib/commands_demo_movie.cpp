/*
 * Builds the table of demo-movie commands the dispatcher looks up by name. Each entry is a lambda
 * that reads its arguments from `Args` and then either calls into the demo_movie module or fails.
 * The filming commands still read and check every argument they would use, so a malformed call
 * fails with that argument's error before the "unsupported" reply. Commands that need shared state
 * reach the process's `DemoMovie` through `app.state`, and each entry is tagged `Kind::Sync` or
 * `Kind::Async`.
 */
#include "demo_movie/analysis.hpp"
#include "demo_movie/demo_movie.hpp"
#include "demo_movie/director.hpp"
#include "lib/dispatch.hpp"

namespace run {

namespace {

// The one error word that the filming command and the Valve match commands answer with.
Reply unsupported() { return base::fail("unsupported"); }

// The movie options of the filming commands; filming is not available on this platform.
base::Status read_options(const Args& a, std::initializer_list<std::string_view> keys) {
  // Each key goes through the same optional reader a real option would use, so an error from it
  // ends the command early through VEL_TRY; the value itself is thrown away.
  for (auto key : keys) {
    VEL_TRY(auto value, a.optional(key, any_json));
    (void)value;
  }
  return {};
}

}  // namespace

std::vector<Command> demo_movie_commands() {
  return {
      {"demo_movie_start", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto demo_id, a.text("demoId"));
         (void)demo_id;
         // Options are checked after `demoId`, so a call missing both reports the missing
         // `demoId`.
         VEL_TRYV(read_options(a, {"quality", "shape", "voice", "graphics", "choice", "look"}));
         return unsupported();
       }},
      {"demo_movie_film_movie", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto demo_id, a.text("demoId"));
         VEL_TRY(auto player, a.text("player"));
         // `choices` must be present and well formed, while `direction` may be absent; both are
         // parsed with the director's readers before any work is done.
         VEL_TRY(auto choices, a.required("choices", demo_movie::director::read_choices));
         VEL_TRY(auto direction, a.optional("direction", demo_movie::director::read_direction));
         (void)demo_id, (void)player, (void)choices, (void)direction;
         VEL_TRYV(read_options(a, {"quality", "shape", "voice", "graphics", "cosmetics"}));
         return unsupported();
       }},
      {"demo_movie_plan", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto demo_id, a.text("demoId"));
         VEL_TRY(auto player, a.text("player"));
         VEL_TRY(auto choices, a.required("choices", demo_movie::director::read_choices));
         VEL_TRY(auto direction, a.optional("direction", demo_movie::director::read_direction));
         // A missing `direction` falls back to a default-constructed `Direction`, so the plan is
         // always computed with some direction.
         VEL_TRY(auto shots, demo_movie::demo_movie_plan(app.state<demo_movie::DemoMovie>(), demo_id, player, choices,
                                                         direction.value_or(demo_movie::director::Direction{})));
         return Answer{demo_movie::director::to_json(shots)};
       }},
      {"demo_movie_kills", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto demo_id, a.text("demoId"));
         VEL_TRY(auto player, a.text("player"));
         // A failure from the kill lookup is passed back as the reply; on success the kills become
         // JSON through the director's `to_json`.
         VEL_TRY(auto kills, demo_movie::demo_movie_kills(app.state<demo_movie::DemoMovie>(), demo_id, player));
         return Answer{demo_movie::director::to_json(kills)};
       }},
      {"demo_movie_movie_players", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto demo_id, a.text("demoId"));
         // The player list is answered as `demo_movie_movie_players` built it, with no further
         // conversion here.
         VEL_TRY(auto players, demo_movie::demo_movie_movie_players(app.state<demo_movie::DemoMovie>(), demo_id));
         return Answer{std::move(players)};
       }},
      {"demo_movie_inspect", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto demo_id, a.text("demoId"));
         VEL_TRY(auto overview, demo_movie::demo_movie_inspect(app, demo_id));
         return Answer{std::move(overview)};
       }},
      {"demo_movie_avatars", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         auto& state = app.state<demo_movie::DemoMovie>();
         // The state is taken before `steamIds` is read, and the avatar lookup's result is
         // answered with no failure path of its own.
         VEL_TRY(auto ids, a.texts("steamIds"));
         return Answer{demo_movie::demo_movie_avatars(state, ids)};
       }},
      {"demo_movie_pick", Kind::Async,
       [](shell::App& app, const Args&) -> Reply {
         VEL_TRY(auto picked, demo_movie::demo_movie_pick(app));
         return Answer{std::move(picked)};
       }},
      {"demo_movie_open_dropped", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto name, a.text("name"));
         // `size` is read as an unsigned 64-bit value together with the file name before the
         // dropped file is opened.
         VEL_TRY(auto size, a.u64("size"));
         VEL_TRY(auto picked, demo_movie::demo_movie_open_dropped(app, name, size));
         return Answer{std::move(picked)};
       }},
      {"demo_movie_take_link", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         return Answer{demo_movie::demo_movie_take_link(app.state<demo_movie::DemoMovie>())};
       }},
      {"demo_movie_status", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         // `app.state` is called only for its effect and its result is unused; the answer is
         // always the initial progress value, whatever is running.
         app.state<demo_movie::DemoMovie>();
         return Answer{demo_movie::initial_progress()};
       }},
      {"demo_movie_cancel", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         // Only sets the shared cancel flag and answers null at once; it does not wait for
         // anything to stop.
         app.state<demo_movie::DemoMovie>().cancel.set();
         return null_answer();
       }},
      {"demo_movie_game_running", Kind::Async,
       [](shell::App&, const Args&) -> Reply {
         // The running check's result is wrapped as a plain JSON value.
         return Answer{nlohmann::ordered_json(demo_movie::job::process_running())};
       }},
      {"demo_movie_set_hlae_pin", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         auto& state = app.state<demo_movie::DemoMovie>();
         VEL_TRY(auto version, a.text("version"));
         VEL_TRY(auto url, a.text("url"));
         VEL_TRY(auto sha256, a.text("sha256"));
         // The pin is built from the three texts in the order version, url, sha256, and the
         // setter's result is answered as JSON.
         return Answer{nlohmann::ordered_json(demo_movie::demo_movie_set_hlae_pin(state, {version, url, sha256}))};
       }},
      {"demo_movie_valve_matches", Kind::Async, [](shell::App&, const Args&) -> Reply { return unsupported(); }},
      {"demo_movie_valve_download", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         auto& state = app.state<demo_movie::DemoMovie>();
         VEL_TRY(auto match_id, a.text("matchId"));
         // `valve_urls` is only read while `valve_urls_mu` is held.
         std::lock_guard lock(state.valve_urls_mu);
         // No replay address is ever known on this platform.
         if (state.valve_urls.find(match_id) == state.valve_urls.end()) return base::fail("demoExpired");
         // A listed match id still fails, only with a different error word than an unlisted one;
         // neither path downloads anything.
         return base::fail("demoDownloadFailed");
       }},
      {"demo_movie_valve_cancel", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         // Sets `valve_cancel`, a flag separate from the filming `cancel` flag above.
         app.state<demo_movie::DemoMovie>().valve_cancel.set();
         return null_answer();
       }},
      {"demo_movie_faceit_demos", Kind::Async,
       [](shell::App& app, const Args&) -> Reply {
         return Answer{demo_movie::demo_movie_faceit_demos(app.state<demo_movie::DemoMovie>())};
       }},
      {"demo_movie_faceit_open", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         // The FACEIT key must be text; opening it and any failure are left to
         // `demo_movie_faceit_open`.
         VEL_TRY(auto key, a.text("key"));
         VEL_TRY(auto picked, demo_movie::demo_movie_faceit_open(app, key));
         return Answer{std::move(picked)};
       }},
  };
}

}  // namespace run
