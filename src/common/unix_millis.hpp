// Wall-clock instants as Unix milliseconds, the form every record, file name
// and back-end call of the program carries.
#pragma once

#include <chrono>
#include <cstdint>

namespace quorvel {

// 64 bits hold every instant the wall clock can give for half a billion years.
using UnixMillis = std::uint64_t;

// Sub-millisecond part cut off; 0 before 1970.
UnixMillis unix_ms_at(std::chrono::system_clock::time_point at);
UnixMillis unix_now_ms();

}  // namespace quorvel
