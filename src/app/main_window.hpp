// Showing the main window and hiding it to the tray.
#pragma once

#include <string>

#include "shell/app_handle.hpp"

namespace quorvel::app {

// Any thread: cancels the automatic exit and brings the window forward.
void show_main_window(const shell::AppHandle& app);
// Main thread.
void restore_main_window(const shell::AppHandle& app);
void hide_to_tray(const shell::AppHandle& app, const std::string& label);

}  // namespace quorvel::app
