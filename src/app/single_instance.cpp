#include "app/single_instance.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "app/run.hpp"
#include "common/app_hooks.hpp"

namespace quorvel::app {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// The bound and listening socket, or -1. No address-reuse option: a port in
// TIME_WAIT or held by anyone else counts as taken.
int bind_listener(std::uint16_t port) {
  // Close-on-exec: child programs (FFmpeg) must not keep the guard alive.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  auto addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void notify_running_instance(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  auto addr = loopback(port);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    const unsigned char hello = 0x01;
    // A failed write changes nothing: this launch ends either way.
    (void)::send(fd, &hello, 1, MSG_NOSIGNAL);
  }
  ::close(fd);
}

}  // namespace

std::uint16_t single_instance_port() {
  const char* text = std::getenv("QUORVEL_SINGLE_INSTANCE_PORT");
  if (text == nullptr) return kSingleInstancePort;
  std::string_view s(text);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535)
    return kSingleInstancePort;
  return static_cast<std::uint16_t>(value);
}

bool claim_single_instance(const shell::AppHandle& app) {
  const auto port = single_instance_port();
  int listener = bind_listener(port);
  if (listener < 0) {
    notify_running_instance(port);
    return false;
  }
  try {
    std::thread(accept_second_launches, listener, app).detach();
  } catch (const std::exception&) {
    fatal_exit("failed to spawn thread");
  }
  return true;
}

void accept_second_launches(int listener, shell::AppHandle app) {
  for (;;) {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      // Out of descriptors and the like: pause instead of spinning.
      if (errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // One byte or the end of the stream; its value and any error are ignored.
    unsigned char byte = 0;
    while (::recv(conn, &byte, 1, 0) < 0 && errno == EINTR) {
    }
    call_hook(app_hooks().show_main_window, app);
    ::close(conn);
  }
}

}  // namespace quorvel::app
