// What the system says of the calling thread, for the thread tests.
#pragma once

#include <cstddef>
#include <string>

namespace quorvel::platform::probe {

// The calling thread's name as the system's tools show it.
std::string this_thread_name();
// What of `name` the system keeps: Linux its first 15 bytes, Windows all of it.
std::string kept_thread_name(const std::string& name);
// The calling thread's stack size in bytes, 0 when unknown.
std::size_t this_thread_stack_bytes();

}  // namespace quorvel::platform::probe
