/*
 * Fills a buffer from getrandom, retrying reads cut short by a signal, and fills whatever
 * getrandom left unfilled from std::random_device.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace quorvel::platform {

void random_bytes(std::span<unsigned char> out) {
  const std::size_t size = out.size();
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out.data() + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A zero return or any other error ends the loop.
      break;
    }
  }
  if (got == size) return;
  std::random_device device;
  for (; got < size; ++got) out[got] = static_cast<unsigned char>(device());
}

}  // namespace quorvel::platform
