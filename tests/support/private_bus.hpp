// A session bus a test starts and stops itself, at an address it chooses, so
// that it can take the bus away under the code it tests and bring it back.
// It uses the tests' bus configuration: nothing is activated.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace quorvel::testing {

class PrivateBus {
 public:
  // `socket_path`: where the bus listens ("unix:path=" + socket_path).
  explicit PrivateBus(const std::string& socket_path) : address_("unix:path=" + socket_path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string config =
        "--config-file=" QUORVEL_SOURCE_DIR "/tests/support/session-bus.conf";
    const std::string address = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", config.c_str(),      address.c_str(), "--nofork",
                          "--nopidfile", "--print-address=1", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int spawned =
        ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // The address is printed once the bus takes connections; end of file
    // without it means the daemon did not start.
    std::string printed;
    char buffer[256];
    while (printed.find('\n') == std::string::npos) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
      if (n > 0) printed.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    running_ = printed.find('\n') != std::string::npos;
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() { stop(); }

  bool running() const { return running_; }
  const std::string& address() const { return address_; }

  // Ends the daemon, as a bus that goes away with its session does, and
  // waits until it is gone.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    running_ = false;
  }

 private:
  std::string address_;
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace quorvel::testing
