/*
 * Builds the built-in configuration from the host names: two content security policies, the plugin
 * list and the update feed. The development policy also allows inline scripts and the local
 * development ports. The updater's public key comes only from the environment.
 */
#include "lib/config.hpp"

#include <cstdlib>

namespace lib {

namespace {

// Joins with "; " and no trailing separator; an empty list gives an empty string.
std::string join_directives(const std::vector<std::string>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace

Config build_config(const Hosts& hosts) {
  Config c;
  const std::string download = "https://" + hosts.download;
  const std::string api = "wss://" + hosts.api;
  c.csp = join_directives({
      "default-src 'self'",
      "script-src 'self' 'wasm-unsafe-eval'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: https: asset: http://asset.localhost",
      "media-src 'self' blob: https: asset: http://asset.localhost",
      "font-src 'self' data:",
      "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost " + download + " " + api +
          " wss://" + hosts.livekit_pattern + " https://" + hosts.livekit_pattern,
  });
  c.dev_csp = join_directives({
      "default-src 'self'",
      "script-src 'self' 'wasm-unsafe-eval' 'unsafe-inline'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: https: asset: http://asset.localhost",
      "media-src 'self' blob: https: asset: http://asset.localhost",
      "font-src 'self' data:",
      "connect-src 'self' ipc: http://ipc.localhost asset: http://asset.localhost " + download +
          " wss://" + hosts.livekit_pattern + " https://" + hosts.livekit_pattern +
          " http://localhost:1420 ws://localhost:1420 ws://localhost:1421 ws://localhost:8080 ws://localhost:7880"
          " http://localhost:7880",
  });
  c.plugins = {"updater", "deep-link"};
  c.updater.endpoints = {download + "/desktop/latest.json"};
  // When the variable is unset the key stays empty; when it is set, its text is copied even if it
  // is empty.
  if (const char* key = std::getenv("VELMORAK_UPDATER_PUBKEY")) c.updater.public_key = key;
  return c;
}

}  // namespace lib
