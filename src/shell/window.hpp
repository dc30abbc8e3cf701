#pragma once
// The model of the one webview window: what the interface would see of it.
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

class Window {
 public:
  explicit Window(std::string label) : label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  void show();
  void hide();
  void unminimize();
  void minimize();
  void set_focus();
  void close();  // destroyed: no further requests have an effect

  bool visible() const;
  bool minimized() const;
  bool focused() const;
  bool closed() const;
  nlohmann::json describe() const;

 private:
  const std::string label_;
  mutable std::mutex mu_;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = true;
  bool closed_ = false;
};

}  // namespace shell
