// What the scheduler has done with a process and the processes it started:
// its time on a CPU, and its time ready to run but waiting for one. A
// process that gains neither wants no CPU (it sleeps or is blocked); one
// that waits for a CPU is starved, not stuck, however little it runs.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "platform/process.hpp"

namespace quorvel::platform {

struct SchedStats {
  // Nanoseconds on a CPU, summed over every thread. A thread that ends
  // takes its share out of the sum.
  std::uint64_t ran_ns = 0;
  // Nanoseconds its threads were ready to run and waited on a run queue,
  // summed. The kernel adds a wait once it ends, when the thread is given
  // a CPU. None where the system does not tell.
  std::optional<std::uint64_t> waited_ns;
  // Threads ready to run at the reading, on a CPU or waiting for one. None
  // where the system does not tell.
  std::optional<int> ready_threads;
  // A process of the tree has begun to exit: its times no longer count.
  bool exiting = false;
};

// For process `pid` and every process under it (a keeper's child and any
// child of that). An error once `pid` itself has ended.
Result<SchedStats> sched_stats(ProcessId pid);

}  // namespace quorvel::platform
