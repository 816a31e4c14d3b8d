/*
 * Adapts the program's upload state to the UploadQueue interface that the segment hand-over uses.
 * upload_queue_for copies the state into an UploadStateQueue. Its methods pass that copy's data
 * folder, wake sender and session slot on to the settings and upload functions. Registration is
 * tried only when a session can be read from the slot and the job's stored owner is either none or
 * that session's user.
 */
#include "recorder/upload_queue.hpp"

#include "settings/settings_files.hpp"
#include "upload/hand_over.hpp"
#include "upload/pending_store.hpp"
#include "upload/segment_registration.hpp"

namespace quorvel::recorder {

namespace {

class UploadStateQueue : public UploadQueue {
 public:
  explicit UploadStateQueue(upload::UploadState state) : state_(std::move(state)) {}

  bool auto_upload() override { return settings::load_upload_preferences(state_.app_data_dir); }

  Result<upload::UploadJob> enqueue(const SegmentJobRequest& r) override {
    return upload::enqueue_recording(state_.app_data_dir, r.mp4, r.recording, state_.wake_sender);
  }

  std::optional<Result<upload::UploadJob>> register_segment(
      const upload::UploadJob& job, std::uint32_t segment_index,
      const std::optional<std::string>& session_recording_id,
      const shell::AppHandle& app) override {
    if (!state_.session_slot) return std::nullopt;
    auto session = upload::read_upload_session(*state_.session_slot);
    if (!session) return std::nullopt;
    // Only under the session of the worker who recorded it.
    auto owner = upload::load_job_owner(state_.app_data_dir, job.id);
    // A failed owner lookup, or a job stored for another user, gives nullopt; a job with no stored
    // owner goes ahead under the current session.
    if (!owner || (*owner && **owner != session->userId)) return std::nullopt;
    auto registered = upload::register_queued_segment(
        std::move(*session), state_.app_data_dir, job, segment_index, session_recording_id, app,
        state_.session_slot, SEGMENT_REGISTRATION_LIMIT);
    // Of a successful registration's result only the saved job is passed on.
    if (!registered) return Result<upload::UploadJob>(std::move(registered).take_error());
    return Result<upload::UploadJob>(std::move(registered->job));
  }

 private:
  upload::UploadState state_;
};

}  // namespace

std::shared_ptr<UploadQueue> upload_queue_for(const upload::UploadState& upload_state) {
  return std::make_shared<UploadStateQueue>(upload_state);
}

}  // namespace quorvel::recorder
