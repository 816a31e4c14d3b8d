// Commands over the upload queue. The one-shot Drive upload registers
// itself beside these.
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_runtime.hpp"
#include "app/command_table.hpp"
#include "json/text_file.hpp"
#include "json/writer.hpp"
#include "upload/drive_upload.hpp"
#include "upload/hand_over.hpp"
#include "upload/own_recording.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::app {

namespace {

namespace fs = std::filesystem;
using upload::UploadState;

Result<std::shared_ptr<UploadState>> upload_state(const CommandContext& ctx) {
  return ctx.state<UploadState>("uploadState");
}

// The page may only hand over the program's own recordings, the rule of the
// one-shot Drive upload (open_own_recording). Any other path would let the
// page move an arbitrary file of the user's into the queue and upload it; the
// file queued is the one the rule opened.
Result<std::string> enqueue_upload_job(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  auto path = ctx.args.required_string("path");
  if (!path) return std::move(path).take_error();
  auto durationSeconds = ctx.args.required_u64("durationSeconds");
  if (!durationSeconds) return std::move(durationSeconds).take_error();
  auto startedAt = ctx.args.required_string("startedAt");
  if (!startedAt) return std::move(startedAt).take_error();
  auto endedAt = ctx.args.required_string("endedAt");
  if (!endedAt) return std::move(endedAt).take_error();
  auto shiftId = ctx.args.optional_string("shiftId");
  if (!shiftId) return std::move(shiftId).take_error();
  auto recordingId = ctx.args.optional_string("recordingId");
  if (!recordingId) return std::move(recordingId).take_error();
  platform::OpenFailure why;
  auto recording = upload::open_own_recording(*path, &why);
  if (!recording) {
    if (why.refused) return std::move(recording).take_error();
    return err("Unable to move recording into pending queue: " + json::os_error_text(why.code));
  }
  const auto& s = **state;
  // The page queues what its signed-in worker recorded.
  std::optional<std::string> owner;
  if (auto session = upload::read_upload_session(*s.session_slot);
      session && !session->userId.empty())
    owner = session->userId;
  // Always "pending": the stored preference applies to recorded segments only.
  auto job = upload::enqueue_recording(s.app_data_dir, std::move(recording).value(),
                                       {.durationSeconds = *durationSeconds,
                                        .startedAt = std::move(*startedAt),
                                        .endedAt = std::move(*endedAt),
                                        .shiftId = std::move(*shiftId),
                                        .recordingId = std::move(*recordingId),
                                        .autoUpload = true,
                                        .owner = std::move(owner)},
                                       s.wake_sender);
  if (!job) return std::move(job).take_error();
  return upload::upload_job_to_json(*job);
}

Result<std::string> list_upload_jobs(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  auto jobs = upload::list_jobs((*state)->app_data_dir);
  if (!jobs) return std::move(jobs).take_error();
  std::vector<std::string> items;
  items.reserve(jobs->size());
  for (const auto& job : *jobs) items.push_back(upload::upload_job_to_json(job));
  return json::json_array(items);
}

Result<std::string> pending_upload_count(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  return std::to_string(upload::count_pending_jobs((*state)->app_data_dir));
}

Result<std::string> start_upload_job_cmd(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  auto jobId = ctx.args.required_string("jobId");
  if (!jobId) return std::move(jobId).take_error();
  auto job = upload::start_upload_job((*state)->app_data_dir, *jobId, (*state)->wake_sender);
  if (!job) return std::move(job).take_error();
  return upload::upload_job_to_json(*job);
}

// The run goes beside the serial command thread: over a long queue it takes
// a while, and no other command or the window may wait for it. A click is
// taken on the command thread, in its order with the other commands: one
// that comes while a run is under way joins that run and is answered with
// its result when it ends. It holds no thread meanwhile, so clicks on a long
// queue never keep a stop or a start waiting, and two runs never fight over
// the same jobs.
struct UploadAllRun {
  std::mutex mutex;
  bool running = false;
  std::vector<shell::Responder> waiting;  // the clicks the run answers
};

void run_upload_all(UploadAllRun& run, const std::shared_ptr<UploadState>& state) {
  Result<std::uint32_t> started = err("command `start_all_ready_uploads_cmd` failed");
  try {
    started = upload::start_all_ready_jobs(state->app_data_dir, state->wake_sender);
  } catch (const std::exception& e) {
    started = err(std::string("command `start_all_ready_uploads_cmd` failed: ") + e.what());
  } catch (...) {
  }
  std::vector<shell::Responder> answers;
  {
    std::lock_guard lock(run.mutex);
    answers.swap(run.waiting);
    run.running = false;
  }
  for (const auto& click : answers) {
    if (started) {
      click.resolve_json(std::to_string(*started));
    } else {
      click.reject(started.error());
    }
  }
}

void start_all_ready_uploads_cmd(const CommandContext& ctx, const shell::Responder& answer) {
  auto state = upload_state(ctx);
  if (!state) return answer.reject(state.error());
  static auto* run = new UploadAllRun;  // never destroyed: a run may outlive the exit
  {
    std::lock_guard lock(run->mutex);
    run->waiting.push_back(answer);
    if (run->running) return;
    run->running = true;
  }
  asio::post(task_pool(), [state = std::move(state).value()] { run_upload_all(*run, state); });
}

Result<std::string> retry_upload_job(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  auto jobId = ctx.args.required_string("jobId");
  if (!jobId) return std::move(jobId).take_error();
  auto job = upload::reset_job_for_retry((*state)->app_data_dir, *jobId, (*state)->wake_sender);
  if (!job) return std::move(job).take_error();
  return upload::upload_job_to_json(*job);
}

}  // namespace

void add_queue_commands(CommandList& table) {
  table.push_back({"enqueue_upload_job", CommandKind::Sync, enqueue_upload_job});
  table.push_back({"list_upload_jobs", CommandKind::Sync, list_upload_jobs});
  table.push_back({"pending_upload_count", CommandKind::Sync, pending_upload_count});
  table.push_back({"start_upload_job_cmd", CommandKind::Sync, start_upload_job_cmd});
  table.push_back(
      {"start_all_ready_uploads_cmd", CommandKind::Sync, nullptr, start_all_ready_uploads_cmd});
  table.push_back({"retry_upload_job", CommandKind::Sync, retry_upload_job});
  table.push_back({"upload_recording_to_drive", CommandKind::Sync, [](const CommandContext& ctx) {
                     return upload::upload_recording_to_drive(ctx.args);
                   }});
}

}  // namespace quorvel::app
