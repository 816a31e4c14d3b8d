// Registers one segment job with the back end and records the answer in the
// job's file. Called by the segment scan right after queueing and by the
// upload worker's registration pass. Registrations of the same job run one
// after the other, and a job already registered is answered from its file
// without a request, so each job is registered once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

// Held by every registration of a job in this process (the scan's and the
// worker's alike): a second one waits for the first, then reads the job file
// again and finds the job registered.
class RegistrationClaim {
 public:
  explicit RegistrationClaim(std::string job_id);
  ~RegistrationClaim();
  RegistrationClaim(const RegistrationClaim&) = delete;
  RegistrationClaim& operator=(const RegistrationClaim&) = delete;

 private:
  std::string id_;
};

struct RegisteredSegment {
  std::string recording_id;
  UploadJob job;  // as saved
};

Result<RegisteredSegment> register_queued_segment(
    UploadSession session, const std::filesystem::path& app_data_dir, const UploadJob& job,
    std::uint32_t segment_index, const std::optional<std::string>& session_recording_id,
    std::optional<shell::AppHandle> app, std::shared_ptr<UploadSessionSlot> slot);

}  // namespace quorvel::upload
