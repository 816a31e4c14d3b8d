// An upload queue and app hooks that record what the recorder hands them.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/upload_queue.hpp"
#include "shell/app_hooks.hpp"

namespace quorvel::testing {

// Fake upload queue for the recorder tests. Each enqueue counts an attempt and checks the failure
// switches before it touches the file. A successful enqueue moves the MP4 into jobs_ as
// "job-N.mp4", where N is the number of requests kept so far, so ids count successes only: the
// first success is job-0, the next job-1.
class FakeUploadQueue : public recorder::UploadQueue {
 public:
  explicit FakeUploadQueue(std::filesystem::path jobs_dir) : jobs_(std::move(jobs_dir)) {
    // Created up front so the first enqueue's rename has a folder to move into.
    std::filesystem::create_directories(jobs_);
  }
  // While false, register_segment answers nullopt and no registration is attempted.
  bool with_session = false;
  bool registration_fails = false;
  std::atomic<bool> enqueue_fails{false};  // switched while the watcher runs
  // The next enqueue takes the MP4 and then fails without giving it back.
  std::atomic<bool> enqueue_loses_file_once{false};
  // Segments from this index on cannot be queued; -1: all can.
  std::atomic<std::int64_t> enqueue_fails_from_segment{-1};

  bool auto_upload() override { return true; }
  Result<upload::UploadJob> enqueue(const recorder::SegmentJobRequest& request) override {
    // The segment watcher's thread and the test thread both call in, so the whole call runs under
    // mutex_.
    std::lock_guard lock(mutex_);
    ++enqueue_attempts_;
    if (enqueue_fails) return err("disk full");
    if (const auto from = enqueue_fails_from_segment.load();
        from >= 0 && request.recording.segmentIndex && *request.recording.segmentIndex >= from)
      return err("disk full");
    auto id = "job-" + std::to_string(requests_.size());
    auto target = jobs_ / (id + ".mp4");
    std::filesystem::rename(request.mp4, target);
    // The check comes after the rename, so the MP4 has already left its segment path when the
    // error returns. exchange(false) limits the loss to one enqueue, and tests wait for the flag
    // to read false.
    if (enqueue_loses_file_once.exchange(false)) return err("job file not written");
    auto kept = request;
    kept.mp4 = target;
    requests_.push_back(kept);
    upload::UploadJob job;
    job.id = id;
    job.localPath = target.string();
    job.recordingId = request.recording.recordingId;
    return job;
  }
  std::optional<Result<upload::UploadJob>> register_segment(
      const upload::UploadJob& job, std::uint32_t index,
      const std::optional<std::string>& session_recording_id, const shell::AppHandle&) override {
    if (!with_session) return std::nullopt;
    if (registration_fails) return Result<upload::UploadJob>(err("back end down"));
    auto saved = job;
    // With no session recording id, the id comes from the index: index 1 gives "srv-1".
    saved.recordingId = session_recording_id.value_or("srv-" + std::to_string(index));
    saved.timeRegistered = true;
    return Result<upload::UploadJob>(saved);
  }
  // Returns a copy under the lock, so a test can read while the watcher still enqueues.
  std::vector<recorder::SegmentJobRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t enqueue_attempts() {
    std::lock_guard lock(mutex_);
    return enqueue_attempts_;
  }

 private:
  std::mutex mutex_;
  std::filesystem::path jobs_;
  std::vector<recorder::SegmentJobRequest> requests_;
  std::size_t enqueue_attempts_ = 0;
};

// Fills the shell's hooks with recorders of the calls, and empties them after.
class RecordedHooks {
 public:
  // Replaces the process-wide app_hooks, so only one RecordedHooks should be live at a time.
  RecordedHooks() {
    auto& h = app_hooks();
    h.show_main_window = record("show_main_window");
    h.refresh_tray_tooltip = record("refresh_tray_tooltip");
    h.exit_if_work_done = record("exit_if_work_done");
    h.show_recording_indicator = record("show_recording_indicator");
    h.hide_recording_indicator = record("hide_recording_indicator");
    h.close_overlay_windows = record("close_overlay_windows");
  }
  // The installed lambdas capture this; resetting the hooks stops any later call from reaching a
  // destroyed object.
  ~RecordedHooks() { app_hooks() = AppHooks{}; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  AppHooks::Hook record(std::string name) {
    // Hooks may fire from the recorder's threads, so appending is guarded by the same mutex that
    // calls() and clear() use.
    return [this, name](const shell::AppHandle&) {
      std::lock_guard lock(mutex_);
      calls_.push_back(name);
    };
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace quorvel::testing
