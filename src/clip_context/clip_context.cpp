// Reading a clip's events file back into its context. The file is untrusted: strict types, a size limit.
#include "clip_context/clip_context.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "gsi/events_file.hpp"
#include "gsi/payload.hpp"

namespace clip_context {

namespace {

using base::json::Json;
using base::json::Record;

// One events-file entry; only kind is required, and the other fields stay empty when absent.
struct Event {
  std::string kind;
  std::optional<std::uint32_t> round;
  std::optional<std::uint32_t> round_kills;
  std::optional<std::string> weapon;
};

struct MatchHead {
  std::optional<std::string> id;
  std::optional<std::uint64_t> started_at_ms;
};

struct EventsFile {
  std::optional<std::string> game;
  std::optional<std::string> map;
  std::optional<MatchHead> match;
  std::vector<Event> events;
};

base::Result<Event> read_event(const Json& v) {
  VEL_TRY(auto r, Record::open(v, {"kind", "round", "roundKills", "weapon"}, "struct Event", false));
  Event e;
  VEL_TRY(e.kind, r.required("kind", base::json::read_string));
  VEL_TRY(e.round, r.optional("round", base::json::read_u32));
  VEL_TRY(e.round_kills, r.optional("roundKills", base::json::read_u32));
  VEL_TRY(e.weapon, r.optional("weapon", base::json::read_string));
  return e;
}

base::Result<MatchHead> read_match(const Json& v) {
  VEL_TRY(auto r, Record::open(v, {"id", "startedAtMs"}, "struct MatchHead", false));
  MatchHead m;
  VEL_TRY(m.id, r.optional("id", base::json::read_string));
  VEL_TRY(m.started_at_ms, r.optional("startedAtMs", base::json::read_u64));
  return m;
}

// Every top-level field is optional here; a missing game is rejected later by parse. A missing
// events key leaves the list empty.
base::Result<EventsFile> read_file_view(const Json& v) {
  VEL_TRY(auto r, Record::open(v, {"game", "map", "match", "events"}, "struct EventsFile", false));
  EventsFile f;
  VEL_TRY(f.game, r.optional("game", base::json::read_string));
  VEL_TRY(f.map, r.optional("map", base::json::read_string));
  VEL_TRY(f.match, r.optional("match", read_match));
  if (const Json* events = r.get("events")) {
    VEL_TRY(f.events, base::json::read_list(*events, read_event));
  }
  return f;
}

// Whether any byte lies outside ASCII white space (space, tab through carriage return); a map of
// only such bytes counts as absent.
bool has_non_space(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return !(c == ' ' || (c >= '\t' && c <= '\r')); });
}

}  // namespace

std::optional<GameContext> parse(std::string_view text) {
  // The text must be valid UTF-8 and pass gsi::nesting_within before the JSON parser sees it.
  if (!base::valid_utf8(text) || !gsi::nesting_within(text)) return std::nullopt;
  auto doc = base::json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto file = read_file_view(*doc);
  if (!file) return std::nullopt;
  // Only the two known games are accepted; a missing or other game gives no context at all.
  if (!file->game || (*file->game != "cs2" && *file->game != "dota2")) return std::nullopt;
  const bool cs2 = *file->game == "cs2";

  ClipContext c;
  std::optional<std::uint32_t> best;
  for (const auto& e : file->events) {
    // Kill and headshot events are counted alike, so each headshot event counts as one kill.
    if (e.kind == "kill" || e.kind == "headshot") ++c.kills;
    // The best is the largest roundKills among ace, rampage and multiKill events; such an event
    // without roundKills is ignored.
    if ((e.kind == "ace" || e.kind == "rampage" || e.kind == "multiKill") && e.round_kills)
      best = std::max(best.value_or(0), *e.round_kills);
    // Rounds are kept only for cs2, as the smallest and largest seen: rounds 7, 3, 12 give [3,
    // 12], whatever their order.
    if (cs2 && e.round) {
      if (!c.rounds)
        c.rounds = std::array<std::uint32_t, 2>{*e.round, *e.round};
      else
        c.rounds = std::array<std::uint32_t, 2>{std::min((*c.rounds)[0], *e.round), std::max((*c.rounds)[1], *e.round)};
    }
  }
  // Only three kills or more count, capped at five: a best of 2 leaves multi_kill empty, and 7
  // gives 5.
  if (best && *best > 2) c.multi_kill = std::min<std::uint32_t>(*best, 5);
  if (!cs2) {
    // For dota2 the hero is the weapon of the last event that names one, found by walking from the
    // end.
    for (auto it = file->events.rbegin(); it != file->events.rend(); ++it) {
      if (it->weapon) {
        c.hero = it->weapon;
        break;
      }
    }
  }
  if (file->map && has_non_space(*file->map)) c.map = file->map;
  if (file->match) {
    // An empty match id counts as absent; the start time is copied whether set or not.
    if (file->match->id && !file->match->id->empty()) c.match_id = file->match->id;
    c.match_started_at_ms = file->match->started_at_ms;
  }
  return GameContext{*file->game, std::move(c)};
}

std::optional<GameContext> read(const std::filesystem::path& video) {
  const auto path = gsi::events_path(video);
  struct stat st {};
  // stat follows links, so a link to a regular file passes the next check.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Only a regular file: opening a named pipe would hang every listing of the clips.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Checked before reading, so an oversized file is rejected without reading any of it.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxEventsFileBytes) return std::nullopt;
  // The limit holds also when the file grew after the size was read.
  auto text = base::read_file(path, kMaxEventsFileBytes);
  if (!text) return std::nullopt;
  return parse(*text);
}

nlohmann::ordered_json to_json(const ClipContext& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Every key is always written, and an absent value becomes JSON null.
  j["map"] = c.map ? nlohmann::ordered_json(*c.map) : nullptr;
  j["matchId"] = c.match_id ? nlohmann::ordered_json(*c.match_id) : nullptr;
  j["matchStartedAtMs"] = c.match_started_at_ms ? nlohmann::ordered_json(*c.match_started_at_ms) : nullptr;
  // The default-constructed value used for absent rounds is null too.
  j["rounds"] = c.rounds ? nlohmann::ordered_json::array({(*c.rounds)[0], (*c.rounds)[1]}) : nlohmann::ordered_json();
  j["kills"] = c.kills;
  j["multiKill"] = c.multi_kill ? nlohmann::ordered_json(*c.multi_kill) : nullptr;
  j["hero"] = c.hero ? nlohmann::ordered_json(*c.hero) : nullptr;
  return j;
}

}  // namespace clip_context
