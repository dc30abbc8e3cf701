#include "demo_movie/lines.hpp"

#include <fcntl.h>

#include <memory>
#include <string>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/signals.hpp"
#include "demo_movie/parse.hpp"
#include "demo_parser/parser/parser.hpp"

namespace demo_movie::lines {

namespace dp = demo_parser;

namespace {

// Metres in the event, game units (inches) in the analysis.
constexpr double kUnitsPerMetre = 1 / 0.0254;
// The parser's frames nest deeply on hostile entity data; the pass gets room for them.
constexpr std::size_t kStack = 64u << 20;

class Reader final : public dp::Observer {
 public:
  dp::Interests interests() override { return dp::Interest::BASE_GAME_EVENTS; }

  dp::ObserverResult on_game_event(const dp::Context& context, const dp::event::GameEvent& event) override {
    if (event.name() != "player_death") return {};
    const auto userid = parse::event_int(event, "userid");
    if (!userid || *userid < 0) return {};
    KillLine line;
    if (auto penetrated = parse::event_int(event, "penetrated"))
      line.penetrated = *penetrated < 0 ? 0u : static_cast<std::uint32_t>(*penetrated);
    if (auto value = event.get_value("distance"); value && *value != nullptr) {
      if (auto metres = (*value)->to_f32()) {
        const double units = static_cast<double>(*metres) * kUnitsPerMetre;
        if (units > 0) line.distance = units;
      }
    }
    if (auto hitgroup = parse::event_int(event, "hitgroup"); hitgroup && *hitgroup >= 0) line.hitgroup = *hitgroup;
    const auto slot = static_cast<std::uint32_t>(*userid & 0xFF) + 1;
    lines[{parse::tick_of(context), slot}] = line;
    return {};
  }

  KillLines lines;
};

}  // namespace

KillLines read_here(const std::filesystem::path& path) {
  // A regular file only, handed to the parser as the descriptor checked here: a pipe is never waited on.
  auto fd = base::open_regular(path, O_RDONLY, 0, base::Follow::Yes);
  if (!fd) return {};
  auto parser = dp::Parser::from_reader(dp::stream::FileSource::adopt(*fd));
  if (!parser) return {};
  auto reader = (*parser)->add_observer(std::make_shared<Reader>());
  auto run = (*parser)->run_to_end();
  if (!run) {
    base::diag("demo movie: could not read the kill lines: " + run.error().text());
    return {};
  }
  return std::move(reader->lines);
}

KillLines read(const std::filesystem::path& path) {
  // A thread that cannot start, or a pass that throws, leaves the lines empty.
  KillLines out;
  base::run_with_stack(kStack, [&] { out = read_here(path); }, "demo-lines");
  return out;
}

}  // namespace demo_movie::lines
