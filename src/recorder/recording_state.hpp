// The one recording that may run at a time, its two watcher threads and the
// operations that look at it or end it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"
#include "recorder/idle_watcher.hpp"
#include "recorder/poisonable_mutex.hpp"
#include "recorder/stop_channel.hpp"
#include "recorder/upload_queue.hpp"
#include "shell/app_handle.hpp"

namespace quorvel::recorder {

// The final scan's hand-over of the last segments once FFmpeg has ended: the
// stream copy into MP4 (seconds for an hour's segment, below normal) and
// the job's files, then the back end's registration, which gives up within
// SEGMENT_REGISTRATION_LIMIT; a segment finished just before the stop may
// be handed over with the last.
inline constexpr std::uint32_t kFinalHandOverMs =
    2 * (20000 + static_cast<std::uint32_t>(SEGMENT_REGISTRATION_LIMIT.count()) * 1000);
// The longest a stop takes once it has taken the recording: the idle
// watcher's pause in progress, FFmpeg's stop and the hand-over.
inline constexpr std::uint32_t kStopLongestMs =
    static_cast<std::uint32_t>(IDLE_POLL_INTERVAL_MS) + kStopBoundMs + kFinalHandOverMs;

using SharedRecorder = std::shared_ptr<PoisonableMutex<FfmpegRecorder>>;

struct SegmentScanContext {
  shell::AppHandle app;
  std::shared_ptr<UploadQueue> upload_state;
  std::uint64_t recorder_session_ms = 0;
  Millis started_at_ms = 0;
  std::optional<std::string> shift_id;
  std::optional<std::string> server_recording_id;
  std::shared_ptr<std::atomic<std::int32_t>> last_queued_index;
  std::shared_ptr<std::atomic<bool>> recording_active;
  SharedRecorder recorder;
  // The worker who started the recording; its segments are that worker's jobs.
  std::optional<std::string> owner;
};

// Releasing a handle without finalizing closes the channel and lets the
// watcher thread run to its end on its own.
struct SegmentWatcherHandle {
  SegmentWatcherHandle() = default;
  SegmentWatcherHandle(SegmentWatcherHandle&&) noexcept = default;
  SegmentWatcherHandle& operator=(SegmentWatcherHandle&&) noexcept = default;
  ~SegmentWatcherHandle() {
    stop_sender.close();
    if (thread.joinable()) thread.detach();
  }
  StopSender stop_sender;
  SegmentScanContext context;  // the copy for the final scan
  std::thread thread;
  // Set when the watcher's body ended by an exception.
  std::shared_ptr<std::atomic<bool>> failed;
};

struct IdleWatcherHandle {
  IdleWatcherHandle() = default;
  IdleWatcherHandle(IdleWatcherHandle&&) noexcept = default;
  IdleWatcherHandle& operator=(IdleWatcherHandle&& other) noexcept;
  // Does what stop_idle_watcher does; inside the watcher's own thread it
  // only lets the thread go.
  ~IdleWatcherHandle();
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::optional<std::thread> thread;
};

struct ActiveRecording {
  SharedRecorder recorder;
  SegmentWatcherHandle segment_watcher;
  IdleWatcherHandle idle_watcher;
  Millis started_at_ms = 0;
  std::optional<std::string> shift_id;
  std::shared_ptr<std::atomic<std::int32_t>> last_queued_index;
  std::shared_ptr<std::atomic<bool>> recording_active;
  std::optional<std::string> owner;  // as in SegmentScanContext
};

// Registered once as shared application state.
struct RecordingState {
  PoisonableMutex<std::optional<ActiveRecording>> active;
  // Stops that took the recording out and have not finished its final scan.
  // They count as recording, so the exit rule never ends the program while
  // the last segment is still being handed over.
  std::atomic<int> finishing{0};
  // Hand-overs of segments a previous run left behind, under way at start-up.
  // They keep the program from ending by itself, as a recording does, but
  // are no recording of the user's.
  std::atomic<int> recovering{0};
  // Jobs those hand-overs queued that no page has been told of yet
  // (app/leftover_recovery.hpp): the page says once that they were recovered.
  std::mutex recovered_lock;
  std::vector<std::string> recovered_untold;
};

// Marks a stop in progress from the moment it takes the recording (begin)
// until done or the end of its scope. A plain member rather than an
// optional: GCC takes the optional's storage for uninitialised.
class FinishingStop {
 public:
  FinishingStop() = default;
  ~FinishingStop() { done(); }
  FinishingStop(const FinishingStop&) = delete;
  FinishingStop& operator=(const FinishingStop&) = delete;
  void begin(RecordingState& state) {
    done();
    state_ = &state;
    state_->finishing.fetch_add(1);
  }
  void done() {
    if (state_) state_->finishing.fetch_sub(1);
    state_ = nullptr;
  }

 private:
  RecordingState* state_ = nullptr;
};

enum class RecordingStatus { Idle = 0, Recording = 1, Unknown = 2 };

// A recording, a stop still handing one over, or a start-up hand-over of
// what a previous run left behind.
bool is_recording_active(const shell::AppHandle& app);
RecordingStatus recording_status(const shell::AppHandle& app);
// Stops FFmpeg, waits for the segment watcher and queues what is left; the
// number of segments the final scan queued.
Result<std::uint32_t> finalize_recording(SegmentWatcherHandle handle, Millis now);
// The stop's answer when FFmpeg stopped but the final scan could not queue
// everything: what was queued and that the rest follows at the next start.
std::string kept_for_next_start_text(std::uint32_t segments_queued);
void stop_idle_watcher(IdleWatcherHandle& handle);

SegmentWatcherHandle spawn_segment_watcher(SegmentScanContext context);
IdleWatcherHandle spawn_idle_watcher(shell::AppHandle app);
IdleWatcherHandle idle_watcher_disabled();

// last_queued_index + 1, 0 while none was queued.
std::uint32_t segments_queued(const std::atomic<std::int32_t>& last_queued_index);

}  // namespace quorvel::recorder
