/*
 * Reads process facts straight from /proc: proc_file reads a whole file with read(2), proc_stat
 * parses a stat line from it, and the other readers build on those two. Since any process may end
 * between two reads, each reader turns a missing file or a failed read into an empty or absent
 * result instead of an error.
 */
#include "support/procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>

namespace testing_support {

std::optional<std::string> proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // ESRCH (the process ended after the open) and every other failure: as good as gone.
      ::close(fd);
      // A read error after some data arrived still discards that data, so a partly read file
      // counts as gone. End of file (n == 0) returns everything gathered so far.
      if (n < 0) return std::nullopt;
      return out;
    }
  }
}

std::optional<ProcStat> proc_stat(int pid) {
  auto text = proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The name may hold spaces and parentheses: it runs from the first "(" to the last ")".
  auto open = text->find('('), close = text->rfind(')');
  // The state letter starts two characters after the last ")", past one space, so close + 2 must
  // still fall inside the text. Example: "12 (a b) S 1 ..." gives comm "a b", state 'S' and ppid
  // 1.
  if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= text->size())
    return std::nullopt;
  ProcStat s;
  s.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 2));
  if (!(rest >> s.state >> s.ppid)) return std::nullopt;
  return s;
}

std::vector<int> all_pids() {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // Only all-digit names are pids. Names longer than nine digits are skipped, so std::stoi
    // cannot overflow an int.
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(std::stoi(name));
  }
  ::closedir(dir);
  return out;
}

std::vector<int> children_named(int parent, const std::string& comm) {
  std::vector<int> out;
  for (int pid : all_pids()) {
    auto s = proc_stat(pid);
    // A child that ended but was not reaped still has a stat file; its 'Z' state keeps it out.
    if (s && s->ppid == parent && s->comm == comm && s->state != 'Z') out.push_back(pid);
  }
  return out;
}

std::string cmdline(int pid) {
  std::string s = proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
  // In the cmdline file each argument ends in a NUL, so the joined string also ends in a space.
  for (auto& c : s) c = c == '\0' ? ' ' : c;
  return s;
}

std::vector<std::uint16_t> listening_ports(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  if (DIR* dir = ::opendir((proc + "/fd").c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      char target[PATH_MAX];
      // readlinkat adds no terminating NUL, so only the n bytes it returns are used. A socket
      // reads as "socket:[<inode>]", and the substr keeps the digits between the brackets.
      const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target);
      if (n <= 0) continue;
      const std::string t(target, static_cast<std::size_t>(n));
      if (t.starts_with("socket:[") && t.ends_with("]")) inodes.push_back(t.substr(8, t.size() - 9));
    }
    ::closedir(dir);
  }
  std::vector<std::uint16_t> out;
  // Only rows whose inode is one of this process's own sockets count. Rows for other processes'
  // sockets are skipped.
  std::istringstream in(proc_file(proc + "/net/tcp").value_or(""));
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // 0A is LISTEN; 0100007F is 127.0.0.1 as the kernel writes it.
    if (state != "0A" || !local.starts_with("0100007F:")) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    // The port after the colon is written in hex: "0100007F:1F90" gives 8080.
    out.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return out;
}

bool ended(int pid) {
  auto s = proc_stat(pid);
  // A missing stat file, a zombie ('Z') and a dead ('X') state all count as ended.
  return !s || s->state == 'Z' || s->state == 'X';
}

}  // namespace testing_support
