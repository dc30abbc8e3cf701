#include "lib/dispatch.hpp"

namespace run {

std::vector<Command> shell_commands() {
  return {
      {"oauth_listen", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto page, a.required("page", any_json));
         (void)page;
         return not_implemented();
       }},
      {"session_token_get", Kind::Sync, [](shell::App&, const Args&) -> Reply { return not_implemented(); }},
      {"session_token_set", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto token, a.text_or_null("token"));
         (void)token;
         return not_implemented();
       }},
      {"autostart_set", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(bool enabled, a.boolean("enabled"));
         (void)enabled;
         return not_implemented();
       }},
      {"autostart_enabled", Kind::Sync, [](shell::App&, const Args&) -> Reply { return not_implemented(); }},
      {"tray_set_labels", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto labels, a.required("labels", any_json));
         (void)labels;
         return not_implemented();
       }},
  };
}

}  // namespace run
