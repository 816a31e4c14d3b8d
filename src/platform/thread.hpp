// What std::thread cannot do: name a thread for the system's tools, and give
// one a stack of a chosen size.
#pragma once

#include <cstddef>
#include <functional>

#include "common/result.hpp"

namespace quorvel::platform {

// Names the calling thread; the system keeps the first 15 bytes.
void name_this_thread(const char* name);

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it
// to end. `work` must not throw. The error, when no such thread could be
// made, is the system's: "{description} (os error {code})".
Status run_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace quorvel::platform
