// A bus that cannot be reached is not tried again on every lock poll: only
// when its socket appears or is made anew (or after a wait far longer than a
// poll). A process of its own, since the poll keeps its bus connections.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/session_lock.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

// A socket that takes each connection and closes it at once, so a client's
// handshake fails as it would against a bus that is not there yet.
class RefusingSocket {
 public:
  explicit RefusingSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 8) == 0;
    if (ok_)
      thread_ = std::thread([this] {
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
          ++accepted_;
          ::close(c);
        }
      });
  }
  ~RefusingSocket() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  int accepted() const { return accepted_; }

 private:
  int fd_;
  bool ok_ = false;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(SessionLock, AnUnreachableSystemBusIsTriedAgainOnlyWhenItsSocketChanges) {
  const testing::TempDir dir("/tmp");
  ASSERT_TRUE(dir.ok());
  const std::string path = (dir.path() / "system_bus_socket").string();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str(), 1);

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(input_desktop_locked()) << "no socket at all";
  {
    RefusingSocket bus(path);
    ASSERT_TRUE(bus.ok());
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(input_desktop_locked());
    EXPECT_EQ(bus.accepted(), 1) << "the socket that appeared is tried once";
  }
  RefusingSocket again(path);
  ASSERT_TRUE(again.ok());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(input_desktop_locked());
  EXPECT_EQ(again.accepted(), 1) << "a socket made anew is tried once";
}

}  // namespace
}  // namespace quorvel::platform
