/*
 * Turns each file pick into a numbered request handed to the presenter, then parks the caller
 * until answer fills that id's slot. The outer optional of a slot marks whether an answer has come
 * yet.
 */
#include "shell/dialogs.hpp"

namespace shell {

void Dialogs::set_presenter(Presenter presenter) {
  std::lock_guard lock(mu_);
  presenter_ = std::move(presenter);
}

std::optional<std::vector<std::filesystem::path>> Dialogs::pick_files(const FileFilter& filter, bool multiple) {
  std::unique_lock lock(mu_);
  if (!presenter_) return std::nullopt;
  std::uint64_t id = next_id_++;
  open_[id];
  nlohmann::json request = {{"id", id},
                            {"kind", multiple ? "openFiles" : "openFile"},
                            {"filter", {{"name", filter.name}, {"extensions", filter.extensions}}}};
  auto presenter = presenter_;
  lock.unlock();
  // The presenter runs without the lock, so it may call answer at once, even on this thread.
  presenter(request);
  lock.lock();
  cv_.wait(lock, [&] { return open_[id].has_value(); });
  auto answer = std::move(*open_[id]);
  open_.erase(id);
  // A single pick keeps only the first path, even when more were answered.
  if (answer && !multiple && answer->size() > 1) answer->resize(1);
  return answer;
}

bool Dialogs::answer(std::uint64_t id, std::optional<std::vector<std::filesystem::path>> paths) {
  std::lock_guard lock(mu_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second.has_value()) return false;
  it->second = std::move(paths);
  cv_.notify_all();
  return true;
}

}  // namespace shell
