#include "recorder/idle_watcher.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/display_state.hpp"
#include "platform/notifications.hpp"
#include "platform/session_lock.hpp"
#include "recorder/recording_state.hpp"
#include "shell/app_hooks.hpp"

namespace quorvel::recorder {

namespace {

// Takes the recording out and finalizes it as a stop does. False when there
// was nothing to stop, and the watcher goes on polling.
bool idle_stop(const shell::AppHandle& app, const char* reason) {
  auto state = app.try_state<RecordingState>();
  if (!state) return false;
  std::optional<ActiveRecording> taken;
  FinishingStop finishing;
  {
    auto guard = state->active.lock();
    if (!guard) return false;
    if (!(*guard)->has_value()) return false;
    taken = std::move(**guard);
    (*guard)->reset();
    finishing.begin(*state);
  }
  taken->recording_active->exchange(false);
  const Millis now = unix_now_ms();
  auto last_queued = taken->last_queued_index;
  if (taken->idle_watcher.stop_flag) taken->idle_watcher.stop_flag->exchange(true);
  auto finalized = finalize_recording(std::move(taken->segment_watcher), now);
  finishing.done();
  const bool display_off = std::string(reason) == "display_off";
  if (finalized) {
    app.emit("recording://idle-stop",
             nlohmann::json{{"reason", reason}, {"segmentsQueued", segments_queued(*last_queued)}});
    call_hook(app_hooks().hide_recording_indicator, app);
    call_hook(app_hooks().close_overlay_windows, app);
    notify_idle_stop(app, display_off);
  } else {
    app.emit("recording://idle-stop",
             // What was queued before the failure is uploading: the page must not
             // take the recording for empty.
             nlohmann::json{{"error", finalized.error()},
                            {"reason", reason},
                            {"segmentsQueued", segments_queued(*last_queued)}});
    notify_idle_stop(app, display_off);
    call_hook(app_hooks().hide_recording_indicator, app);
    call_hook(app_hooks().close_overlay_windows, app);
  }
  // `taken` goes now; its idle handle is this thread's own and lets it go.
  return true;
}

}  // namespace

void notify_idle_stop(const shell::AppHandle&, bool display_off) {
  const char* body =
      display_off
          ? "Display turned off \u2014 you appear idle. Your recording was saved and queued for upload."
          : "Screen locked \u2014 you appear idle. Your recording was saved and queued for upload.";
  (void)platform::show_notification("Quorvel", "Recording stopped", body);
}

void idle_watch_loop(const shell::AppHandle& app,
                     const std::shared_ptr<std::atomic<bool>>& stop_flag) {
  // The display's state is watched for as long as this recording may stop on it.
  const platform::DisplayWatch display_watch;
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(IDLE_POLL_INTERVAL_MS));
    if (stop_flag->load()) return;
    const char* reason = nullptr;
    if (platform::input_desktop_locked()) {
      reason = "screen_locked";
    } else {
      platform::register_display_notifications();
      if (platform::display_state_known().load() && platform::console_display_state().load() == 0)
        reason = "display_off";
    }
    if (reason && idle_stop(app, reason)) return;
  }
}

}  // namespace quorvel::recorder
