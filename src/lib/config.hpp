#pragma once
// The built-in application configuration.
#include <string>
#include <vector>

#include "base/identity.hpp"

namespace lib {

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Velmorak";
  int width = 1280, height = 800;
  int min_width = 1100, min_height = 700;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // Minisign public key (Base64 of the two-line key file) that update packages are verified with. Only the public
  // half ever lives here; the value is a deployment setting.
  std::string public_key;
  std::string windows_install_mode = "passive";
};

struct Config {
  std::string product_name = "Velmorak";
  std::string version = "0.8.0";
  std::string identifier = base::kAppIdentifier;
  WindowConfig window;
  std::string entry = "index.html";
  std::string dev_url = "http://localhost:1420/";
  std::vector<std::string> asset_scope = {"$VIDEO/Velmorak/**"};
  std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                    "icons/icon.icns", "icons/icon.ico"};
  std::vector<std::string> external_bin = {"binaries/ffmpeg"};
  std::vector<std::string> deep_link_schemes = {"velmorak"};
  std::string csp;
  std::string dev_csp;
  std::vector<std::string> plugins;  // names of the plugin sections
  UpdaterConfig updater;
};

// The product's hosts; deployment settings with placeholder values.
struct Hosts {
  std::string download = "download.velmorak.invalid";
  std::string api = "api.velmorak.invalid";
  std::string livekit_pattern = "*.livekit.cloud";
};

Config build_config(const Hosts& hosts = {});

}  // namespace lib
