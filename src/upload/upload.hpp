#pragma once
// Clip upload: the registry of transfers opened by the interface, and what the shell's close and quit rules use.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace upload {

// Once cancelled, stays cancelled. A child sees its parent's cancellation; cancelling a child leaves the parent.
class CancelToken {
 public:
  CancelToken() : node_(std::make_shared<Node>()) {}
  CancelToken child() const {
    CancelToken c;
    c.node_->parent = node_;
    return c;
  }
  void cancel() const { node_->cancelled.store(true); }
  bool cancelled() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
      if (n->cancelled.load()) return true;
    }
    return false;
  }

 private:
  struct Node {
    std::atomic<bool> cancelled{false};
    std::shared_ptr<Node> parent;
  };
  std::shared_ptr<Node> node_;
};

struct Transfer {
  CancelToken cancel;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<std::uint64_t> retrying{0};
};

class Transfers {
 public:
  std::shared_ptr<Transfer> get(const std::string& id) const;
  void open(const std::string& id);
  void cancel(const std::string& id);
  void close(const std::string& id);
  // One TransferProgress per entry.
  nlohmann::ordered_json list() const;
  bool empty() const;
  // Cancels every registered transfer; entries stay.
  void cancel_all();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Transfer>> map_;
};

// The payload of "upload://progress" and an element of `upload_transfers`.
nlohmann::ordered_json progress_json(const std::string& id, const Transfer& t);

bool is_busy(shell::App& app);
// Cancels every transfer, emits "upload://cleanup" {"quit": quit}; with quit, exits the application with code 0
// after `quit_delay` unless something ends it earlier.
void stop_all(shell::App& app, bool quit);

// How long stop_all waits before it exits; tests shorten it (VELMORAK_QUIT_DELAY_MS).
std::chrono::milliseconds quit_delay();

}  // namespace upload
