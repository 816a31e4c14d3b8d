// The window-event hook of the application shell, and where the shell's
// services for the other subsystems are installed.
#pragma once

#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

namespace quorvel::app {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kFrameWindowPrefix = "recording-frame-";

// Whether the label names a fallback frame window.
bool is_frame_window_label(std::string_view label);

// A close request hides a window to the tray; fallback frame windows close.
void handle_window_event(const shell::AppHandle& app, shell::WindowEvent& event);

// Fills quorvel::app_hooks() with this shell's operations; the set-up calls
// it once, before anything can call a hook.
void install_app_hooks();

}  // namespace quorvel::app
