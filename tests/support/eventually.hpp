// Waiting on a condition: polls until it holds. The limit is a failsafe that
// only a hung test reaches, so a slow machine makes a test slower, not red.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quorvel::testing {

inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace quorvel::testing
