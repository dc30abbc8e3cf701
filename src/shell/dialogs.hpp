#pragma once
// Native file dialogs. Here a dialog is a request to the front end, answered by a control ("dialog.answer") from a
// person's script or a test; with no front end attached every dialog counts as cancelled.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

class Dialogs {
 public:
  // Shows the request to whoever answers dialogs (the front end); without one, dialogs are cancelled at once.
  using Presenter = std::function<void(const nlohmann::json& request)>;
  void set_presenter(Presenter presenter);

  // Blocks the calling thread (never the main thread) until the dialog is answered. None when cancelled.
  std::optional<std::vector<std::filesystem::path>> pick_files(const FileFilter& filter, bool multiple);

  // The answer to dialog `id`: the chosen paths, or none for a cancel. False when no such dialog is open.
  bool answer(std::uint64_t id, std::optional<std::vector<std::filesystem::path>> paths);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Presenter presenter_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::optional<std::optional<std::vector<std::filesystem::path>>>> open_;
};

}  // namespace shell
