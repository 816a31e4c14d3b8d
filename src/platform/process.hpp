// Child processes: started with an argument list (never through a shell),
// with a choice per standard stream, optionally in their own process group
// and tied to the life of this program. On Windows every child starts
// without a console window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/file_handle.hpp"

namespace quorvel::platform {

// A process's id, as the system numbers processes.
using ProcessId = int;

enum class StdStream {
  Inherit,  // the program's own stream
  Null,     // empty input, discarded output
  Pipe,     // a pipe the caller reads or writes
};

struct SpawnOptions {
  StdStream in = StdStream::Null;
  StdStream out = StdStream::Null;
  StdStream err = StdStream::Null;
  // Starts at below_normal_nice() (Windows: BELOW_NORMAL_PRIORITY_CLASS).
  bool below_normal = false;
  // Own process group, and one SIGTERM to the child when this program ends,
  // so the child can close its files cleanly. The child then runs under a
  // small keeper process, which the ChildProcess stands for: the keeper takes
  // the death signal (which the kernel may send several times while the
  // program's threads end), passes it on once and ends as the child ended.
  // On Windows the child joins the program's job object, which the system
  // ends it with when the program ends, however it ends.
  bool tied_to_program = false;
};

// How a process ended: a code from exit(), or the signal that ended it.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // when !signaled
  int signal = 0;  // when signaled
  bool success() const { return !signaled && code == 0; }
  // "exit code: 1", or "signal: 9" for a process ended by a signal. Windows
  // codes with the top bit set are written in hexadecimal: "exit code: 0xc0000005".
  std::string text() const;
};

struct RunTimes {
  std::uint64_t ran_ns = 0;
  std::optional<bool> asleep;
  // The longest time one of its threads has spent ready to run and waiting
  // for a CPU: how long a busy machine has held the process back at least.
  // Windows does not tell.
  std::optional<std::uint64_t> waited_ns;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Closes the handles; the process itself keeps running. One that
  // kill_tree ended but nobody waited for is reaped once it has died
  // (however long a busy machine takes to end it), not left a zombie.
  ~ChildProcess();

  ProcessId pid() const { return pid_; }
  bool has_group() const { return group_; }

  // The pipes, each handed out once.
  FileHandle take_stdin() { return std::move(stdin_); }
  FileHandle take_stdout() { return std::move(stdout_); }
  FileHandle take_stderr() { return std::move(stderr_); }
  bool has_stdin() const { return static_cast<bool>(stdin_); }

  // Without waiting: the exit status once the process has ended, nullopt
  // while it runs, or an error text when the check itself fails.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits at most `timeout_ms` (sleeping on the process handle, not
  // polling); the status, nullopt on time-out, or an error text.
  Result<std::optional<ExitStatus>> wait_for(std::uint32_t timeout_ms);
  // Waits until the process ends.
  Result<ExitStatus> wait();

  // SIGKILL to the whole process group (when it has one) and to the process.
  // Windows: the system's "taskkill /F /T" for the process and its
  // descendants, then the process through its handle.
  void kill_tree();

  // Sets the nice value of every thread of the process, and of every process
  // in its group when it has one. Threads made before the call keep their
  // own value otherwise; threads made after it inherit it. Windows has one
  // priority class a process: below normal above 0, normal otherwise.
  Status set_nice(int nice);

  // Nanoseconds the program this child runs (for a child tied to the
  // program, the one its keeper runs) has spent on a CPU so far, summed over
  // its threads. Unlike wall time it does not stretch on a busy machine.
  Result<std::uint64_t> run_time_ns() const;
  // The same, read together with whether every thread was then asleep
  // waiting for an event: neither running, nor ready to run and waiting for
  // a CPU, nor waiting on the disk or for a child process of its own.
  // Windows does not tell.
  Result<RunTimes> run_times() const;

 private:
  friend Result<ChildProcess> spawn_process(const std::string&, const std::vector<std::string>&,
                                            const SpawnOptions&);
  ProcessId pid_ = 0;
  bool group_ = false;
  FileHandle pidfd_;  // Windows: the process handle
  std::optional<ExitStatus> status_;
  bool ended_ = false;  // kill_tree was called
  FileHandle stdin_, stdout_, stderr_;
};

// The nice value that stands for below-normal priority: ten above the
// calling thread's own, within the system's limit.
int below_normal_nice();

// The nice value this program's main thread runs at: normal priority.
int program_nice();

// Sets the nice value of every thread of process `pid` (each thread has its
// own value). A failure is the system's error text.
Status set_process_nice(ProcessId pid, int nice);

// Starts `program` with `args` (without the program name). A failure is the
// system's error text.
Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options);

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // raw bytes of standard output when collected
  std::string err;  // raw bytes of standard error when collected
};

// Starts, collects the piped streams and waits for the exit status.
Result<ProcessOutput> run_to_completion(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const SpawnOptions& options);

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the
// program; called once at start-up and by every spawn.
void ignore_sigpipe();

// This program's own process id.
ProcessId current_process_id();

// The program's own executable, when it can be had.
std::optional<std::string> current_executable();

}  // namespace quorvel::platform
