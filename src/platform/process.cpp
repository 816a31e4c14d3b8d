#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>

#include "platform/files.hpp"
#include "platform/thread.hpp"

extern char** environ;

namespace quorvel::platform {

static_assert(std::is_same_v<ProcessId, pid_t>, "ProcessId holds a pid_t as it is");

namespace {

std::string errno_text(int error) { return error_description(error); }

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The kernel sends a child's death signal when the *thread* that forked it
// ends, so children tied to the program are forked on this thread, which
// lives as long as the process.
class SpawnerThread {
 public:
  static SpawnerThread& instance() {
    static SpawnerThread* spawner = new SpawnerThread();  // never destroyed
    return *spawner;
  }
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    if (!started_) return Error{started_.error()};
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  SpawnerThread() : started_(start()) {}
  Status start() {
    auto started = start_thread("spawner", [this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          job = std::move(queue_.front());
          queue_.pop_front();
        }
        job();
      }
    });
    if (!started) return std::move(started).take_error();
    started->detach();
    return {};
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  Status started_;  // a spawner that could not start fails every spawn with why
};

struct Pipe {
  FileHandle read, write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return err(errno_text(errno));
  return Pipe{FileHandle(fds[0]), FileHandle(fds[1])};
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signaled = true;
    status.signal = info.si_status;
  }
  return status;
}

struct Spawned {
  pid_t pid = 0;
  FileHandle in, out, err;
};

}  // namespace

std::string ExitStatus::text() const {
  if (signaled) return "signal: " + std::to_string(signal);
  return "exit code: " + std::to_string(code);
}

namespace {

// Waits for children that were ended and let go of, one thread for all of
// them, started with the first.
class Reaper {
 public:
  static void take(pid_t pid, FileHandle pidfd) {
    static Reaper* reaper = new Reaper();  // never destroyed: it may still wait
    reaper->add(pid, std::move(pidfd));
  }

 private:
  struct Ended {
    pid_t pid;
    FileHandle pidfd;
  };

  void add(pid_t pid, FileHandle pidfd) {
    std::lock_guard lock(mutex_);
    ended_.push_back({pid, std::move(pidfd)});
    if (!started_) {
      started_ = true;
      // Without the thread the child stays a zombie, as it did before.
      if (auto thread = start_thread("reaper", [this] { run(); })) thread->detach();
    }
    wake_.notify_one();
  }

  // Whether `pid` has ended and been collected now.
  static bool collect(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 || info.si_pid != 0;  // an error: nothing left to collect
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !ended_.empty(); });
      std::erase_if(ended_, [](const Ended& e) { return collect(e.pid); });
      if (ended_.empty()) continue;
      std::vector<pollfd> fds;
      for (const auto& e : ended_)
        if (e.pidfd) fds.push_back({e.pidfd.get(), POLLIN, 0});
      const bool every_one_has_fd = fds.size() == ended_.size();
      lock.unlock();
      // Readable once a process has ended; a new child wakes this within
      // a second at most.
      ::poll(fds.data(), fds.size(), every_one_has_fd ? 1000 : 100);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Ended> ended_;
  bool started_ = false;
};

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || !ended_ || status_) return;
  if (auto done = try_wait(); done && *done) return;  // collected just now
  Reaper::take(pid_, std::move(pidfd_));
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && ended_ && !status_) {
      // This one is let go of here as by its destructor.
      ChildProcess old;
      old.pid_ = pid_;
      old.ended_ = true;
      old.pidfd_ = std::move(pidfd_);
    }
    ended_ = std::exchange(other.ended_, false);
    pid_ = std::exchange(other.pid_, 0);
    group_ = std::exchange(other.group_, false);
    pidfd_ = std::move(other.pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return err("no child process");
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return err(errno_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = status_from(info);
  pidfd_.reset();
  return status_;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::uint32_t timeout_ms) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto done = try_wait();
    if (!done || *done) return done;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    if (pidfd_) {
      // Readable once the process has ended.
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
    }
  }
}

Result<ExitStatus> ChildProcess::wait() {
  for (;;) {
    auto done = wait_for(60'000);
    if (!done) return std::move(done).take_error();
    if (*done) return **done;
  }
}

void ChildProcess::kill_tree() {
  if (pid_ <= 0) return;
  ended_ = true;
  // A group outlives its leader while members remain, so its id cannot have
  // been handed to another process yet.
  if (group_) ::kill(-pid_, SIGKILL);
  if (status_) return;  // reaped: the id may belong to someone else now
  if (pidfd_) {
    ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(pid_, SIGKILL);
  }
}

Status ChildProcess::set_nice(int nice) {
  if (pid_ <= 0) return err("no child process");
  if (status_) return {};  // reaped: the id may belong to someone else now
  if (!group_) return set_process_nice(pid_, nice);
  // PRIO_PGRP reaches every thread of every process in the group.
  if (::setpriority(PRIO_PGRP, static_cast<id_t>(pid_), nice) != 0) return err(errno_text(errno));
  return {};
}

namespace {

// A small /proc file whole; none when it cannot be read.
std::optional<std::string> proc_text(const std::filesystem::path& path) {
  std::error_code ec;
  FileHandle file = open_for_reading(path, Links::Follow, ec);
  if (ec || !file) return std::nullopt;
  return read_all(file);
}

// The state letter of a /proc stat file's text; none when it cannot be read.
std::optional<char> stat_state(const std::optional<std::string>& stat) {
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

// On-CPU nanoseconds of every thread of `pid` (the first field of each
// thread's schedstat), and whether all of them are in an interruptible sleep
// with no child process running.
Result<RunTimes> process_run_times(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return err(ec.message());
  std::uint64_t total = 0, waited = 0;
  bool asleep = true;
  for (const auto& task : tasks) {
    auto times = proc_text(task.path() / "schedstat");
    const auto state = stat_state(proc_text(task.path() / "stat"));
    if (!times || !state) continue;  // a thread that ended meanwhile
    // On a CPU, then waiting on a run queue, in nanoseconds.
    char* end = nullptr;
    total += std::strtoull(times->c_str(), &end, 10);
    waited = std::max<std::uint64_t>(waited, std::strtoull(end, nullptr, 10));
    if (*state != 'S') asleep = false;
    // A thread waiting for a process of its own to finish has its work
    // done there: no rest.
    if (asleep) {
      const auto children = proc_text(task.path() / "children");
      if (children && children->find_first_not_of(" \n") != std::string::npos) asleep = false;
    }
  }
  // Tearing a process down takes CPU time too: a process that has begun to
  // exit (read after the times, so that none of them came from its exit) has
  // no running time to tell.
  auto stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat ? stat->rfind(')') : std::string::npos;
  if (close == std::string::npos) return err("the process has ended");
  std::istringstream fields(stat->substr(close + 1));
  std::string state, skip;
  unsigned long flags = 0;
  fields >> state;
  for (int i = 0; i < 5; ++i) fields >> skip;  // ppid, pgrp, session, tty, tpgid
  fields >> flags;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  if (!fields || state == "Z" || state == "X" || (flags & kExiting))
    return err("the process has ended");
  return RunTimes{total, asleep, waited};
}

}  // namespace

Result<std::uint64_t> ChildProcess::run_time_ns() const {
  auto times = run_times();
  if (!times) return std::move(times).take_error();
  return times->ran_ns;
}

Result<RunTimes> ChildProcess::run_times() const {
  if (pid_ <= 0) return err("no child process");
  if (status_) return err("the process has ended");
  if (!group_) return process_run_times(pid_);
  // The keeper's one child is the program it runs.
  auto children =
      proc_text("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  if (!children) return err("the keeper's child cannot be read");
  const long child = std::strtol(children->c_str(), nullptr, 10);
  if (child <= 0) return err("the keeper runs no process");
  return process_run_times(static_cast<pid_t>(child));
}

int program_nice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  return errno != 0 ? 0 : nice;
}

int below_normal_nice() {
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, 0);
  if (errno != 0) return 10;
  return std::min(current + 10, 19);
}

Status set_process_nice(ProcessId pid, int nice) {
  // PRIO_PROCESS names one thread on Linux: each thread of the process in turn.
  std::error_code ec;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return err(ec.message());
  for (const auto& task : tasks) {
    const std::string name = task.path().filename().string();
    char* end = nullptr;
    const long tid = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    // A thread that ended meanwhile is no failure.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH)
      return err(errno_text(errno));
  }
  return {};
}

namespace {

// The process between this program and a child tied to it. The kernel
// sends the death signal again each time the child passes from one ending
// thread of this program to the next, and FFmpeg takes a second SIGTERM as
// "abort now", losing the end of its file; the keeper passes on exactly one.
// It ends as the child ended. Runs between fork and exit: async-signal-safe
// calls only.
[[noreturn]] void keep_child(pid_t child, int report_fd) {
  ::close(report_fd);  // the child's copy reports a failed exec
  // Pipe ends stay only with the child, so their readers see it end.
  ::close(0);
  ::close(1);
#ifdef SYS_close_range
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
#endif
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  bool forwarded = false;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) {
      if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
      const int sig = WTERMSIG(status);
      ::signal(sig, SIG_DFL);
      sigset_t all;
      sigemptyset(&all);
      ::sigprocmask(SIG_SETMASK, &all, nullptr);
      ::kill(::getpid(), sig);
      ::_exit(128 + sig);
    }
    if (done < 0 && errno != EINTR) ::_exit(127);
    siginfo_t info;
    if (::sigwaitinfo(&wanted, &info) == SIGTERM && !forwarded) {
      forwarded = true;
      ::kill(child, SIGTERM);
    }
  }
}

Result<Spawned> fork_exec(const std::string& program, const std::vector<std::string>& args,
                          const SpawnOptions& options) {
  ignore_sigpipe();
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  FileHandle null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return err(errno_text(errno));
  Pipe in_pipe, out_pipe, err_pipe;
  if (options.in == StdStream::Pipe) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    in_pipe = std::move(*p);
  }
  if (options.out == StdStream::Pipe) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    out_pipe = std::move(*p);
  }
  if (options.err == StdStream::Pipe) {
    auto p = make_pipe();
    if (!p) return std::move(p).take_error();
    err_pipe = std::move(*p);
  }
  auto report = make_pipe();  // carries the child's errno when exec fails
  if (!report) return std::move(report).take_error();

  auto child_fd = [&](StdStream s, int target, const Pipe& p) {
    switch (s) {
      case StdStream::Inherit: return target;
      case StdStream::Null: return null_fd.get();
      case StdStream::Pipe: return target == 0 ? p.read.get() : p.write.get();
    }
    return target;
  };
  const int fd_in = child_fd(options.in, 0, in_pipe);
  const int fd_out = child_fd(options.out, 1, out_pipe);
  const int fd_err = child_fd(options.err, 2, err_pipe);
  const int report_fd = report->write.get();
  const pid_t parent = ::getpid();
  const bool tied = options.tied_to_program;
  const bool lower = options.below_normal;
  const int lowered_nice = lower ? below_normal_nice() : 0;

  const pid_t pid = ::fork();
  if (pid < 0) return err(errno_text(errno));
  if (pid == 0) {
    auto fail = [&](int error) {
      ssize_t ignored = ::write(report_fd, &error, sizeof error);
      (void)ignored;
      ::_exit(127);
    };
    if (lower) ::setpriority(PRIO_PROCESS, 0, lowered_nice);
    if (tied) {
      if (::setpgid(0, 0) != 0) fail(errno);
      // SIGTERM and SIGCHLD wait for sigwaitinfo in the keeper below.
      ::signal(SIGCHLD, SIG_DFL);
      sigset_t keep;
      sigemptyset(&keep);
      sigaddset(&keep, SIGTERM);
      sigaddset(&keep, SIGCHLD);
      ::sigprocmask(SIG_SETMASK, &keep, nullptr);
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
      // The program may have ended between fork and prctl.
      if (::getppid() != parent) ::_exit(143);
      const pid_t program_pid = ::fork();
      if (program_pid < 0) fail(errno);
      if (program_pid > 0) keep_child(program_pid, report_fd);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (fd_in != 0 && ::dup2(fd_in, 0) < 0) fail(errno);
    if (fd_out != 1 && ::dup2(fd_out, 1) < 0) fail(errno);
    if (fd_err != 2 && ::dup2(fd_err, 2) < 0) fail(errno);
      // Descriptors of other libraries that lack close-on-exec stay out.
#ifdef SYS_close_range
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execve(program.c_str(), argv.data(), environ);
    fail(errno);
  }

  if (tied) ::setpgid(pid, pid);  // also from here, so it holds before we return
  report->write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);

  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err(errno_text(child_errno));
  }
  Spawned spawned;
  spawned.pid = pid;
  spawned.in = std::move(in_pipe.write);
  spawned.out = std::move(out_pipe.read);
  spawned.err = std::move(err_pipe.read);
  return spawned;
}

}  // namespace

Result<ChildProcess> spawn_process(const std::string& program, const std::vector<std::string>& args,
                                   const SpawnOptions& options) {
  auto spawned =
      options.tied_to_program
          ? SpawnerThread::instance().run([&] { return fork_exec(program, args, options); })
          : fork_exec(program, args, options);
  if (!spawned) return std::move(spawned).take_error();
  ChildProcess child;
  child.pid_ = spawned->pid;
  child.group_ = options.tied_to_program;
  child.pidfd_ = FileHandle(pidfd_open(spawned->pid));
  if (child.pidfd_) ::fcntl(child.pidfd_.get(), F_SETFD, FD_CLOEXEC);
  child.stdin_ = std::move(spawned->in);
  child.stdout_ = std::move(spawned->out);
  child.stderr_ = std::move(spawned->err);
  return child;
}

Result<ProcessOutput> run_to_completion(const std::string& program,
                                        const std::vector<std::string>& args,
                                        const SpawnOptions& options) {
  auto child = spawn_process(program, args, options);
  if (!child) return std::move(child).take_error();
  ProcessOutput output;
  FileHandle out = child->take_stdout();
  FileHandle errp = child->take_stderr();
  // Both pipes are drained together so neither can fill up and stall the child.
  while (out || errp) {
    pollfd fds[2];
    int count = 0;
    if (out) fds[count++] = {out.get(), POLLIN, 0};
    if (errp) fds[count++] = {errp.get(), POLLIN, 0};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      bool is_out = out && fds[i].fd == out.get();
      char buf[8192];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        (is_out ? out : errp).reset();
        continue;
      }
      (is_out ? output.out : output.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  auto status = child->wait();
  if (!status) return std::move(status).take_error();
  output.status = *status;
  return output;
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ProcessId current_process_id() { return ::getpid(); }

std::optional<std::string> current_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace quorvel::platform
