// The exit rule and the shutdown path, and what they ask of the recorder and
// the upload queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shell/app_handle.hpp"

namespace quorvel::app {

enum class RecordingStatus { Idle, Recording, Unknown };

// The recorder's and the upload queue's answers, filled by install_app_hooks;
// an empty entry answers "no work".
struct WorkSources {
  // Never waits: a busy or poisoned recording state is Unknown.
  std::function<RecordingStatus(const shell::AppHandle&)> recording_status;
  // Waits for the recording state; false when absent or poisoned.
  std::function<bool(const shell::AppHandle&)> is_recording_active;
  // Pending jobs in the queue; nullopt while UploadState is not registered.
  std::function<std::optional<std::uint64_t>(const shell::AppHandle&)> pending_jobs;
  // Takes a stored recording out, stops its idle watcher and finalizes it.
  // nullopt: nothing to finalize or done; otherwise the finalization's error.
  std::function<std::optional<std::string>(const shell::AppHandle&)> finalize_for_shutdown;
};

WorkSources& work_sources();
// Points the work sources at the recorder's state and the upload queue.
void install_work_sources();

RecordingStatus recording_status(const shell::AppHandle& app);
// Recording or unknown: the hide rule and the tooltip count both as recording.
bool recording_busy(const shell::AppHandle& app);
std::optional<std::uint64_t> pending_jobs(const shell::AppHandle& app);

// Any thread.
void exit_if_work_done(const shell::AppHandle& app);
void request_exit(const shell::AppHandle& app);
// The shutdown thread only.
void shutdown_and_exit(const shell::AppHandle& app);

}  // namespace quorvel::app
