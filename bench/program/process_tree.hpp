// What the benchmarks read of a process and everything it started, from /proc.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::bench {

// Reads the whole file into a string. If the file cannot be opened, for example for a process that
// has exited, the result is empty.
inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every live process and its parent.
inline std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  DIR* d = opendir("/proc");
  while (auto* e = readdir(d)) {
    // Entries in /proc that are not process numbers give 0 from atoi and are skipped.
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    auto stat = read_text(std::filesystem::path("/proc") / e->d_name / "stat");
    // The command name in stat is in parentheses and may itself contain spaces or ')'. The state
    // and the parent pid are therefore read after the last ')'. Zombies are left out, so an exited
    // process that has not been reaped counts as gone.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state != 'Z')
      out[pid] = ppid;
  }
  closedir(d);
  return out;
}

// `root` and everything below it.
inline std::vector<pid_t> tree(pid_t root) {
  // Breadth-first search over one snapshot. out grows while it is being walked, so each child
  // found is searched in turn. root is always first in the list, even if it no longer exists.
  auto all = parents();
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto [pid, ppid] : all)
      if (ppid == out[i]) out.push_back(pid);
  return out;
}

inline std::string comm(pid_t pid) {
  auto c = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && c.back() == '\n') c.pop_back();
  return c;
}

inline std::vector<std::string> cmdline(pid_t pid) {
  auto text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::string part;
  // Splits the command line at each NUL byte.
  for (char c : text) {
    if (c) {
      part += c;
    } else {
      out.push_back(part);
      part.clear();
    }
  }
  return out;
}

// User + system CPU seconds the process has used so far (its threads
// included); 0 once it is gone.
inline double cpu_seconds(pid_t pid) {
  auto text = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Counting resumes at field 3, the state, right after the ')'. Fields 14 and 15 are user and
  // system time in clock ticks. For example, 250 ticks at 100 ticks a second give 2.5 s.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sends sig, then checks every 50 ms, up to 100 times (about 5 s), whether the pid has left the
// live, non-zombie list. SIGKILL is sent only if it is still there after that.
inline void end_process(pid_t pid, int sig = SIGTERM) {
  using namespace std::chrono_literals;
  if (pid <= 0) return;
  kill(pid, sig);
  for (int i = 0; i < 100; ++i) {
    if (!parents().count(pid)) return;
    std::this_thread::sleep_for(50ms);
  }
  kill(pid, SIGKILL);
}

}  // namespace quorvel::bench
