#include "upload/segment_registration.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include "upload/api_client.hpp"
#include "upload/pending_store.hpp"

namespace quorvel::upload {

namespace {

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
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (time_limit) deadline = std::chrono::steady_clock::now() + *time_limit;
  // The other registration (the worker's, say) may itself wait on the back
  // end: past the deadline this one gives up and leaves the job to it.
  RegistrationClaim claim(job.id, deadline);
  if (!claim.held()) return err("operation timed out");
  // One registration per job: the caller's copy may predate the other's, and
  // a job whose file is gone (finished meanwhile) is not registered again.
  auto current = load_job(app_data_dir, job.id);
  if (!current) return std::move(current).take_error();
  if (current->timeRegistered && current->recordingId) {
    std::string id = *current->recordingId;
    return RegisteredSegment{std::move(id), std::move(current).value()};
  }
  auto client = open_api_client(std::move(session), std::move(app), std::move(slot));
  if (!client) return std::move(client).take_error();
  if (deadline) client->http->set_deadline(*deadline);
  auto id = register_segment(*client, job, segment_index, session_recording_id);
  if (!id) return std::move(id).take_error();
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

}  // namespace quorvel::upload
