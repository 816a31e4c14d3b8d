// What the segment hand-over needs of the upload side: the preference, the
// queue and the immediate registration. The program's one implementation
// works on a copy of the registered upload state; tests may supply their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "upload/hand_over.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::recorder {

// How long the hand-over's registration may wait on the back end.
inline constexpr std::chrono::seconds SEGMENT_REGISTRATION_LIMIT{5};

struct SegmentJobRequest {
  std::filesystem::path mp4;
  // Without a segment index (a recording of no known shift) it is uploaded
  // as a recording of its own instead of being registered as a segment.
  upload::RecordingToQueue recording;
};

class UploadQueue {
 public:
  virtual ~UploadQueue() = default;
  // The stored upload preference, read anew each time.
  virtual bool auto_upload() = 0;
  // Moves the MP4 into a new job of the queue; on an error the MP4 is where
  // it was, so that the segment can be handed over again.
  virtual Result<upload::UploadJob> enqueue(const SegmentJobRequest& request) = 0;
  // nullopt without a native upload session; else the job as saved after
  // registering it with the back end, or the registration's error text. It
  // ends within SEGMENT_REGISTRATION_LIMIT, since a stop waits for it; a
  // request still unanswered then goes on, and the worker waits for it before
  // registering the job. The worker registers a job whose registration failed.
  virtual std::optional<Result<upload::UploadJob>> register_segment(
      const upload::UploadJob& job, std::uint32_t segment_index,
      const std::optional<std::string>& session_recording_id, const shell::AppHandle& app) = 0;
};

}  // namespace quorvel::recorder

namespace quorvel::recorder {

// The upload queue over a copy of the program's upload state.
std::shared_ptr<UploadQueue> upload_queue_for(const upload::UploadState& upload_state);

}  // namespace quorvel::recorder
