#include "recorder/recording_state.hpp"

#include <string>

#include "common/log.hpp"
#include "platform/thread.hpp"
#include "recorder/idle_watcher.hpp"
#include "recorder/segment_watcher.hpp"

namespace quorvel::recorder {

std::uint32_t segments_queued(const std::atomic<std::int32_t>& last_queued_index) {
  const std::int32_t last = last_queued_index.load();
  return last < 0 ? 0 : static_cast<std::uint32_t>(last) + 1;
}

IdleWatcherHandle& IdleWatcherHandle::operator=(IdleWatcherHandle&& other) noexcept {
  if (this != &other) {
    stop_idle_watcher(*this);
    stop_flag = std::move(other.stop_flag);
    thread = std::move(other.thread);
    other.thread.reset();
  }
  return *this;
}

IdleWatcherHandle::~IdleWatcherHandle() {
  if (thread && thread->joinable() && thread->get_id() == std::this_thread::get_id()) {
    thread->detach();  // the watcher ending its own recording cannot wait for itself
    return;
  }
  stop_idle_watcher(*this);
}

void stop_idle_watcher(IdleWatcherHandle& handle) {
  if (handle.stop_flag) handle.stop_flag->exchange(true);
  if (handle.thread && handle.thread->joinable()) handle.thread->join();
  handle.thread.reset();
}

bool is_recording_active(const shell::AppHandle& app) {
  auto state = app.try_state<RecordingState>();
  if (!state) return false;
  auto guard = state->active.lock();
  return guard &&
         ((*guard)->has_value() || state->finishing.load() > 0 || state->recovering.load() > 0);
}

RecordingStatus recording_status(const shell::AppHandle& app) {
  auto state = app.try_state<RecordingState>();
  if (!state) return RecordingStatus::Unknown;
  auto guard = state->active.try_lock();
  if (!guard || !*guard) return RecordingStatus::Unknown;
  return (**guard)->has_value() || state->finishing.load() > 0 ? RecordingStatus::Recording
                                                               : RecordingStatus::Idle;
}

Result<std::uint32_t> finalize_recording(SegmentWatcherHandle handle, Millis now) {
  handle.context.recording_active->exchange(false);
  (void)handle.stop_sender.send();
  {
    auto recorder = handle.context.recorder->lock();
    if (!recorder) return std::move(recorder).take_error();
    auto stopped = stop_ffmpeg(**recorder);
    if (!stopped) return std::move(stopped).take_error();
  }
  if (handle.thread.joinable()) handle.thread.join();
  if (handle.failed && handle.failed->load()) return err("Segment watcher thread panicked.");
  // The last segment lasts what its video holds, however FFmpeg ended: a
  // kill takes the frames the encoder still held, and below normal on a
  // busy machine FFmpeg records less than the clock's time.
  auto scanned = queue_completed_segments(handle.context, now, true, /*length_of_video=*/true);
  if (scanned) return scanned;
  // FFmpeg has stopped and what could not be queued waits in the temporary
  // folder for the next start: the worker learns that, the log the cause.
  log::error("Final segment scan failed: " + scanned.error());
  return err(kept_for_next_start_text(segments_queued(*handle.context.last_queued_index)));
}

std::string kept_for_next_start_text(std::uint32_t segments_queued) {
  if (segments_queued == 0)
    return "Recording stopped. It is kept on this computer and will be queued for upload the "
           "next time Quorvel starts.";
  return "Recording stopped. " + std::to_string(segments_queued) +
         (segments_queued == 1 ? " part was" : " parts were") +
         " saved and queued for upload; the rest is kept on this computer and will be queued the "
         "next time Quorvel starts.";
}

SegmentWatcherHandle spawn_segment_watcher(SegmentScanContext context) {
  auto [sender, receiver] = stop_channel();
  SegmentWatcherHandle handle;
  handle.failed = std::make_shared<std::atomic<bool>>(false);
  auto started = platform::start_thread(
      "segment-watch", [context, receiver = std::move(receiver), failed = handle.failed]() mutable {
        try {
          segment_watch_loop(context, receiver);
        } catch (const std::exception& e) {
          failed->exchange(true);
          log::error(std::string("Segment watcher failed: ") + e.what());
        } catch (...) {
          failed->exchange(true);
        }
      });
  // A watcher that never ran is finalized as one that failed.
  if (started)
    handle.thread = std::move(*started);
  else
    handle.failed->store(true);
  handle.stop_sender = std::move(sender);
  handle.context = std::move(context);
  return handle;
}

IdleWatcherHandle spawn_idle_watcher(shell::AppHandle app) {
  IdleWatcherHandle handle;
  handle.stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto started =
      platform::start_thread("idle-watch", [app = std::move(app), flag = handle.stop_flag] {
        try {
          idle_watch_loop(app, flag);
        } catch (const std::exception& e) {
          log::error(std::string("Idle watcher failed: ") + e.what());
        } catch (...) {
        }
      });
  // Without its thread the recording goes on unwatched, as with idle recording allowed.
  if (started) handle.thread = std::move(*started);
  return handle;
}

IdleWatcherHandle idle_watcher_disabled() {
  IdleWatcherHandle handle;
  handle.stop_flag = std::make_shared<std::atomic<bool>>(true);
  return handle;
}

}  // namespace quorvel::recorder
