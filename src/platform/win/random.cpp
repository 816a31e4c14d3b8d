/*
 * Fills a buffer from the system-preferred BCryptGenRandom generator, in chunks a ULONG can count,
 * and falls back to std::random_device for whatever is left.
 */
#include "platform/random.hpp"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <random>

namespace quorvel::platform {

void random_bytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const auto chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - got, ULONG_MAX));
    if (!BCRYPT_SUCCESS(
            ::BCryptGenRandom(nullptr, out.data() + got, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      break;
    got += chunk;
  }
  if (got == out.size()) return;
  // Reached only after a failed call; bytes already filled are kept.
  std::random_device device;
  for (; got < out.size(); ++got) out[got] = static_cast<unsigned char>(device());
}

}  // namespace quorvel::platform
