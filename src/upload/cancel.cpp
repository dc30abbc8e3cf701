/*
 * Implements cancellation tokens sharing a Node. The Node holds a once-only cancelled flag and the
 * callbacks, keyed by increasing ids. on_cancel registers a callback, or runs it at once if the
 * token is already cancelled. A child token subscribes to its parent through a weak pointer, so a
 * parent's cancel reaches the child without keeping it alive.
 */
#include "upload/upload.hpp"

namespace upload {

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    node_ = std::move(o.node_);
    id_ = o.id_;
  }
  return *this;
}

void CancelToken::Subscription::reset() {
  if (!node_) return;
  {
    std::lock_guard lock(node_->mu);
    node_->callbacks.erase(id_);
  }
  node_.reset();
}

CancelToken CancelToken::child() const {
  CancelToken c;
  std::weak_ptr<Node> weak = c.node_;
  c.node_->parent_link = on_cancel([weak] {
    if (auto n = weak.lock()) cancel_node(n);
  });
  return c;
}

void CancelToken::cancel() const { cancel_node(node_); }

void CancelToken::cancel_node(const std::shared_ptr<Node>& node) {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(node->mu);
    // Only the first cancel runs callbacks.
    if (node->cancelled.exchange(true)) return;
    callbacks.swap(node->callbacks);
  }
  // Callbacks run outside the lock, in registration order, so they may call reset or on_cancel
  // without deadlocking.
  for (auto& [id, fn] : callbacks) {
    if (fn) fn();
  }
}

CancelToken::Subscription CancelToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(node_->mu);
    if (!node_->cancelled.load()) {
      std::uint64_t id = node_->next_id++;
      node_->callbacks.emplace(id, std::move(fn));
      return Subscription(node_, id);
    }
  }
  // Runs on the caller's thread, and the returned empty Subscription removes nothing.
  fn();
  return {};
}

}  // namespace upload
