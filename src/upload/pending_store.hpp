// The on-disk upload queue: `app_data_dir`/pending/<job id>/{job.json,
// recording.mp4}. The folder tree is the queue; nothing is cached, every
// listing reads every job file again. Job files carry no lock: the last
// writer wins, and each save replaces "job.json" whole so that a reader never
// meets half a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/plain_file.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

// Creates `app_data_dir`/pending with any missing parents.
Status ensure_pending_dir(const std::filesystem::path& app_data_dir);
// `app_data_dir`/pending/<job id>/job.json; touches no file.
std::filesystem::path job_file_path(const std::filesystem::path& app_data_dir,
                                    std::string_view job_id);

// Every operation taking a job id refuses one that is not a plain folder
// name (check_job_id) before touching any file.
Result<UploadJob> load_job(const std::filesystem::path& app_data_dir, std::string_view job_id);
// Writes to the folder named by `job.id`, creating it when missing.
Status save_job(const std::filesystem::path& app_data_dir, const UploadJob& job);
// Removes the job's folder with everything in it; an absent folder is no error.
Status remove_job_dir(const std::filesystem::path& app_data_dir, std::string_view job_id);

// Every loadable job except completed ones, by `createdAt` compared as text
// (stable: equal keys keep folder order). Entries that are not folders or do
// not load are skipped silently.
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

// Moves `recording` into a new job folder (rename, or copy and delete across
// file systems), writes its job ("pending" with `autoUpload`, else "ready")
// and, for a pending job, wakes the worker once. When the job cannot be
// written, the recording is moved back to `recording` and the folder removed.
Result<UploadJob> enqueue_recording(const std::filesystem::path& app_data_dir,
                                    const std::filesystem::path& recording,
                                    std::uint64_t durationSeconds, std::string startedAt,
                                    std::string endedAt, std::optional<std::string> shiftId,
                                    std::optional<std::string> recordingId,
                                    std::optional<std::uint32_t> segmentIndex, bool autoUpload,
                                    const WakeSender& wake_sender);
// The same for a file the caller has opened and checked; a name that no
// longer holds that file when it is moved gives "Invalid recording path."
// and nothing is queued. A job that cannot be written leaves the folder for
// the start-up adoption.
Result<UploadJob> enqueue_recording(const std::filesystem::path& app_data_dir,
                                    platform::PlainFile recording, std::uint64_t durationSeconds,
                                    std::string startedAt, std::string endedAt,
                                    std::optional<std::string> shiftId,
                                    std::optional<std::string> recordingId,
                                    std::optional<std::uint32_t> segmentIndex, bool autoUpload,
                                    const WakeSender& wake_sender);

// Job folders a crash left between the move of a recording and the write of
// its job file: "recording.mp4" (always whole, see enqueue_recording) and no
// "job.json". Only folders untouched since `before_ms` (Unix ms) are taken,
// so no enqueue of this run is ever met, whatever thread this runs on. Each gets its job ("pending" with
// `autoUpload`, else "ready"), its end being the file's last write and its
// length the MP4's own, or, for a recorder's segment, the job the enqueue
// meant to write; one wake when a pending job was written. Folders such
// a crash left empty, or holding only an unfinished copy, are removed.
Result<std::vector<UploadJob>> adopt_orphaned_recordings(const std::filesystem::path& app_data_dir,
                                                         std::uint64_t before_ms, bool autoUpload,
                                                         const WakeSender& wake_sender);

// Held by this process's short read-change-write updates of one job file
// (a manual start, a retry, a registration's result), so that one of them
// never writes back a copy read before another's write.
std::unique_lock<std::mutex> lock_job_updates();

// A "ready" job becomes "pending" (error and retry time cleared) and the
// worker is woken; any other status: "Only ready chunks can be uploaded manually."
Result<UploadJob> start_upload_job(const std::filesystem::path& app_data_dir,
                                   std::string_view job_id, const WakeSender& wake_sender);
// start_upload_job for every listed "ready" job, in list order; the count
// started, or the first error (jobs started before it stay started).
Result<std::uint32_t> start_all_ready_jobs(const std::filesystem::path& app_data_dir,
                                           const WakeSender& wake_sender);
// Whatever its status: "pending", 0 attempts, error and retry time cleared;
// then one wake.
Result<UploadJob> reset_job_for_retry(const std::filesystem::path& app_data_dir,
                                      std::string_view job_id, const WakeSender& wake_sender);

}  // namespace quorvel::upload
