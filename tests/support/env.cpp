/*
 * Swaps process environment entries for the life of a ScopedEnv: the constructor records each
 * name's prior value before applying the new one, and the destructor writes those records back.
 */
#include "support/env.hpp"

#include <stdlib.h>

#include <algorithm>

namespace testing_support {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> entries) {
  for (auto& [name, value] : entries) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied now, because the setenv that follows may invalidate the pointer
    // getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    put(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // Restoring in reverse means a name listed twice ends with its value from before the first
  // entry.
  std::for_each(saved_.rbegin(), saved_.rend(), [](const auto& e) { put(e.first, e.second); });
}

}  // namespace testing_support
