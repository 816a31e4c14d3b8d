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
// Removes the job's folder with everything in it (finishing a copying move
// first, see enqueue_recording); an absent folder is no error.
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

// What a job records of the recording it queues.
struct RecordingToQueue {
  std::uint64_t durationSeconds = 0;
  std::string startedAt;
  std::string endedAt;
  std::optional<std::string> shiftId;
  std::optional<std::string> recordingId;
  // A recorder's segment; none for a recording of its own.
  std::optional<std::uint32_t> segmentIndex;
  bool autoUpload = true;
};

// Moves `file` into a new job folder, writes its job ("pending" with
// `autoUpload`, else "ready") and, for a pending job, wakes the worker once.
// Across file systems the move is a copy, and the source is deleted only
// after the job file is written; until then the folder holds a marker naming
// the source, so that after a kill the start-up scan keeps exactly one of
// the two. When the job cannot be written, the recording stays (or is
// renamed back) at `file` and the folder goes; so does the folder of any
// enqueue that fails before.
Result<UploadJob> enqueue_recording(const std::filesystem::path& app_data_dir,
                                    const std::filesystem::path& file,
                                    const RecordingToQueue& recording,
                                    const WakeSender& wake_sender);
// The same for a file the caller has opened and checked; a name that no
// longer holds that file when it is moved gives "Invalid recording path."
// and nothing is queued. A job that cannot be written after a rename leaves
// the folder for the start-up adoption.
Result<UploadJob> enqueue_recording(const std::filesystem::path& app_data_dir,
                                    platform::PlainFile file, const RecordingToQueue& recording,
                                    const WakeSender& wake_sender);

// The start-up scan of the job folders a kill left unsettled. Folders with
// "recording.mp4" (always whole, see enqueue_recording) and no "job.json",
// untouched since `before_ms` (Unix ms) so that no enqueue of this run is
// ever met, whatever thread this runs on: each gets its job ("pending" with
// `autoUpload`, else "ready"), its end being the file's last write and its
// length the MP4's own, or, for a recorder's segment, the job the enqueue
// meant to write; one wake when a pending job was written. Such folders left
// empty, holding only an unfinished copy, or cut off in a copying move whose
// source still holds the recording, are removed. Folders with a job file: a
// copying move is finished, and a completed job's folder removed.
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
// start_upload_job for every listed "ready" job, in list order, with the
// files flushed together and one wake for all; the count started, or the
// first error (jobs started before it stay started).
Result<std::uint32_t> start_all_ready_jobs(const std::filesystem::path& app_data_dir,
                                           const WakeSender& wake_sender);
// Whatever its status: "pending", 0 attempts, error and retry time cleared;
// then one wake.
Result<UploadJob> reset_job_for_retry(const std::filesystem::path& app_data_dir,
                                      std::string_view job_id, const WakeSender& wake_sender);

}  // namespace quorvel::upload
