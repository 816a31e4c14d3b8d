// Stops the recording when the user has gone away: the session is locked or
// the display is off.
#pragma once

#include <atomic>
#include <memory>

#include "shell/app_handle.hpp"

namespace quorvel::recorder {

inline constexpr int IDLE_POLL_INTERVAL_MS = 1500;

void idle_watch_loop(const shell::AppHandle& app,
                     const std::shared_ptr<std::atomic<bool>>& stop_flag);
void notify_idle_stop(const shell::AppHandle& app, bool display_off);

}  // namespace quorvel::recorder
