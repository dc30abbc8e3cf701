#pragma once
// Looking at processes through /proc. Any process on the machine may end between two reads: every reader here
// takes a vanished process (or file) as gone instead of failing.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// The whole of a file under /proc, read with plain read(2); none when it (or its process) is gone.
std::optional<std::string> proc_file(const std::string& path);

// The name, state letter and parent of a process, from /proc/<pid>/stat; none when it is gone.
struct ProcStat {
  std::string comm;
  char state = '?';
  int ppid = 0;
};
std::optional<ProcStat> proc_stat(int pid);

// The processes of the machine now; some may have ended by the time the caller looks at them.
std::vector<int> all_pids();

// The living children of `parent` whose program name is `comm` (zombies left out).
std::vector<int> children_named(int parent, const std::string& comm);
// The command line of a process, its arguments joined by spaces; empty when it is gone.
std::string cmdline(int pid);
// Whether the process has ended, reaped or not.
bool ended(int pid);
// The loopback TCP ports the process listens on now, found from its open sockets.
std::vector<std::uint16_t> listening_ports(int pid);

}  // namespace testing_support
