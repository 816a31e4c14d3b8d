/*
 * Routes window close requests and fills the shared hook table with this shell's tray, window and
 * exit operations, so other subsystems can reach them through the hooks; install_app_hooks has to
 * run before any hook is called.
 */
#include "app/window_events.hpp"

#include "app/exit.hpp"
#include "app/frame.hpp"
#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "shell/app_hooks.hpp"

namespace quorvel::app {

bool is_frame_window_label(std::string_view label) { return label.starts_with(kFrameWindowPrefix); }

void handle_window_event(const shell::AppHandle& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  // The fallback frame windows really close; every other window goes to the tray.
  if (is_frame_window_label(event.label)) return;
  // The close is cancelled first, so the window still exists when it is hidden to the tray.
  event.prevent_close();
  hide_to_tray(app, event.label);
}

void install_app_hooks() {
  auto& hooks = app_hooks();
  hooks.show_main_window = show_main_window;
  hooks.refresh_tray_tooltip = refresh_tray_tooltip;
  hooks.exit_if_work_done = exit_if_work_done;
  hooks.show_recording_indicator = show_recording_indicator_with_app;
  hooks.hide_recording_indicator = [](const shell::AppHandle& app) {
    hide_recording_indicator(app);
  };
  hooks.close_overlay_windows = close_overlay_windows;
  install_work_sources();
}

}  // namespace quorvel::app
