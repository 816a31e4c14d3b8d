#include "platform/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace quorvel::platform {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // htons and htonl put the port and the loopback address in network byte order, so port 8080 goes
  // out as the bytes 0x1F 0x90.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

FileHandle new_socket() { return FileHandle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

}  // namespace

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept = default;
LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept = default;
LoopbackSocket::~LoopbackSocket() = default;

std::optional<LoopbackSocket> LoopbackSocket::listen(std::uint16_t port) {
  FileHandle fd = new_socket();
  if (!fd) return std::nullopt;
  auto addr = loopback(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0)
    return std::nullopt;
  return LoopbackSocket(std::move(fd));
}

std::optional<LoopbackSocket> LoopbackSocket::connect(std::uint16_t port) {
  FileHandle fd = new_socket();
  if (!fd) return std::nullopt;
  auto addr = loopback(port);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  return LoopbackSocket(std::move(fd));
}

std::optional<LoopbackSocket> LoopbackSocket::accept() const {
  for (;;) {
    FileHandle conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) return LoopbackSocket(std::move(conn));
    if (errno != EINTR && errno != ECONNABORTED) return std::nullopt;
  }
}

bool LoopbackSocket::send_byte(unsigned char byte) const {
  return ::send(fd_.get(), &byte, 1, MSG_NOSIGNAL) == 1;
}

std::optional<unsigned char> LoopbackSocket::receive_byte() const {
  unsigned char byte = 0;
  ssize_t n;
  while ((n = ::recv(fd_.get(), &byte, 1, 0)) < 0 && errno == EINTR) {
  }
  // n is 0 at the end of the stream and -1 on any error other than EINTR; both give none.
  if (n != 1) return std::nullopt;
  return byte;
}

}  // namespace quorvel::platform
