// TCP sockets on 127.0.0.1, for talking to another instance of the program
// on this machine. Every socket is close-on-exec: child programs never keep
// one open.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/file_handle.hpp"

namespace quorvel::platform {

class LoopbackSocket {
 public:
  // Bound to 127.0.0.1:`port` and listening; none when anything fails. No
  // address reuse: a port in TIME_WAIT or held by anyone else counts as taken.
  static std::optional<LoopbackSocket> listen(std::uint16_t port);
  // Connected to 127.0.0.1:`port`; none when no one listens there.
  static std::optional<LoopbackSocket> connect(std::uint16_t port);

  // A Windows socket is no file handle and is closed as a socket.
  LoopbackSocket(LoopbackSocket&& other) noexcept;
  LoopbackSocket& operator=(LoopbackSocket&& other) noexcept;
  ~LoopbackSocket();

  // The next connection of a listening socket. Interruptions and connections
  // aborted before they were taken are passed over; none on any other
  // failure (out of descriptors, say).
  std::optional<LoopbackSocket> accept() const;
  // False when the byte was not sent; a peer that has gone raises no signal.
  bool send_byte(unsigned char byte) const;
  // Waits for one byte; none at the end of the stream or on an error.
  std::optional<unsigned char> receive_byte() const;

 private:
  explicit LoopbackSocket(FileHandle fd) : fd_(std::move(fd)) {}
  FileHandle fd_;
};

}  // namespace quorvel::platform
