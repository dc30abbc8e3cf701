#pragma once
// The Counter-Strike 2 game state integration.
#include <chrono>
#include <filesystem>
#include <mutex>

#include "shell/app.hpp"

namespace cs2 {

struct Cs2 {
  std::mutex mu;
};

// Writes the events file of a finished clip for the window [start, end]; answers whether the window held events
// of this game (also when the file could not be written). Called by the recorder, without its lock.
bool write_events(shell::App& app, const std::filesystem::path& video, std::chrono::system_clock::time_point start,
                  std::chrono::system_clock::time_point end);

}  // namespace cs2
