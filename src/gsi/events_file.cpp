// The events file written beside a recorded clip whose window holds game events.
#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "gsi/gsi.hpp"

namespace gsi {

// Both bounds are inclusive, in whole milliseconds. `t` is seconds from the start: a start at 1000
// ms and an event at 3500 ms give 2.5. The pointers stay valid only while the history is
// unchanged.
std::vector<TimedEvent> events_between(const History& history, Wall start, Wall end) {
  const std::uint64_t from = epoch_ms(start);
  const std::uint64_t to = epoch_ms(end);
  std::vector<TimedEvent> out;
  for (const auto& e : history) {
    if (e.time < from || e.time > to) continue;
    out.push_back({&e, static_cast<double>(e.time - from) / 1000.0});
  }
  return out;
}

// Keys keep insertion order. The map is left out when it is absent or blank, and each event's
// optional fields are left out when they are unset.
std::string events_document(std::string_view game, const std::optional<std::string>& map,
                            const std::optional<MatchRef>& match, const std::vector<TimedEvent>& events) {
  base::json::Ordered doc = base::json::Ordered::object();
  doc["version"] = 2;
  doc["game"] = std::string(game);
  if (map && !base::only_white_space(*map)) doc["map"] = *map;
  if (match) {
    base::json::Ordered m = base::json::Ordered::object();
    m["id"] = match->id;
    m["startedAtMs"] = match->started_at_ms;
    doc["match"] = std::move(m);
  }
  base::json::Ordered list = base::json::Ordered::array();
  for (const auto& te : events) {
    base::json::Ordered e = base::json::Ordered::object();
    e["t"] = te.t;
    e["kind"] = std::string(te.event->kind);
    if (te.event->round) e["round"] = *te.event->round;
    if (te.event->round_kills) e["roundKills"] = *te.event->round_kills;
    if (te.event->weapon) e["weapon"] = *te.event->weapon;
    if (te.event->detail) e["detail"] = *te.event->detail;
    list.push_back(std::move(e));
  }
  doc["events"] = std::move(list);
  return base::json::dump_pretty(doc);
}

std::filesystem::path events_path(const std::filesystem::path& video) {
  auto p = video;
  // A video name without an extension gets ".events.json" added.
  p.replace_extension("events.json");
  return p;
}

// False only when the window holds no events; a failed write is reported as a diagnostic, and true
// is still returned.
bool write_events(const std::filesystem::path& video, std::string_view game, const std::optional<std::string>& map,
                  const std::optional<MatchRef>& match, const History& history, Wall start, Wall end) {
  auto selected = events_between(history, start, end);
  if (selected.empty()) return false;
  std::string text = events_document(game, map, match, selected);
  // Written through a temporary name, so a crash never leaves half a file that reads as no context.
  if (auto st = base::write_atomic(events_path(video), text); !st)
    base::diag(fmt::format("{}: could not write events: {}", game, st.error()));
  return true;
}

}  // namespace gsi
