/*
 * A registry of transfers keyed by id, each held through a shared_ptr so that a running send keeps
 * its Transfer after the entry is closed. mu_ guards the map and settings_mu_ guards the send
 * settings and the quit delay; no method takes both. Cancellation goes through each Transfer's
 * CancelToken, and stop_all cancels every entry before it may schedule the exit.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include "shell/runtime.hpp"
#include "upload/upload.hpp"

namespace upload {

std::shared_ptr<Transfer> Transfers::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  // An unknown id gives nullptr, which send_file answers with "uploadCancelled".
  return it == map_.end() ? nullptr : it->second;
}

void Transfers::open(const std::string& id) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry alone, so reopening an id keeps its counters and its
  // cancellation.
  map_.try_emplace(id, std::make_shared<Transfer>());
}

void Transfers::cancel(const std::string& id) {
  // get has released mu_ before cancel runs, so the token's callbacks run without the registry
  // lock.
  if (auto t = get(id)) t->cancel.cancel();
}

void Transfers::close(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return;
  // The entry is taken out before it is cancelled; a send that still holds the shared_ptr sees the
  // cancellation, and the record lives on until that send drops it.
  auto record = std::move(it->second);
  map_.erase(it);
  record->cancel.cancel();
}

nlohmann::ordered_json Transfers::list() const {
  std::lock_guard lock(mu_);
  auto out = nlohmann::ordered_json::array();
  // Entries come out in id order, the map's order.
  for (const auto& [id, t] : map_) out.push_back(progress_json(id, *t));
  return out;
}

bool Transfers::empty() const {
  std::lock_guard lock(mu_);
  return map_.empty();
}

void Transfers::cancel_all() {
  std::lock_guard lock(mu_);
  for (const auto& [id, t] : map_) t->cancel.cancel();
}

nlohmann::ordered_json progress_json(const std::string& id, const Transfer& t) {
  nlohmann::ordered_json j;
  j["transferId"] = id;
  j["sentBytes"] = t.sent.load();
  j["totalBytes"] = t.total.load();
  // The count of parts in a retry pause is reported only as whether any part is in one.
  j["retrying"] = t.retrying.load() != 0;
  return j;
}

bool is_busy(shell::App& app) {
  auto* transfers = app.try_state<Transfers>();
  return transfers != nullptr && !transfers->empty();
}

SendSettings Transfers::send_settings() const {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

void Transfers::set_send_settings(SendSettings settings) {
  std::lock_guard lock(settings_mu_);
  settings_ = std::move(settings);
}

std::chrono::milliseconds Transfers::quit_delay() const {
  std::lock_guard lock(settings_mu_);
  return quit_delay_;
}

void Transfers::set_quit_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(settings_mu_);
  quit_delay_ = delay;
}

void stop_all(shell::App& app, bool quit) {
  auto* transfers = app.try_state<Transfers>();
  if (transfers != nullptr) transfers->cancel_all();
  app.emit("upload://cleanup", {{"quit", quit}});
  if (quit) {
    // Without a registry, the exit waits the same 7000 ms that a registry uses by default.
    auto delay = transfers != nullptr ? transfers->quit_delay() : std::chrono::milliseconds(7000);
    shell::spawn_detached("upload", [&app, delay] {
      std::this_thread::sleep_for(delay);
      app.exit(0);
    });
  }
}

}  // namespace upload
