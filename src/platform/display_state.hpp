// The console display state, as the idle watcher reads it: 0 off, 1 on, 2 dimmed.
#pragma once

#include <atomic>
#include <cstdint>

namespace quorvel::platform {

std::atomic<std::uint32_t>& console_display_state();  // 1 until the first report
std::atomic<bool>& display_state_known();             // false until the first report
// Starts watching the display's power state; at most once per process.
void register_display_notifications();

}  // namespace quorvel::platform
