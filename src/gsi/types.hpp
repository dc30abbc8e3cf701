#pragma once
// The JSON, clock and duration types of the game integrations.
#include <chrono>

#include <nlohmann/json.hpp>

namespace gsi {

using Json = nlohmann::json;
using Mono = std::chrono::steady_clock::time_point;
using Wall = std::chrono::system_clock::time_point;
using Delay = std::chrono::steady_clock::duration;

}  // namespace gsi
