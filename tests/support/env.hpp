#pragma once
// Environment entries set for a scope and put back afterwards. Set them before the code under test starts threads
// (in a fixture's SetUp or at the top of a test) and end the scope after those threads are gone.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class ScopedEnv {
 public:
  // An empty optional value removes the entry for the scope.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> entries);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testing_support
