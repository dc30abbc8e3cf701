#pragma once
// What stays of the filming job on this platform: whether the game runs, the pinned tool download (kept, never
// used) and putting the game's settings back from a backup an interrupted filming left behind.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace demo_movie {

namespace job {
// The game's process list is not available on this platform, so the game never counts as running.
bool process_running();
}  // namespace job

namespace hlae {

struct Pin {
  std::string version;
  std::string url;
  std::string sha256;
};

std::optional<std::vector<std::uint32_t>> version_parts(std::string_view text);
// Keeps an acceptable pin (an https release address under `release_prefix` for that version, a SHA-256 digest, a
// version newer than 2.193.1) and answers true; otherwise empties the slot and answers false.
bool set_remote(const Pin& pin, std::string_view release_prefix);
// The kept pin.
std::optional<Pin> remote();

}  // namespace hlae

namespace player_config {
// What a settings backup holds: the game's settings folder and the files to put back into it.
struct Saved {
  std::filesystem::path dir;
  std::map<std::string, std::string> files;  // ascending byte order of the names
};
// The backup's text as restore reads it; none when restore refuses it (and sets the backup aside).
std::optional<Saved> read_backup(std::string_view text);
// Writes the backed-up game settings back and removes the backup; see the .cpp for the rules.
base::Status restore(const std::filesystem::path& backup);
}  // namespace player_config

}  // namespace demo_movie
