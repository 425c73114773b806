// What /proc says of a process: its state, parent and CPU time, and the children of
// a process; for tests that watch the programs they start.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace test_support {

struct ProcStat {
  char state = '?';
  long ppid = 0;
  double cpu_seconds = 0;  // user and system
};

inline std::optional<ProcStat> proc_stat(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  ProcStat stat;
  rest >> stat.state >> stat.ppid;
  std::string skip;
  for (int i = 0; i < 9; ++i) rest >> skip;  // pgrp .. cmajflt
  long utime = 0, stime = 0;
  rest >> utime >> stime;
  stat.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return stat;
}

// Still running: present and neither a zombie nor dead.
inline bool process_running(long pid) {
  auto stat = proc_stat(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// The running processes whose parent is `pid`.
inline std::vector<long> child_processes(long pid) {
  std::vector<long> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long child = std::stol(name);
    auto stat = proc_stat(child);
    if (stat && stat->ppid == pid && process_running(child)) out.push_back(child);
  }
  return out;
}

}  // namespace test_support
