#pragma once
// Local time and file times.
#include <sys/stat.h>

#include <chrono>
#include <string>

namespace base {

// The local date and time now in a strftime format, e.g. "%Y-%m-%d_%H-%M-%S".
std::string local_time(const char* format);

// The modification time a stat call found, to the nanosecond the file system keeps.
std::chrono::system_clock::time_point modified_time(const struct stat& st);

}  // namespace base
