#pragma once
// The players of a match who have rounds worth a video, with their highlight rounds and the best one marked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_movie/rounds.hpp"

namespace demo_movie::overview {

struct DemoRound {
  std::uint32_t round = 0;
  std::string label;
  std::uint32_t kills = 0;
  std::optional<std::string> weapon;
  bool won = false;
  double seconds = 1.0;
  bool best = false;
};

struct DemoPlayer {
  std::string steam_id;
  std::string name;
  bool you = false;
  std::vector<DemoRound> rounds;
};

struct DemoOverview {
  std::string demo_id;
  std::string map;
  std::vector<DemoPlayer> players;
};

std::vector<DemoPlayer> players(const rounds::DemoMatch& match, std::optional<PlayerId> you);
DemoRound round_of(const rounds::Highlight& highlight, bool best);

nlohmann::ordered_json to_json(const DemoRound& round);
nlohmann::ordered_json to_json(const DemoPlayer& player);
nlohmann::ordered_json to_json(const DemoOverview& overview);

}  // namespace demo_movie::overview
