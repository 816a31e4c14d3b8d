// Every thread of the program starts here, so each carries its name for the
// system's tools and a failed start is met the same way everywhere: one line
// on standard error and an error the caller handles.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace quorvel::platform {

// Names the calling thread with the first 15 bytes of `name`, the most the
// system keeps; an empty name leaves the thread as it is.
void name_this_thread(std::string_view name);

// The line and the error of a thread that could not be made; the error is the
// system's: "{description} (os error {code})".
Error thread_start_failed(std::string_view name, int code);

// Starts `body(args...)` on a new thread named `name` (empty: unnamed), taking
// its arguments as std::thread does. The caller joins or detaches it.
template <class F, class... Args>
Result<std::thread> start_thread(std::string_view name, F&& body, Args&&... args) {
  try {
    return std::thread(
        [name = std::string(name)](std::decay_t<F> fn, std::decay_t<Args>... a) mutable {
          name_this_thread(name);
          std::invoke(std::move(fn), std::move(a)...);
        },
        std::forward<F>(body), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return thread_start_failed(name, e.code().value());
  }
}

// Runs `work` on a new thread named `name` with a stack of `stack_bytes` and
// waits for it to end. `work` must not throw.
Status run_with_stack(std::string_view name, std::size_t stack_bytes,
                      const std::function<void()>& work);

}  // namespace quorvel::platform
