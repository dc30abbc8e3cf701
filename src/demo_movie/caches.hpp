#pragma once
// The two one-entry caches of the demo-movie state: the last inspected match and the last kill lines read.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "demo_movie/lines.hpp"
#include "demo_movie/rounds.hpp"

namespace demo_movie {

// A lock over an optional (demo id, shared read-only value).
template <class T>
struct DemoCache {
  std::mutex mu;
  std::optional<std::pair<std::string, std::shared_ptr<const T>>> entry;
};

using LastRead = DemoCache<rounds::DemoMatch>;
using LastLines = DemoCache<lines::KillLines>;

}  // namespace demo_movie
