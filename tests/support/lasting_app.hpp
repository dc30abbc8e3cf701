#pragma once
// An application for tests whose threads may outlive the test (listeners, detached workers).
#include <memory>
#include <vector>

#include "shell/app.hpp"

namespace testing_support {

// Never destroyed and always reachable, so a thread still holding it after its test ends is harmless.
inline shell::App& lasting_app(const shell::Folders& folders) {
  static auto* apps = new std::vector<std::unique_ptr<shell::App>>();
  return *apps->emplace_back(std::make_unique<shell::App>(folders));
}

}  // namespace testing_support
