// The on-disk upload queue's job records: `app_data_dir`/pending/<job id>/
// job.json beside its recording (how a recording gets there and how its
// folder goes: hand_over.hpp). The folder tree is the queue; nothing is
// cached, every listing reads every job file again. Job files carry no file
// lock; this process's read-change-write updates hold lock_job_updates, and
// each save replaces "job.json" whole so that a reader never meets half a file.
// A save is flushed to disk where its loss would lose or repeat something (a
// new job, a registration's record, an upload session, a failed attempt's
// retry time); a status a click sets is not: after a power cut the click is
// made again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "json/text_file.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

// An OS error in the program's own words ("… (os error N)"); any other its message.
std::string error_code_text(const std::error_code& ec);

// `app_data_dir`/pending; touches no file.
std::filesystem::path pending_dir(const std::filesystem::path& app_data_dir);
// Creates `app_data_dir`/pending with any missing parents; when it made it,
// its parent is flushed, so that the job folders in it can last.
Status ensure_pending_dir(const std::filesystem::path& app_data_dir);
// `app_data_dir`/pending/<job id>/job.json; touches no file.
std::filesystem::path job_file_path(const std::filesystem::path& app_data_dir,
                                    std::string_view job_id);

// Every operation taking a job id refuses one that is not a plain folder
// name (check_job_id) before touching any file.
Result<UploadJob> load_job(const std::filesystem::path& app_data_dir, std::string_view job_id);
// Writes to the folder named by `job.id`, creating it when missing.
Status save_job(const std::filesystem::path& app_data_dir, const UploadJob& job,
                json::Flush flush = json::Flush::ToDisk);
// The worker a job belongs to: "owner.json" ({"userId": …}) beside its job
// file, written before it. None for a job queued without one (by an older
// build, or from a recording started with no worker known): such a job goes
// under whoever is signed in. An owner file that does not read is an error,
// and its job waits rather than go under the wrong worker.
inline constexpr const char* kJobOwnerName = "owner.json";
Result<std::optional<std::string>> load_job_owner(const std::filesystem::path& app_data_dir,
                                                  std::string_view job_id);
// Written whole and flushed, in the job's folder.
Status save_job_owner(const std::filesystem::path& app_data_dir, std::string_view job_id,
                      const std::string& user_id);
// Every loadable job except completed ones, by `createdAt` compared as text
// (stable: equal keys keep folder order). Entries that are not folders or do
// not load are skipped; a job file that is there but does not load is logged
// once per folder in a run.
Result<std::vector<UploadJob>> list_jobs(const std::filesystem::path& app_data_dir);
// The attempts after which a failed job is given up.
inline constexpr std::uint32_t MAX_UPLOAD_ATTEMPTS = 5;

// Not completed and not given up ("failed" with MAX_UPLOAD_ATTEMPTS or more attempts).
bool is_pending_job(const UploadJob& job);
// Pending jobs among those listed; 0 when listing fails.
std::uint64_t count_pending_jobs(const std::filesystem::path& app_data_dir);

// "{date} · {start}–{end} · {seconds}s" from local times "YYYY-MM-DDTHH:MM:SS".
std::string recording_label(std::string_view startedAt, std::string_view endedAt,
                            std::uint64_t durationSeconds);

// Held by this process's short read-change-write updates of one job file
// (a manual start, a retry, a registration's result), so that one of them
// never writes back a copy read before another's write.
std::unique_lock<std::mutex> lock_job_updates();

// A "ready" job becomes "pending" (error and retry time cleared, and the
// attempts of one whose registration was given up set back to 0, or the
// worker would never take it) and the worker is woken; any other status: "Only ready chunks can be uploaded
// manually.", except a job that the "Upload all" under way started: the
// click joins that run and gets the job as the run left it.
Result<UploadJob> start_upload_job(const std::filesystem::path& app_data_dir,
                                   std::string_view job_id, const WakeSender& wake_sender);
// start_upload_job for every listed "ready" job, in list order, written in
// batches and one wake for all; the count started, or the first write's
// error (jobs started before it stay started). A listed job that is no
// longer ready when its turn comes (a row's click started it), or no longer
// loads (uploaded and removed meanwhile), is skipped.
Result<std::uint32_t> start_all_ready_jobs(const std::filesystem::path& app_data_dir,
                                           const WakeSender& wake_sender);
// Whatever its status: "pending", 0 attempts, error and retry time cleared;
// then one wake.
Result<UploadJob> reset_job_for_retry(const std::filesystem::path& app_data_dir,
                                      std::string_view job_id, const WakeSender& wake_sender);

}  // namespace quorvel::upload
