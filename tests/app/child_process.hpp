// Runs a program of the build as a child for a test: its standard output and
// error go to one pipe the test reads; it is killed by its id if still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // `env` entries replace the test's own variables of the same name.
  ChildProcess(const std::string& path, std::vector<std::string> args,
               const std::map<std::string, std::string>& env) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), path);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // Waits until the output holds `line` (a whole line) `count` times in all.
  bool wait_lines(const std::string& line, int count,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_output([&] { return occurrences(line) >= count; }, limit);
  }
  bool wait_text(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait_output([&] { return output_.find(text) != std::string::npos; }, limit);
  }
  int occurrences(const std::string& line) const {
    int n = 0;
    for (auto pos = output_.find(line + "\n"); pos != std::string::npos;
         pos = output_.find(line + "\n", pos + 1))
      if (pos == 0 || output_[pos - 1] == '\n') ++n;
    return n;
  }
  // The exit code (128 + signal when killed), or nullopt while it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = Clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (exit_code_) drain();
    return exit_code_;
  }
  const std::string& output() {
    drain();
    return output_;
  }

 private:
  template <class Pred>
  bool wait_output(Pred done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (done()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!read_some()) return done();
    }
  }
  bool read_some() {
    char buf[4096];
    auto n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Reads what is already there without waiting.
  void drain() {
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && read_some()) {
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> exit_code_;
};

}  // namespace quorvel::testing
