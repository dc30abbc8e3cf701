/*
 * Guards a window's state flags with one mutex, so any thread may change or read them. Closing is
 * final: once closed_ is set, the other setters change nothing. Focus needs visibility, and hiding
 * or minimizing drops it.
 */
#include "shell/window.hpp"

namespace shell {

void Window::show() {
  std::lock_guard lock(mu_);
  if (!closed_) visible_ = true;
}
void Window::hide() {
  std::lock_guard lock(mu_);
  if (!closed_) {
    visible_ = false;
    focused_ = false;
  }
}
void Window::unminimize() {
  std::lock_guard lock(mu_);
  if (!closed_) minimized_ = false;
}
void Window::minimize() {
  std::lock_guard lock(mu_);
  if (!closed_) {
    minimized_ = true;
    focused_ = false;
  }
}
// Minimized state is not checked, so a visible but minimized window can still take focus.
void Window::set_focus() {
  std::lock_guard lock(mu_);
  if (!closed_ && visible_) focused_ = true;
}
void Window::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  visible_ = false;
  focused_ = false;
}
bool Window::visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}
bool Window::minimized() const {
  std::lock_guard lock(mu_);
  return minimized_;
}
bool Window::focused() const {
  std::lock_guard lock(mu_);
  return focused_;
}
bool Window::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}
nlohmann::json Window::describe() const {
  std::lock_guard lock(mu_);
  return {{"label", label_}, {"visible", visible_}, {"minimized", minimized_}, {"focused", focused_},
          {"closed", closed_}};
}

}  // namespace shell
