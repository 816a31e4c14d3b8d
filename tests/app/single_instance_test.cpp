/*
 * Exercises the single-instance guard by launching the probe program as child processes, with the
 * guard's port redirected through QUORVEL_SINGLE_INSTANCE_PORT. The launch that claims a free
 * loopback port prints "ready" and keeps running. Each later launch must exit with status 0
 * without printing "ready", and each hand-over makes the first launch print "shown". Other tests
 * cover a port already taken by an unrelated socket, connections that send nothing, and how the
 * port variable is parsed.
 */
#include "app/single_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "child_process.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;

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
    // Since bind was given port 0, getsockname reads back the port the kernel actually chose.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~BoundSocket() { close(); }
  // Resetting fd to -1 makes a second close, such as the destructor's after an explicit call, do
  // nothing.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Returns a kernel-chosen port; the probe socket is closed again when it goes out of scope.
std::uint16_t free_port() {
  BoundSocket probe(false);
  return probe.port;
}

// One run of the probe program with the guard moved to `port`.
class Probe : public testing::ChildProcess {
 public:
  // Only the environment differs between runs, so every Probe aimed at the same port competes for
  // the same guard.
  explicit Probe(std::uint16_t port)
      : ChildProcess(SINGLE_INSTANCE_PROBE, {},
                     {{"QUORVEL_SINGLE_INSTANCE_PORT", std::to_string(port)}}) {}
};

TEST(SingleInstance, LaterLaunchesHandOverAndExitZero) {
  const auto port = free_port();
  Probe first(port);
  ASSERT_TRUE(first.wait_lines("ready", 1)) << first.output();

  // wait_lines counts cumulatively, so launch 2 waits until the first process has printed "shown"
  // twice.
  for (int launch = 1; launch <= 3; ++launch) {
    Probe later(port);
    EXPECT_EQ(later.wait_exit(), 0) << "launch " << launch;
    EXPECT_TRUE(first.wait_lines("shown", launch)) << first.output();
    EXPECT_EQ(later.occurrences("ready"), 0);
  }
  EXPECT_EQ(first.occurrences("shown"), 3);
  // With a zero wait, nullopt means the first launch is still running after serving all three
  // hand-overs.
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
  // The later launch exits 0 while held is still open, but its "shown" only appears once held
  // closes. That makes three in all: the closed silent connection, held, then later.
  ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Probe later(port);
  EXPECT_EQ(later.wait_exit(), 0);
  ::close(held);
  EXPECT_TRUE(first.wait_lines("shown", 3)) << first.output();
}

TEST(SingleInstance, APortHeldByAnotherProgramEndsEveryLaunch) {
  // A listening holder and a merely bound socket both end every launch with status 0 and no
  // "ready".
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "held by a listener" : "bound, not listening");
    BoundSocket other(listening);
    for (int launch = 0; launch < 2; ++launch) {
      Probe probe(other.port);
      EXPECT_EQ(probe.wait_exit(), 0);
      EXPECT_EQ(probe.occurrences("ready"), 0);
      // A socket that is not listening takes no connection, so there is nothing to accept or read.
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
  } cases[] = {{nullptr, 47831}, {"40000", 40000},      {"1", 1},
               {"65535", 65535}, {"0", 47831},          {"65536", 47831},
               {"", 47831},      {"12ab", 47831},       {"-5", 47831},
               {" 4000", 47831}, {"99999999999", 47831}};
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
