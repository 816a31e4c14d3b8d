#include "app/single_instance.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A loopback socket bound to an ephemeral port, listening or not.
struct BoundSocket {
  int fd = -1;
  std::uint16_t port = 0;
  explicit BoundSocket(bool listen) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = loopback(0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd, 16), 0);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BoundSocket() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::uint16_t free_port() {
  BoundSocket probe(false);
  return probe.port;
}

// One run of the probe program with the guard moved to `port`.
class Probe {
 public:
  explicit Probe(std::uint16_t port) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("QUORVEL_SINGLE_INSTANCE_PORT=", 0) != 0) env_text.push_back(*e);
    env_text.push_back("QUORVEL_SINGLE_INSTANCE_PORT=" + std::to_string(port));
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    char path[] = SINGLE_INSTANCE_PROBE;
    char* argv[] = {path, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, path, &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Probe() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  // Waits until standard output holds `line` `count` times in all.
  bool wait_lines(const std::string& line, int count, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (occurrences(line) >= count) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      auto n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return occurrences(line) >= count;
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  int occurrences(const std::string& line) const {
    int n = 0;
    for (auto pos = output_.find(line + "\n"); pos != std::string::npos;
         pos = output_.find(line + "\n", pos + 1))
      ++n;
    return n;
  }
  // The exit code, or nullopt when it still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    return exit_code_;
  }
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> exit_code_;
};

TEST(SingleInstance, LaterLaunchesHandOverAndExitZero) {
  const auto port = free_port();
  Probe first(port);
  ASSERT_TRUE(first.wait_lines("ready", 1)) << first.output();

  for (int launch = 1; launch <= 3; ++launch) {
    Probe later(port);
    EXPECT_EQ(later.wait_exit(), 0) << "launch " << launch;
    EXPECT_TRUE(first.wait_lines("shown", launch)) << first.output();
    EXPECT_EQ(later.occurrences("ready"), 0);
  }
  EXPECT_EQ(first.occurrences("shown"), 3);
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt);
}

TEST(SingleInstance, AConnectionThatSendsNothingStillShowsTheWindow) {
  const auto port = free_port();
  Probe first(port);
  ASSERT_TRUE(first.wait_lines("ready", 1)) << first.output();

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto addr = loopback(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_TRUE(first.wait_lines("shown", 1)) << first.output();

  // A silent connection that stays open holds the listener; the launch behind
  // it is served once it ends.
  int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Probe later(port);
  EXPECT_EQ(later.wait_exit(), 0);
  ::close(held);
  EXPECT_TRUE(first.wait_lines("shown", 3)) << first.output();
}

TEST(SingleInstance, APortHeldByAnotherProgramEndsEveryLaunch) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "held by a listener" : "bound, not listening");
    BoundSocket other(listening);
    for (int launch = 0; launch < 2; ++launch) {
      Probe probe(other.port);
      EXPECT_EQ(probe.wait_exit(), 0);
      EXPECT_EQ(probe.occurrences("ready"), 0);
      if (!listening) continue;
      // The launch told the holder with the single byte 0x01.
      int conn = ::accept(other.fd, nullptr, nullptr);
      ASSERT_GE(conn, 0);
      unsigned char byte = 0;
      EXPECT_EQ(::recv(conn, &byte, 1, 0), 1);
      EXPECT_EQ(byte, 0x01);
      ::close(conn);
    }
  }
}

TEST(SingleInstance, PortComesFromTheTestVariableOnlyWhenValid) {
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {{nullptr, 47831}, {"40000", 40000}, {"1", 1},         {"65535", 65535},
               {"0", 47831},     {"65536", 47831}, {"", 47831},      {"12ab", 47831},
               {"-5", 47831},    {" 4000", 47831}, {"99999999999", 47831}};
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("QUORVEL_SINGLE_INSTANCE_PORT", c.value, 1);
    else
      ::unsetenv("QUORVEL_SINGLE_INSTANCE_PORT");
    EXPECT_EQ(single_instance_port(), c.port) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("QUORVEL_SINGLE_INSTANCE_PORT");
}

}  // namespace
}  // namespace quorvel::app
