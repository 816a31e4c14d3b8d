/*
 * Converts wall-clock instants to Unix milliseconds, truncating toward zero and clamping instants
 * before the epoch to 0, which the unsigned type cannot hold.
 */
#include "common/unix_millis.hpp"

namespace quorvel {

UnixMillis unix_ms_at(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<UnixMillis>(ms.count());
}

UnixMillis unix_now_ms() { return unix_ms_at(std::chrono::system_clock::now()); }

}  // namespace quorvel
