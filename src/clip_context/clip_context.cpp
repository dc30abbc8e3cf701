#include "clip_context/clip_context.hpp"

namespace clip_context {

nlohmann::ordered_json to_json(const ClipContext& c) {
  using J = nlohmann::ordered_json;
  J j = J::object();
  j["map"] = c.map ? J(*c.map) : J(nullptr);
  j["matchId"] = c.match_id ? J(*c.match_id) : J(nullptr);
  j["matchStartedAtMs"] = c.match_started_at_ms ? J(*c.match_started_at_ms) : J(nullptr);
  j["rounds"] = c.rounds ? J::array({(*c.rounds)[0], (*c.rounds)[1]}) : J(nullptr);
  j["kills"] = c.kills;
  j["multiKill"] = c.multi_kill ? J(*c.multi_kill) : J(nullptr);
  j["hero"] = c.hero ? J(*c.hero) : J(nullptr);
  return j;
}

// The reader lands with the game integrations; until then no clip has a context.
std::optional<GameContext> read(const std::filesystem::path&) { return std::nullopt; }

}  // namespace clip_context
