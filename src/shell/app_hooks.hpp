// Operations of the application shell that the upload and recording
// subsystems call without depending on it. The shell fills them at start;
// an empty hook does nothing.
#pragma once

#include <functional>

#include "shell/app_handle.hpp"

namespace quorvel {

struct AppHooks {
  using Hook = std::function<void(const shell::AppHandle&)>;
  Hook show_main_window;
  Hook refresh_tray_tooltip;
  Hook exit_if_work_done;
  Hook show_recording_indicator;  // the frame while recording, with its fallback
  Hook hide_recording_indicator;
  Hook close_overlay_windows;
};

inline AppHooks& app_hooks() {
  static AppHooks hooks;
  return hooks;
}

inline void call_hook(const AppHooks::Hook& hook, const shell::AppHandle& app) {
  if (hook) hook(app);
}

}  // namespace quorvel
