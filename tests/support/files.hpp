#pragma once
// Small file chores of tests.
#include <chrono>
#include <filesystem>
#include <string>

namespace testing_support {

// Sets both time stamps of `p`; throws when it cannot.
void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t);
void set_mtime(const std::filesystem::path& p, std::int64_t seconds, long nanoseconds = 0);

}  // namespace testing_support
