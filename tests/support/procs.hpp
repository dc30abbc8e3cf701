#pragma once
// Looking at processes through /proc.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The living children of `parent` whose program name is `comm` (zombies left out).
std::vector<int> children_named(int parent, const std::string& comm);
// The command line of a process, its arguments joined by spaces.
std::string cmdline(int pid);
// Whether the process has ended, reaped or not.
bool ended(int pid);
// The loopback TCP ports the process listens on now, found from its open sockets.
std::vector<std::uint16_t> listening_ports(int pid);

}  // namespace testing_support
