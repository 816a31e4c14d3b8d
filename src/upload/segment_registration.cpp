#include "upload/segment_registration.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <set>

#include "common/unix_millis.hpp"
#include "platform/thread.hpp"
#include "upload/api_client.hpp"
#include "upload/pending_store.hpp"
#include "upload/pipeline.hpp"
#include "upload/token_owner.hpp"
#include "upload/upload_worker.hpp"

namespace quorvel::upload {

namespace {

constexpr const char* kTimedOut = "operation timed out";

// The jobs whose registration runs in this process. The segment scan and the
// worker meet on a new segment job (the scan's enqueue wakes the worker).
struct Claims {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> ids;
};

Claims& claims() {
  static Claims* all = new Claims;  // never destroyed: detached threads register
  return *all;
}

bool waits_for_retry(const UploadJob& job) {
  if (!job.nextRetryAt) return false;
  auto at = parse_unsigned_millis(*job.nextRetryAt);
  return at && unix_now_ms() < *at;
}

// The registration itself, under the job's claim.
Result<RegisteredSegment> register_claimed(UploadSession session,
                                           const std::filesystem::path& app_data_dir,
                                           const UploadJob& job, std::uint32_t segment_index,
                                           const std::optional<std::string>& session_recording_id,
                                           std::optional<shell::AppHandle> app,
                                           std::shared_ptr<UploadSessionSlot> slot,
                                           bool record_failure) {
  // One registration per job: the caller's copy may predate the other's, and
  // a job whose file is gone (finished meanwhile) is not registered again.
  auto current = load_job(app_data_dir, job.id);
  if (!current) return std::move(current).take_error();
  if (current->timeRegistered && current->recordingId) {
    std::string id = *current->recordingId;
    return RegisteredSegment{std::move(id), std::move(current).value()};
  }
  // An earlier registration failed meanwhile (the scan's, whose answer may
  // have been lost): a repeat waits as long as any other attempt.
  if (waits_for_retry(*current)) return err(kRegistrationWaits);
  auto client = open_api_client(std::move(session), std::move(app), std::move(slot));
  if (!client) return std::move(client).take_error();
  auto id = register_segment(*client, job, segment_index, session_recording_id);
  if (!id) {
    if (record_failure && id.error() != kNoLongerSignedIn)
      (void)record_failed_registration(app_data_dir, job.id, id.error());
    return std::move(id).take_error();
  }
  // The file may have changed since the caller read it: change only what the
  // registration decides.
  auto update = lock_job_updates();
  auto fresh = load_job(app_data_dir, job.id);
  if (!fresh) return std::move(fresh).take_error();
  fresh->recordingId = *id;
  fresh->timeRegistered = true;
  fresh->segmentIndex = segment_index;
  if (auto saved = save_job(app_data_dir, *fresh); !saved) return std::move(saved).take_error();
  update.unlock();
  return RegisteredSegment{std::move(id).value(), std::move(fresh).value()};
}

}  // namespace

RegistrationClaim::RegistrationClaim(std::string job_id,
                                     std::optional<std::chrono::steady_clock::time_point> deadline)
    : id_(std::move(job_id)) {
  auto& c = claims();
  std::unique_lock lock(c.mutex);
  auto free = [&] { return !c.ids.count(id_); };
  if (deadline) {
    held_ = c.changed.wait_until(lock, *deadline, free);
  } else {
    c.changed.wait(lock, free);
    held_ = true;
  }
  if (held_) c.ids.insert(id_);
}

RegistrationClaim::~RegistrationClaim() {
  if (!held_) return;
  auto& c = claims();
  {
    std::lock_guard lock(c.mutex);
    c.ids.erase(id_);
  }
  c.changed.notify_all();
}

Result<RegisteredSegment> register_queued_segment(
    UploadSession session, const std::filesystem::path& app_data_dir, const UploadJob& job,
    std::uint32_t segment_index, const std::optional<std::string>& session_recording_id,
    std::optional<shell::AppHandle> app, std::shared_ptr<UploadSessionSlot> slot,
    std::optional<std::chrono::milliseconds> time_limit) {
  if (!time_limit) {
    RegistrationClaim claim(job.id);
    return register_claimed(std::move(session), app_data_dir, job, segment_index,
                            session_recording_id, std::move(app), std::move(slot),
                            /*record_failure=*/false);
  }
  const auto deadline = std::chrono::steady_clock::now() + *time_limit;
  // Another registration of the job on the wire keeps it: its answer is
  // recorded in the job file, so this one sends nothing.
  auto claim = std::make_unique<RegistrationClaim>(job.id, deadline);
  if (!claim->held()) return err(kTimedOut);
  // The back end may have taken the request when the caller stops waiting:
  // the request goes on under the claim on a thread of its own, so that its
  // answer (the rotated tokens of a refresh too) is kept, and the next
  // registration of the job waits for it instead of sending another.
  auto answer = std::make_shared<std::promise<Result<RegisteredSegment>>>();
  auto answered = answer->get_future();
  auto started = platform::start_thread(
      "seg-register", [answer, claim = std::move(claim), session = std::move(session), app_data_dir,
                       job, segment_index, session_recording_id, app = std::move(app),
                       slot = std::move(slot)]() mutable {
        answer->set_value(register_claimed(std::move(session), app_data_dir, job, segment_index,
                                           session_recording_id, std::move(app), std::move(slot),
                                           /*record_failure=*/true));
        claim.reset();
      });
  if (!started) return std::move(started).take_error();
  started->detach();
  if (answered.wait_until(deadline) != std::future_status::ready) return err(kTimedOut);
  return answered.get();
}

Status record_failed_registration(const std::filesystem::path& app_data_dir,
                                  const std::string& job_id, const std::string& error) {
  auto update = lock_job_updates();
  auto job = load_job(app_data_dir, job_id);
  if (!job) return {};
  if (job->timeRegistered) return {};
  if (job->status != UploadStatus::Ready) job->status = UploadStatus::Failed;
  if (job->attempts < UINT32_MAX) job->attempts += 1;
  job->lastError = error;
  const std::size_t delay = std::min<std::size_t>(job->attempts, RETRY_DELAYS_MS.size()) - 1;
  job->nextRetryAt = std::to_string(unix_now_ms() + RETRY_DELAYS_MS[delay]);
  return save_job(app_data_dir, *job);
}

}  // namespace quorvel::upload
