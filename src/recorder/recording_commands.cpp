#include "recorder/recording_commands.hpp"

#include <chrono>
#include <exception>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/thread.hpp"
#include "recorder/recording_note.hpp"
#include "shell/app_hooks.hpp"

namespace quorvel::recorder {

namespace {

constexpr const char* kAlreadyRecording = "A recording is already in progress.";

void recording_ended(const shell::AppHandle& app) {
  call_hook(app_hooks().hide_recording_indicator, app);
  call_hook(app_hooks().close_overlay_windows, app);
  call_hook(app_hooks().refresh_tray_tooltip, app);
  call_hook(app_hooks().exit_if_work_done, app);
}

}  // namespace

RunBlocking run_on_own_thread() {
  return [](const std::function<void()>& work) -> Status {
    std::string failure;
    auto worker = platform::start_thread("blocking-task", [&] {
      try {
        work();
      } catch (const std::exception& e) {
        failure = std::string("blocking task failed: ") + e.what();
      } catch (...) {
        failure = "blocking task failed";
      }
    });
    if (!worker) return std::move(worker).take_error();
    worker->join();
    if (!failure.empty()) return err(failure);
    return {};
  };
}

Result<std::string> start_native_recording(const shell::AppHandle& app, RecordingState& state,
                                           std::shared_ptr<UploadQueue> upload_state,
                                           const StartRecordingArgs& args,
                                           const RunBlocking& run_blocking) {
  call_hook(app_hooks().show_main_window, app);
  {
    auto guard = state.active.lock();
    if (!guard) return std::move(guard).take_error();
    if ((*guard)->has_value()) return err(kAlreadyRecording);
  }

  // The probe runs beside the recording's start rather than before it, and
  // below normal: a start then costs little more than FFmpeg's own. A
  // recording that comes up has captured the desktop itself and needs no
  // answer from the probe; one that fails learns from it whether the desktop
  // could not be captured at all.
  // A start that failed waits for the probe's answer only within the wait
  // for segment 000: below normal on a busy machine the probe may take a
  // minute, and past the start's own limit the recording's own failure is
  // the answer (the page gives up on a start that takes too long).
  CaptureProbe probe;
  const auto answer_by =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstSegmentWaitMs);
  const CaptureSettings settings = capture_settings_from(args.preset);
  std::optional<Result<FfmpegRecorder>> started;
  auto ran = run_blocking([&] { started.emplace(start_capture(settings, probe.verdict())); });
  const bool came_up = ran && started && *started;
  const bool capture_ok = (came_up ? probe.verdict()() : probe.result_by(answer_by)) != false;
  if (started && *started && (!ran || !capture_ok)) {
    // Nothing of this FFmpeg is kept.
    (void)stop_ffmpeg(**started);
    remove_segments((*started)->session_ms);
  }
  if (!capture_ok) return err(kCaptureRequiredText);
  if (!ran) return std::move(ran).take_error();
  if (!*started) return std::move(*started).take_error();

  const Millis started_at_ms = args.started_at_ms ? *args.started_at_ms : unix_now_ms();
  const std::uint64_t session_ms = (*started)->session_ms;
  auto last_queued_index = std::make_shared<std::atomic<std::int32_t>>(-1);
  auto recording_active = std::make_shared<std::atomic<bool>>(true);
  auto recorder = std::make_shared<PoisonableMutex<FfmpegRecorder>>(std::move(**started));
  // Without the note a segment a crash leaves behind still reaches the
  // queue, only as a recording of its own.
  if (auto noted = write_recording_note(
          session_ms, {started_at_ms, args.shift_id, args.server_recording_id, args.owner});
      !noted)
    log::error("Failed to keep the recording's note: " + noted.error());

  SegmentWatcherHandle watcher = spawn_segment_watcher({
      .app = app,
      .upload_state = std::move(upload_state),
      .recorder_session_ms = session_ms,
      .started_at_ms = started_at_ms,
      .shift_id = args.shift_id,
      .server_recording_id = args.server_recording_id,
      .last_queued_index = last_queued_index,
      .recording_active = recording_active,
      .recorder = recorder,
      .owner = args.owner,
  });
  const std::string answer =
      nlohmann::json(text::lossy_utf8(segment_mkv_path(session_ms, 0).string())).dump();

  {
    auto guard = state.active.lock();
    if (!guard || (*guard)->has_value()) {
      // Another start stored its recording first (or the state broke): this
      // start's FFmpeg must not run on unowned.
      // Cleared first, so this start's watcher does not take the stop for
      // FFmpeg ending by itself and hand the segment over.
      recording_active->exchange(false);
      if (auto own = recorder->lock()) {
        (void)stop_ffmpeg(**own);
        // Nothing of this FFmpeg is wanted: left behind, its first segment
        // would be queued at the next start as a recording of its own.
        remove_segments(session_ms);
        remove_recording_note(session_ms);
      }
      if (!guard) return std::move(guard).take_error();
      return err(kAlreadyRecording);
    }
    IdleWatcherHandle idle = args.allow_idle_recording.value_or(false) ? idle_watcher_disabled()
                                                                       : spawn_idle_watcher(app);
    ActiveRecording active;
    active.recorder = recorder;
    active.segment_watcher = std::move(watcher);
    active.idle_watcher = std::move(idle);
    active.started_at_ms = started_at_ms;
    active.shift_id = args.shift_id;
    active.last_queued_index = last_queued_index;
    active.recording_active = recording_active;
    active.owner = args.owner;
    **guard = std::move(active);
  }

  call_hook(app_hooks().show_recording_indicator, app);
  call_hook(app_hooks().refresh_tray_tooltip, app);
  return answer;
}

Result<std::string> stop_native_recording(const shell::AppHandle& app, RecordingState& state,
                                          const RunBlocking& run_blocking) {
  std::optional<ActiveRecording> taken;
  FinishingStop finishing;
  {
    auto guard = state.active.lock();
    if (!guard) return std::move(guard).take_error();
    if (!(*guard)->has_value()) return err("No recording is in progress.");
    taken = std::move(**guard);
    (*guard)->reset();
    finishing.begin(state);
  }
  const Millis now = unix_now_ms();
  auto last_queued_index = taken->last_queued_index;
  stop_idle_watcher(taken->idle_watcher);

  std::optional<Result<std::uint32_t>> finalized;
  if (auto ran = run_blocking(
          [&] { finalized.emplace(finalize_recording(std::move(taken->segment_watcher), now)); });
      !ran) {
    if (finalized) return std::move(ran).take_error();
    // The recording is out of the state and nobody else would ever stop
    // its FFmpeg: it is stopped here, and its segments wait in the
    // temporary folder for the next start. It has ended, so the frame goes
    // and the tray says so.
    taken->recording_active->exchange(false);
    if (auto recorder = taken->recorder->lock()) (void)stop_ffmpeg(**recorder);
    finishing.done();
    recording_ended(app);
    return std::move(ran).take_error();
  }
  finishing.done();
  if (!*finalized) return std::move(*finalized).take_error();

  recording_ended(app);
  nlohmann::json answer = {{"fileSizeBytes", 0},
                           {"mimeType", "video/mp4"},
                           {"segmentsAutoQueued", true},
                           {"segmentsQueued", segments_queued(*last_queued_index)}};
  return answer.dump();
}

Result<bool> is_native_recording_active(RecordingState& state) {
  auto guard = state.active.lock();
  if (!guard) return std::move(guard).take_error();
  return (*guard)->has_value();
}

bool check_screen_permission() { return probe_screen_capture(); }

Result<bool> request_screen_permission(const RunBlocking& run_blocking) {
  bool ok = false;
  if (auto ran = run_blocking([&] { ok = probe_screen_capture(); }); !ran)
    return std::move(ran).take_error();
  return ok;
}

}  // namespace quorvel::recorder
