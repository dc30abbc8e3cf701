// Opening demos: the file dialog, deep links and dropped files.
#include <algorithm>
#include <cctype>

#include "base/text.hpp"
#include "demo_movie/demo_movie.hpp"
#include "shell/runtime.hpp"

namespace demo_movie {

// Builds the reply for a registered demo: the id handed out by state.ids, the file name shown to
// the user, and the size in bytes, which demo_movie_pick reports as 0 when the size could not be
// read.
nlohmann::ordered_json picked_demo(const std::string& id, const std::string& name, std::uint64_t size) {
  nlohmann::ordered_json j;
  j["demoId"] = id;
  j["name"] = name;
  j["sizeBytes"] = size;
  return j;
}

// A malformed address is dropped silently. The file search and registration run on a detached
// thread that holds app by reference, so the app must outlive that thread.
void open_link(shell::App& app, const std::string& address) {
  auto request = link::parse(address);
  if (!request) return;
  shell::spawn_detached("demo movie", [&app, request = std::move(*request)] {
    auto& state = app.state<DemoMovie>();
    // The link is stored even when no file matches, so the listener still gets the name, player
    // and round, with demoId left null.
    link::DemoLink pending{std::nullopt, request.name, request.player, request.round};
    if (auto path = link::find(request, link::search_dirs())) {
      if (auto id = state.ids.insert(*path)) pending.demo_id = *id;
    }
    {
      // Only one link is held: a second link that lands before demo_movie_take_link runs replaces
      // the first.
      std::lock_guard lock(state.link_mu);
      state.link = std::move(pending);
    }
    // The event carries no payload; the listener fetches and clears the link through
    // demo_movie_take_link.
    app.emit("demo-movie://link", nullptr);
  });
}

// Returns the pending link once: the first call after a link returns it and empties the slot, and
// later calls return null until another link lands.
nlohmann::ordered_json demo_movie_take_link(DemoMovie& state) {
  std::lock_guard lock(state.link_mu);
  if (!state.link) return nullptr;
  auto j = state.link->to_json();
  state.link.reset();
  return j;
}

base::Result<nlohmann::ordered_json> demo_movie_open_dropped(shell::App& app, const std::string& name,
                                                             std::uint64_t size) {
  auto& state = app.state<DemoMovie>();
  auto dirs = link::search_dirs();
  // Dropped files are also looked for on the Desktop, a folder deep links never search.
  if (auto desktop = link::desktop_dir()) dirs.push_back(*desktop);
  auto path = link::find_dropped(name, size, dirs);
  if (!path) return base::fail("droppedNotFound");
  VEL_TRY(auto id, state.ids.insert(*path));
  return picked_demo(id, name, size);
}

base::Result<nlohmann::ordered_json> demo_movie_pick(shell::App& app) {
  auto& state = app.state<DemoMovie>();
  auto chosen = app.dialogs().pick_files({"CS2 demo", {"dem"}}, false);
  // A dialog closed without a choice is not an error: the reply is null.
  if (!chosen || chosen->empty()) return nlohmann::ordered_json(nullptr);
  const std::filesystem::path& path = chosen->front();
  const std::string text = base::lossy_utf8(path.native());
  // A path that begins with two backslashes, such as a network share, is refused as if the demo
  // were missing.
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return base::fail("demoNotFound");
  std::string ext = path.extension().native();
  if (ext.empty()) return base::fail("demoNotFound");
  // extension() keeps the leading dot, so ".DEM" becomes "DEM", which the case-insensitive compare
  // accepts.
  ext.erase(0, 1);
  std::error_code ec;
  if (!base::equals_ignore_case(ext, "dem") || !std::filesystem::is_regular_file(path, ec))
    return base::fail("demoNotFound");
  VEL_TRY(auto id, state.ids.insert(path));
  // The size is read after registering; if it fails, ec is set and the size is reported as 0
  // rather than failing the pick.
  auto size = std::filesystem::file_size(path, ec);
  return picked_demo(id, base::lossy_utf8(path.filename().native()), ec ? 0 : size);
}

}  // namespace demo_movie
