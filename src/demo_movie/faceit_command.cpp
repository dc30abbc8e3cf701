// The FACEIT commands: the listing over the Downloads folder and opening one listed demo.
#include "base/text.hpp"
#include "demo_movie/demo_movie.hpp"
#include "recorder/recorder.hpp"

namespace demo_movie {

nlohmann::ordered_json demo_movie_faceit_demos(DemoMovie& state) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& demo : state.listed.list(link::downloads_dir(), now)) out.push_back(demo.to_json());
  return out;
}

base::Result<nlohmann::ordered_json> demo_movie_faceit_open(shell::App& app, const std::string& key) {
  auto& state = app.state<DemoMovie>();
  auto listed = state.listed.path(key);
  if (!listed) return base::fail("demoNotFound");
  auto demos = recorder::local_dir(app, "demos");
  if (!demos) return base::fail("demoUnreadable");
  std::filesystem::path readable;
  {
    // One open per key at a time: a second open waits and then reuses the finished file.
    auto key_lock = state.listed.key_lock(key);
    std::lock_guard lock(*key_lock);
    VEL_TRY(readable, faceit::open(listed->first, listed->second, key, *demos,
                                   [&app](double fraction) { app.emit("demo-movie://download", fraction); }));
  }
  VEL_TRY(auto id, state.ids.insert(readable));
  std::error_code ec;
  const auto size = std::filesystem::file_size(readable, ec);
  return picked_demo(id, base::lossy_utf8(readable.filename().native()), ec ? 0 : size);
}

}  // namespace demo_movie
