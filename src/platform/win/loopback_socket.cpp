#include "platform/loopback_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace quorvel::platform {

namespace {

// Winsock is started once, for the life of the program.
bool winsock_started() {
  // The lambda runs only on the first call; a failed start is remembered, and every later
  // new_socket() is refused.
  static const bool started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

SOCKET native(const FileHandle& fd) { return static_cast<SOCKET>(fd.get()); }

// A SOCKET is no file HANDLE: closesocket, not CloseHandle, ends it, so the
// FileHandle gives it up before it goes.
class Socket {
 public:
  explicit Socket(SOCKET s) : s_(s) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  SOCKET get() const { return s_; }
  explicit operator bool() const { return s_ != INVALID_SOCKET; }
  SOCKET release() {
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    return s;
  }

 private:
  SOCKET s_;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Not inherited by child programs.
Socket new_socket() {
  if (!winsock_started()) return Socket(INVALID_SOCKET);
  return Socket(
      ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

FileHandle held(Socket& s) { return FileHandle(static_cast<NativeHandle>(s.release())); }

}  // namespace

LoopbackSocket::LoopbackSocket(LoopbackSocket&& other) noexcept = default;

LoopbackSocket& LoopbackSocket::operator=(LoopbackSocket&& other) noexcept {
  if (this != &other) {
    // The socket held now is closed through closesocket before the other's is taken over.
    Socket closed(static_cast<SOCKET>(fd_.release()));
    fd_ = std::move(other.fd_);
  }
  return *this;
}

LoopbackSocket::~LoopbackSocket() { Socket closed(static_cast<SOCKET>(fd_.release())); }

std::optional<LoopbackSocket> LoopbackSocket::listen(std::uint16_t port) {
  Socket s = new_socket();
  if (!s) return std::nullopt;
  // Without it another program could bind the same port beside ours.
  BOOL exclusive = TRUE;
  auto addr = loopback(port);
  // Any failing step returns none, and the Socket guard then closes the half-made socket.
  if (::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
      ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.get(), 128) != 0)
    return std::nullopt;
  return LoopbackSocket(held(s));
}

std::optional<LoopbackSocket> LoopbackSocket::connect(std::uint16_t port) {
  Socket s = new_socket();
  if (!s) return std::nullopt;
  auto addr = loopback(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  return LoopbackSocket(held(s));
}

std::optional<LoopbackSocket> LoopbackSocket::accept() const {
  for (;;) {
    Socket conn(::accept(native(fd_), nullptr, nullptr));
    if (conn) return LoopbackSocket(held(conn));
    const int code = ::WSAGetLastError();
    // A call that was interrupted, or a connection reset before it was taken, is retried; any
    // other error ends the loop.
    if (code != WSAEINTR && code != WSAECONNRESET) return std::nullopt;
  }
}

bool LoopbackSocket::send_byte(unsigned char byte) const {
  return ::send(native(fd_), reinterpret_cast<const char*>(&byte), 1, 0) == 1;
}

std::optional<unsigned char> LoopbackSocket::receive_byte() const {
  unsigned char byte = 0;
  // A peer that closed (recv gives 0) and an error (SOCKET_ERROR) both give none.
  if (::recv(native(fd_), reinterpret_cast<char*>(&byte), 1, 0) != 1) return std::nullopt;
  return byte;
}

}  // namespace quorvel::platform
