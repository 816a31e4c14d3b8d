#include "platform/sched_stats.hpp"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_handle.hpp"
#include "platform/files.hpp"

namespace quorvel::platform {

namespace {

// A small /proc file whole; none when it cannot be read (the thread or the
// process ended meanwhile).
std::optional<std::string> proc_text(const std::filesystem::path& path) {
  std::error_code ec;
  FileHandle file = open_for_reading(path, Links::Follow, ec);
  if (ec || !file) return std::nullopt;
  return read_all(file);
}

struct StatFields {
  char state = '?';
  unsigned long flags = 0;
};

// The state letter and the flags of a /proc stat text, past the command
// name (which may hold blanks and parentheses of its own).
std::optional<StatFields> stat_fields(const std::optional<std::string>& stat) {
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  StatFields out;
  std::string skip;
  fields >> out.state;
  for (int i = 0; i < 5; ++i) fields >> skip;  // ppid, pgrp, session, tty, tpgid
  fields >> out.flags;
  if (!fields) return std::nullopt;
  return out;
}

constexpr unsigned long kExiting = 0x4;  // PF_EXITING

// Adds process `pid`'s threads to `into`, and collects its children. False
// when the process has ended.
bool add_process(pid_t pid, SchedStats& into, std::vector<pid_t>& children) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  std::filesystem::directory_iterator tasks(dir / "task", ec);
  if (ec) return false;
  std::uint64_t ran = 0, waited = 0;
  int ready = 0;
  for (const auto& task : tasks) {
    // "run-time wait-time timeslices", all since the thread began.
    const auto times = proc_text(task.path() / "schedstat");
    const auto stat = stat_fields(proc_text(task.path() / "stat"));
    if (!times || !stat) continue;
    char* end = nullptr;
    ran += std::strtoull(times->c_str(), &end, 10);
    waited += std::strtoull(end, nullptr, 10);
    if (stat->state == 'R') ++ready;
    if (const auto list = proc_text(task.path() / "children")) {
      std::istringstream ids(*list);
      for (long id = 0; ids >> id;)
        if (id > 0) children.push_back(static_cast<pid_t>(id));
    }
  }
  // Read after the threads, so that no time of theirs came from the exit:
  // tearing a process down takes CPU time too.
  const auto stat = stat_fields(proc_text(dir / "stat"));
  if (!stat || stat->state == 'Z' || stat->state == 'X' || (stat->flags & kExiting)) {
    into.exiting = true;
    return false;
  }
  into.ran_ns += ran;
  *into.waited_ns += waited;
  *into.ready_threads += ready;
  return true;
}

}  // namespace

Result<SchedStats> sched_stats(ProcessId pid) {
  if (pid <= 0) return err("no process");
  SchedStats stats;
  stats.waited_ns = 0;
  stats.ready_threads = 0;
  std::vector<pid_t> pending;
  if (!add_process(pid, stats, pending) && !stats.exiting) return err("the process has ended");
  // A process tree is shallow: the keeper, FFmpeg, and whatever it runs.
  for (std::size_t i = 0; i < pending.size() && i < 64; ++i) {
    std::vector<pid_t> more;
    (void)add_process(pending[i], stats, more);
    pending.insert(pending.end(), more.begin(), more.end());
  }
  return stats;
}

}  // namespace quorvel::platform
