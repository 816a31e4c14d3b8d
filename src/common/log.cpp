/*
 * Joins each line with its break before taking one process-wide mutex, so only the single write
 * and the flush run under the lock.
 */
#include "common/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace quorvel::log {

void write(Level /*level*/, std::string_view line) {
  static std::mutex mutex;
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line).push_back('\n');
  std::lock_guard lock(mutex);
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quorvel::log
