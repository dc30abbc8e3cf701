/*
 * Builds the shell command table for the sign-in callback listener, the stored session token,
 * launching at login and the menu-bar labels. Each lambda checks its arguments and then calls one
 * module function.
 */
#include "autostart/autostart.hpp"
#include "base/json.hpp"
#include "lib/dispatch.hpp"
#include "oauth/oauth.hpp"
#include "secrets/secrets.hpp"
#include "tray/tray.hpp"

namespace run {

std::vector<Command> shell_commands() {
  return {
      {"oauth_listen", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto page, a.required("page", oauth::read_page));
         // The bound port is the answer, as a JSON number.
         VEL_TRY(std::uint16_t port, oauth::oauth_listen(app, std::move(page)));
         return Answer{nlohmann::ordered_json(port)};
       }},
      {"session_token_get", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         VEL_TRY(auto token, secrets::session_token_get(app));
         // When no token is stored, `or_null` makes the answer JSON null.
         return Answer{base::json::or_null(token)};
       }},
      {"session_token_set", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         // A null token is accepted and handed on to `session_token_set` unchanged.
         VEL_TRY(auto token, a.text_or_null("token"));
         VEL_TRYV(secrets::session_token_set(app, token));
         return null_answer();
       }},
      {"autostart_set", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(bool enabled, a.boolean("enabled"));
         // The answer is the flag `autostart_set` reports back, not the `enabled` value that was
         // requested.
         VEL_TRY(bool on, autostart::autostart_set(app, enabled));
         return Answer{nlohmann::ordered_json(on)};
       }},
      {"autostart_enabled", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         VEL_TRY(bool on, autostart::autostart_enabled(app));
         return Answer{nlohmann::ordered_json(on)};
       }},
      {"tray_set_labels", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         // Labels are parsed first, so malformed labels never reach the tray.
         VEL_TRY(auto labels, a.required("labels", tray::read_labels));
         tray::tray_set_labels(app, app.state<tray::Tray>(), labels);
         return null_answer();
       }},
  };
}

}  // namespace run
