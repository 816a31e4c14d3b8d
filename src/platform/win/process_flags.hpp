// The Windows body's creation flags, apart so that tests can check what a
// spawn passes: Wine ignores priority classes, so the started process cannot
// show them.
#pragma once

#include <cstdint>

#include "platform/process.hpp"

namespace quorvel::platform {

inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;       // CREATE_NO_WINDOW
inline constexpr std::uint32_t kBelowNormalPriority = 0x00004000;  // BELOW_NORMAL_PRIORITY_CLASS
inline constexpr std::uint32_t kExtendedStartupInfo = 0x00080000;  // EXTENDED_STARTUPINFO_PRESENT

// Every process runs without a console window; below normal when asked. The
// extended start-up information carries the list of handles it inherits.
inline std::uint32_t creation_flags(const SpawnOptions& options) {
  return kCreateNoWindow | (options.below_normal ? kBelowNormalPriority : 0) | kExtendedStartupInfo;
}

}  // namespace quorvel::platform
