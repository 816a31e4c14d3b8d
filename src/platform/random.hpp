// Unpredictable bytes for identifiers and nonces.
#pragma once

#include <span>

namespace quorvel::platform {

// Fills `out` from the system's random source; should that fail,
// std::random_device fills what is left.
void random_bytes(std::span<unsigned char> out);

}  // namespace quorvel::platform
