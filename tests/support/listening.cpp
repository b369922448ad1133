#include "support/listening.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace oxbrow::test_support {
namespace {

namespace fs = std::filesystem;

// The process group of /proc/<pid>, from its stat line ("pid (comm) state ppid pgrp ...",
// where comm may itself hold spaces and parentheses).
pid_t group_of(const fs::path& proc_dir) {
  std::ifstream in(proc_dir / "stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0, pgrp = -1;
  fields >> state >> ppid >> pgrp;
  return pgrp;
}

// The inodes of the sockets the process holds.
void add_socket_inodes(const fs::path& proc_dir, std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator(proc_dir / "fd", ec)) {
    const auto target = fs::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[") && target.ends_with("]")) inodes.insert(target.substr(8, target.size() - 9));
  }
}

// Listening entries of a /proc/net/tcp{,6} table whose socket is one of `inodes`.
void add_listening(const fs::path& table, const std::set<std::string>& inodes, std::set<uint16_t>& ports) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    constexpr const char* kListen = "0A";
    if (state != kListen || !inodes.contains(inode)) continue;
    const auto colon = local.rfind(':');
    if (colon != std::string::npos) ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
  }
}

}  // namespace

std::vector<uint16_t> listening_ports(pid_t group) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (group_of(entry.path()) == group) add_socket_inodes(entry.path(), inodes);
  }
  std::set<uint16_t> ports;
  if (!inodes.empty()) {
    // The children share the test's network namespace.
    add_listening("/proc/net/tcp", inodes, ports);
    add_listening("/proc/net/tcp6", inodes, ports);
  }
  return {ports.begin(), ports.end()};
}

}  // namespace oxbrow::test_support
