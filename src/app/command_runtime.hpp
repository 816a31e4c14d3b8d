// Where command bodies run: one serial thread for the synchronous commands, a
// small task pool for the asynchronous ones and a pool for their blocking steps.
// Each is created on first use and lives until the process ends (never joined,
// so a long body cannot hold up the exit).
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <string>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "common/result.hpp"

namespace quorvel::app {

// Runs `task` on the serial command thread, after every task posted before it.
void post_to_command_thread(std::function<void()> task);

// The asynchronous task runtime's workers.
asio::thread_pool& task_pool();

// The pool for blocking work (capture probe, FFmpeg start, finalisation).
asio::thread_pool& blocking_pool();

// Runs `work` on the blocking pool and waits for its value. A `work` that
// throws gives "blocking task failed: <what>". Not for use from the blocking
// pool itself: a full pool would wait on itself.
template <class T>
Result<T> run_blocking(std::function<Result<T>()> work) {
  std::promise<Result<T>> promise;
  auto future = promise.get_future();
  asio::post(blocking_pool(), [&promise, work = std::move(work)]() mutable {
    try {
      promise.set_value(work());
    } catch (const std::exception& e) {
      promise.set_value(err(std::string("blocking task failed: ") + e.what()));
    } catch (...) {
      promise.set_value(err("blocking task failed"));
    }
  });
  return future.get();
}

}  // namespace quorvel::app
