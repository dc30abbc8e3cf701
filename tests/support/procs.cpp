#include "support/procs.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testing_support {

namespace {

// The name, state and parent of a process; an empty name when it is gone.
struct Stat {
  std::string comm;
  char state = '?';
  int ppid = 0;
};

Stat stat_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  Stat s;
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= text.size()) return s;
  s.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  rest >> s.state >> s.ppid;
  return s;
}

}  // namespace

std::vector<int> children_named(int parent, const std::string& comm) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto s = stat_of(name);
    if (s.ppid == parent && s.comm == comm && s.state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

std::string cmdline(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  for (auto& c : s) c = c == '\0' ? ' ' : c;
  return s;
}

std::vector<std::uint16_t> listening_ports(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::vector<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::vector<std::uint16_t> out;
  std::ifstream in(proc + "/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // 0A is LISTEN; 0100007F is 127.0.0.1 as the kernel writes it.
    if (state != "0A" || !local.starts_with("0100007F:")) continue;
    if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    out.push_back(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return out;
}

bool ended(int pid) {
  auto s = stat_of(std::to_string(pid));
  return s.comm.empty() || s.state == 'Z' || s.state == 'X';
}

}  // namespace testing_support
