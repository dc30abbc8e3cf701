#pragma once
// The game-state token, kept in "cs2-token" in the configuration folder and shared by both games.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace gsi {

inline constexpr std::string_view kTokenFile = "cs2-token";

struct TokenCache {
  std::mutex mu;
  std::optional<std::string> token;
};

// The process-wide token: from the cache, from the file, or newly created (written 0600 through a temporary name).
std::optional<std::string> token(shell::App& app);

// The same against an explicit cache and folder.
std::optional<std::string> token_in(TokenCache& cache, const std::filesystem::path& config_dir);

// Whether a payload's token equals the stored one, in time independent of where they differ.
bool token_matches(std::string_view stored, std::string_view given);

}  // namespace gsi
