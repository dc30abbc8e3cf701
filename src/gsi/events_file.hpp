#pragma once
// The events file written beside a clip: the game events within its window.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gsi/events.hpp"
#include "gsi/types.hpp"

namespace gsi {

struct MatchRef {
  std::string id;
  std::uint64_t started_at_ms = 0;
};

struct TimedEvent {
  const GameEvent* event;
  double t;  // seconds from the clip's start
};

// The events of the history whose time lies in [start, end], oldest first.
std::vector<TimedEvent> events_between(const History& history, Wall start, Wall end);

// The events file's text for a selection.
std::string events_document(std::string_view game, const std::optional<std::string>& map,
                            const std::optional<MatchRef>& match, const std::vector<TimedEvent>& events);

// The events file of a video: X.mp4 gives X.events.json.
std::filesystem::path events_path(const std::filesystem::path& video);

// Writes the events file of a clip when its window holds events; true when it did (also when the write failed).
bool write_events(const std::filesystem::path& video, std::string_view game, const std::optional<std::string>& map,
                  const std::optional<MatchRef>& match, const History& history, Wall start, Wall end);

}  // namespace gsi
