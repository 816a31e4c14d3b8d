#include "upload/upload_worker.hpp"

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/unix_millis.hpp"
#include "platform/thread.hpp"
#include "shell/app_hooks.hpp"
#include "upload/pending_store.hpp"
#include "upload/pipeline.hpp"
#include "upload/segment_registration.hpp"
#include "upload/token_owner.hpp"

namespace quorvel::upload {

namespace {

void emit_quietly(const shell::AppHandle& app, const char* event, const nlohmann::json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}

void post_tooltip_refresh(const shell::AppHandle& app) {
  call_hook(app_hooks().refresh_tray_tooltip, app);
}

// Whether `session` may carry the job: only its own worker's does; a job of
// no known worker goes under whoever is signed in. A job whose owner does not
// read waits.
bool session_may_carry(const std::filesystem::path& app_data_dir, const UploadJob& job,
                       const UploadSession& session) {
  auto owner = load_job_owner(app_data_dir, job.id);
  if (!owner) return false;
  return !*owner || **owner == session.userId;
}

bool is_due(const UploadJob& job) {
  if (!job.nextRetryAt || job.nextRetryAt->empty()) return true;
  auto at = parse_unsigned_millis(*job.nextRetryAt);
  if (!at) return true;
  return !(unix_now_ms() < *at);
}

}  // namespace

void emit_upload_progress(const shell::AppHandle& app, const UploadJob& job) {
  try {
    app.emit("upload://progress", upload_job_to_json(job));
  } catch (...) {
  }
}

void run_upload_pass(const shell::AppHandle& app, const std::filesystem::path& app_data_dir,
                     const std::shared_ptr<UploadSessionSlot>& slot) {
  auto listed = list_jobs(app_data_dir);
  std::vector<UploadJob> jobs;
  if (listed) jobs = std::move(listed).value();

  // Segments the back end does not know yet. A job waiting out its retry
  // delay waits here too: its last registration's answer may have been lost,
  // and a repeat waits as long as any other attempt.
  std::map<std::string, std::string> registration_failed;
  std::set<std::string> registration_waits;
  for (const auto& job : jobs) {
    if (job.timeRegistered || !job.segmentIndex || !is_due(job)) continue;
    auto session = read_upload_session(*slot);
    if (!session || !session_may_carry(app_data_dir, job, *session)) continue;
    std::optional<std::string> session_recording_id;
    if (*job.segmentIndex == 0) session_recording_id = job.recordingId;
    auto registered = register_queued_segment(std::move(*session), app_data_dir, job,
                                              *job.segmentIndex, session_recording_id, app, slot);
    if (registered || registered.error() == kNoLongerSignedIn) continue;
    // Another registration failed while this one waited for it, and its
    // retry time is in the file.
    if (registered.error() == kRegistrationWaits) {
      registration_waits.insert(job.id);
      continue;
    }
    // The upload pass counts the failure of a job it takes; one waiting for
    // its manual start, or given up, keeps its retry time all the same.
    if (job.status == UploadStatus::Ready || job.attempts >= MAX_UPLOAD_ATTEMPTS)
      (void)record_failed_registration(app_data_dir, job.id, registered.error());
    else
      registration_failed.emplace(job.id, registered.error());
  }

  for (const auto& listed_job : jobs) {
    if (listed_job.status == UploadStatus::Completed || listed_job.status == UploadStatus::Ready)
      continue;
    if (listed_job.attempts >= MAX_UPLOAD_ATTEMPTS) continue;
    if (!is_due(listed_job) || registration_waits.contains(listed_job.id)) continue;
    auto session = read_upload_session(*slot);
    if (!session) {
      emit_quietly(app, "upload://error", "Sign in to upload recordings.");
      break;
    }
    // Another worker's job waits for that worker to sign in again.
    if (!session_may_carry(app_data_dir, listed_job, *session)) continue;
    auto progress = [&app](const UploadJob& job) { emit_upload_progress(app, job); };
    // One registration per attempt: one that failed in this pass is this
    // attempt's failure, not sent again a moment later.
    auto failed = registration_failed.find(listed_job.id);
    auto done = failed != registration_failed.end()
                    ? Status(err(failed->second))
                    : process_upload_job(std::move(*session), app_data_dir, listed_job.id, progress,
                                         app, slot);
    if (done) {
      emit_quietly(app, "upload://completed", listed_job.id);
      post_tooltip_refresh(app);
      call_hook(app_hooks().exit_if_work_done, app);
      continue;
    }
    const std::string& error = done.error();
    // Its worker signed out (or another signed in) while it ran: not the
    // job's failure; it goes on when that worker is back.
    // Or the job waits for the retry time of a registration that failed
    // meanwhile, counted there.
    if (error == kNoLongerSignedIn || error == kRegistrationWaits) continue;
    if (auto reloaded = load_job(app_data_dir, listed_job.id)) {
      UploadJob job = std::move(reloaded).value();
      if (error.find("UPLOAD_URL_EXPIRED") != std::string::npos) {
        // Not the job's fault: a fresh session on the next pass.
        job.uploadUrl.reset();
        job.uploadUrlCreatedAt.reset();
        (void)save_job(app_data_dir, job);
        emit_upload_progress(app, job);
        continue;
      }
      job.status = UploadStatus::Failed;
      job.attempts += 1;
      job.lastError = error;
      if (job.attempts >= 1 && job.attempts <= RETRY_DELAYS_MS.size())
        job.nextRetryAt = std::to_string(unix_now_ms() + RETRY_DELAYS_MS[job.attempts - 1]);
      else
        job.nextRetryAt.reset();
      (void)save_job(app_data_dir, job);
      emit_upload_progress(app, job);
    }
    emit_quietly(app, "upload://failed",
                 nlohmann::json{{"error", error}, {"jobId", listed_job.id}});
  }

  post_tooltip_refresh(app);
  call_hook(app_hooks().exit_if_work_done, app);
}

void run_upload_worker(WakeReceiver receiver, const shell::AppHandle& app,
                       const std::filesystem::path& app_data_dir,
                       const std::shared_ptr<PassRunning>& pass_running,
                       const std::shared_ptr<UploadSessionSlot>& slot) {
  for (;;) {
    (void)receiver.wait_for(std::chrono::seconds(UPLOAD_WORKER_PERIOD_SECS));
    {
      std::lock_guard lock(pass_running->mutex);
      if (pass_running->running) continue;
      pass_running->running = true;
    }
    try {
      run_upload_pass(app, app_data_dir, slot);
    } catch (...) {
      // A pass that threw must not end the worker: the next wake tries again.
    }
    std::lock_guard lock(pass_running->mutex);
    pass_running->running = false;
  }
}

UploadWorkerHandles start_upload_worker(const shell::AppHandle& app,
                                        const std::filesystem::path& app_data_dir,
                                        std::shared_ptr<UploadSessionSlot> slot) {
  auto [wake_sender, receiver] = make_wake_channel();
  auto pass_running = std::make_shared<PassRunning>();
  // Without its thread the jobs wait on disk for the next start, which finds them.
  auto started = platform::start_thread("upload-worker", run_upload_worker, std::move(receiver),
                                        app, app_data_dir, pass_running, std::move(slot));
  if (started) started->detach();
  return {std::move(wake_sender), std::move(pass_running)};
}

}  // namespace quorvel::upload
