// Registers one segment job with the back end and records the answer in the
// job's file. Called by the segment scan right after queueing and by the
// upload worker's registration pass. Registrations of the same job run one
// after the other, and a job already registered is answered from its file
// without a request, so each job is registered once. A registration that has
// begun is never abandoned: a caller that stops waiting leaves it running.
#pragma once

#include <chrono>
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
  // Waits for the claim, until `deadline` at most when one is given.
  explicit RegistrationClaim(
      std::string job_id,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  ~RegistrationClaim();
  RegistrationClaim(const RegistrationClaim&) = delete;
  RegistrationClaim& operator=(const RegistrationClaim&) = delete;
  // False when the deadline passed while another registration held the job.
  bool held() const { return held_; }

 private:
  std::string id_;
  bool held_ = false;
};

struct RegisteredSegment {
  std::string recording_id;
  UploadJob job;  // as saved
};

// The error of a registration not sent because the job waits out the retry
// time of an earlier one (its answer may have been lost): no attempt of its own.
inline constexpr const char* kRegistrationWaits = "The registration waits for its retry time.";

// With a time limit (the segment scan's) the call ends within it, a wait for
// another registration of the same job included; past it, it fails as timed
// out while its request goes on: the answer is recorded in the job file when
// it comes, and the worker's registration of the job waits for it instead of
// sending another. A request of its own that fails is a failed attempt of the
// job (record_failed_registration), since the back end may have taken it.
// A job whose retry time has not come is not registered: kRegistrationWaits.
Result<RegisteredSegment> register_queued_segment(
    UploadSession session, const std::filesystem::path& app_data_dir, const UploadJob& job,
    std::uint32_t segment_index, const std::optional<std::string>& session_recording_id,
    std::optional<shell::AppHandle> app, std::shared_ptr<UploadSessionSlot> slot,
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// A failed registration as the worker counts a failed attempt: `attempts`
// + 1, `lastError`, and the retry time of that attempt (past the last
// delay, the last delay again: a registration is never sent at every pass);
// "ready" and "failed" stay, any other status becomes "failed". Written
// flushed: a lost retry time would send the registration again at once.
// Nothing for a job registered or gone meanwhile.
Status record_failed_registration(const std::filesystem::path& app_data_dir,
                                  const std::string& job_id, const std::string& error);

}  // namespace quorvel::upload
