#include "app/main_window.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "app/exit.hpp"
#include "app/flags.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"

namespace quorvel::app {

void show_main_window(const shell::AppHandle& app) {
  hidden_to_tray.exchange(false);
  exit_when_idle.exchange(false);
  (void)app.post_to_main([app] { restore_main_window(app); });
}

void restore_main_window(const shell::AppHandle& app) {
  auto& backend = app.backend();
  std::optional<std::string> chosen;
  if (backend.window_exists(std::string(kMainWindowLabel))) {
    chosen = std::string(kMainWindowLabel);
  } else {
    for (const auto& label : backend.window_labels()) {
      if (!is_frame_window_label(label)) {
        chosen = label;
        break;
      }
    }
  }
  if (chosen) {
    // Each step is tried even when an earlier one failed.
    (void)backend.unminimize_window(*chosen);
    (void)backend.show_window(*chosen);
    (void)backend.focus_window(*chosen);
    (void)backend.set_skip_taskbar(*chosen, false);
  }
  update_tray_tooltip(app);
}

void hide_to_tray(const shell::AppHandle& app, const std::string& label) {
  hidden_to_tray.exchange(true);
  auto pending = pending_jobs(app);
  bool has_pending = pending && *pending > 0;
  // An unknown status counts as recording. Most often it is only another
  // thread's status query holding the recorder's lock for a moment, which a
  // few more looks over 50 ms tell from a start or stop that holds it: a
  // close to the tray must not turn into an exit by that moment's chance.
  RecordingStatus status = recording_status(app);
  for (int look = 0; look < 10 && status == RecordingStatus::Unknown; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    status = recording_status(app);
  }
  // Fixed now: work that starts while hidden does not end the program.
  exit_when_idle.exchange(status != RecordingStatus::Idle || has_pending);
  auto& backend = app.backend();
  (void)backend.hide_window(label);
  (void)backend.set_skip_taskbar(label, true);
  update_tray_tooltip(app);
}

}  // namespace quorvel::app
