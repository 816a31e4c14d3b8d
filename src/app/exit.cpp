#include "app/exit.hpp"

#include <chrono>

#include <cstdlib>
#include <thread>

#include "app/flags.hpp"
#include "app/frame.hpp"
#include "app/tray.hpp"
#include "common/log.hpp"
#include "common/unix_millis.hpp"
#include "platform/thread.hpp"
#include "recorder/recording_state.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::app {

WorkSources& work_sources() {
  static WorkSources sources;
  return sources;
}

RecordingStatus recording_status(const shell::AppHandle& app) {
  const auto& query = work_sources().recording_status;
  return query ? query(app) : RecordingStatus::Idle;
}

bool recording_busy(const shell::AppHandle& app) {
  return recording_status(app) != RecordingStatus::Idle;
}

std::optional<std::uint64_t> pending_jobs(const shell::AppHandle& app) {
  const auto& query = work_sources().pending_jobs;
  return query ? query(app) : std::nullopt;
}

namespace {

RecordingStatus status_of_recorder(const shell::AppHandle& app) {
  switch (recorder::recording_status(app)) {
    case recorder::RecordingStatus::Idle: return RecordingStatus::Idle;
    case recorder::RecordingStatus::Recording: return RecordingStatus::Recording;
    case recorder::RecordingStatus::Unknown: break;
  }
  return RecordingStatus::Unknown;
}

std::optional<std::uint64_t> pending_in_queue(const shell::AppHandle& app) {
  auto state = app.try_state<upload::UploadState>();
  if (!state) return std::nullopt;
  return upload::count_pending_jobs(state->app_data_dir);
}

std::optional<std::string> finalize_stored_recording(const shell::AppHandle& app) {
  auto state = app.try_state<recorder::RecordingState>();
  if (!state) return std::nullopt;
  std::optional<recorder::ActiveRecording> taken;
  {
    auto guard = state->active.lock();
    if (!guard) return std::nullopt;  // poisoned: nothing is taken or finalized
    taken = std::move(**guard);
    (**guard).reset();
  }
  std::optional<std::string> error;
  if (taken) {
    auto now = unix_now_ms();
    recorder::stop_idle_watcher(taken->idle_watcher);
    auto finalized = recorder::finalize_recording(std::move(taken->segment_watcher), now);
    if (!finalized) error = finalized.error();
  }
  // A page or idle stop that took the recording just before may still be
  // stopping FFmpeg or queueing its last segments; ending now would lose
  // them. Its own steps are bounded, and this wait covers all of them.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(recorder::kStopLongestMs);
  while (state->finishing.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return error;
}

}  // namespace

void install_work_sources() {
  auto& sources = work_sources();
  sources.recording_status = status_of_recorder;
  sources.is_recording_active = recorder::is_recording_active;
  sources.pending_jobs = pending_in_queue;
  sources.finalize_for_shutdown = finalize_stored_recording;
}

namespace {

bool is_recording_active(const shell::AppHandle& app) {
  const auto& query = work_sources().is_recording_active;
  return query && query(app);
}

}  // namespace

void exit_if_work_done(const shell::AppHandle& app) {
  if (!hidden_to_tray.load() || !exit_when_idle.load() || quit_requested.load()) return;
  if (is_recording_active(app)) return;
  auto pending = pending_jobs(app);
  if (!pending || *pending == 0) {
    request_exit(app);
    return;
  }
  refresh_tray_tooltip(app);
}

void request_exit(const shell::AppHandle& app) {
  // The shutdown waits for the recorder; it must never hold up the tray or the caller.
  auto started = platform::start_thread("", [app] { shutdown_and_exit(app); });
  if (!started) std::abort();
  started->detach();
}

void shutdown_and_exit(const shell::AppHandle& app) {
  if (quit_requested.exchange(true)) return;

  if (const auto& finalize = work_sources().finalize_for_shutdown) {
    if (auto error = finalize(app)) {
      log::error("Failed to finalize recording on shutdown: " + *error);
    }
  }

  hide_recording_indicator(app);
  close_overlay_windows(app);

  bool queued = app.post_to_main([app] {
    auto& backend = app.backend();
    for (const auto& label : backend.window_labels()) {
      if (backend.window_exists(label)) (void)backend.destroy_window(label);
    }
  });
  if (!queued) {
    // The event loop is gone and cannot take the exit request.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  app.backend().request_exit(0);
}

}  // namespace quorvel::app
