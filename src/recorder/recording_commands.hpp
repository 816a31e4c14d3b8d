// Bodies of the recording commands of the page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "recorder/recording_preset.hpp"
#include "recorder/recording_state.hpp"
#include "shell/app_handle.hpp"

namespace quorvel::recorder {

// Runs `work` on the pool for blocking work and waits for it; an error is
// the runtime's description of a failed task.
using RunBlocking = std::function<Status(const std::function<void()>& work)>;

// A thread per call; for callers without the command runtime (tests, bench).
RunBlocking run_on_own_thread();

struct StartRecordingArgs {
  std::optional<std::string> shift_id;
  std::optional<std::string> server_recording_id;
  std::optional<Millis> started_at_ms;
  std::optional<RecordingPresetInput> preset;
  std::optional<bool> allow_idle_recording;
  // The signed-in worker at the start: the recording's owner.
  std::optional<std::string> owner;
};

// The path of segment 000 as a JSON string.
Result<std::string> start_native_recording(const shell::AppHandle& app, RecordingState& state,
                                           std::shared_ptr<UploadQueue> upload_state,
                                           const StartRecordingArgs& args,
                                           const RunBlocking& run_blocking);
// {"fileSizeBytes":0,"mimeType":"video/mp4","segmentsAutoQueued":true,"segmentsQueued":n}
Result<std::string> stop_native_recording(const shell::AppHandle& app, RecordingState& state,
                                          const RunBlocking& run_blocking);
Result<bool> is_native_recording_active(RecordingState& state);
bool check_screen_permission();
Result<bool> request_screen_permission(const RunBlocking& run_blocking);

}  // namespace quorvel::recorder
