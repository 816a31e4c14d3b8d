// The hand-over of a recording from the temporary folder into the queue, and
// the start-up's settling of every hand-over a kill or a power cut cut off.
//
// What a job folder `app_data_dir`/pending/<id>/ can hold, in the order an
// enqueue writes it (every step below is flushed, folder included, before
// the next one starts):
//
//   1. the folder itself                  made; pending/ flushed
//   2. "job.next.json"                    the job the enqueue will write, no path or size
//   3. "recording.source"                 marker: the source's path
//   4. "recording.mp4"                    one file system: a second name of the source,
//                                         then the source's name goes (its folder
//                                         flushed); two: copied as "recording.mp4.part",
//                                         flushed, renamed
//   5. "job.json"                         the job: the commit point
//   6. (two file systems) the source goes, its folder flushed
//   7. "recording.source", "job.next.json" removed
//   ".<name>.tmp.*"                       a replacing write's copy of 2, 3 or 5 (and of
//                                         every later save of 5); gone at its rename
//
// The removal of an uploaded job (remove_job_dir) takes everything but
// "job.json" first, flushes, then "job.json" and the folder.
//
// The invariant: exactly one copy of the recording counts. Until
// "recording.mp4" exists the source counts; from then on the folder's copy
// counts, "job.json" or not, and a source still named by the marker is a
// leftover of the move. Only a marker naming one of the program's own
// recordings (own_recording.hpp) is followed; any other is removed, and
// nothing it names is touched.
//
// The next start (adopt_orphaned_recordings), per state a kill leaves:
//   - no "recording.mp4" (steps 1-4): with a marker, the source it names is
//     moved in again (whatever its name) and the folder goes on as below;
//     without one, the folder goes with its own files, and a source stays
//     where it was (a segment is then queued by the left-over scan);
//   - "recording.mp4", no "job.json" (steps 4-5): "job.json" is written from
//     "job.next.json" (or, without one, from the MP4 itself), then as below;
//   - "job.json" and a marker (steps 5-7): the marked source goes when it
//     has the copy's size, then the marker and "job.next.json";
//   - "job.json" of a completed job: the folder goes (a cut-off removal);
//   - ".<name>.tmp.*" copies older than the start: removed, their writer is dead.
// Folders without "job.json" changed since the start are left alone: they
// may be an enqueue of this run. In the temporary folder, the recording
// notes' ".quorvel-<session>.json.tmp.*" copies of sessions before the start
// go too (see app/leftover_recovery).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/plain_file.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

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
// When the job cannot be written, the recording stays (or is renamed back)
// at `file` and the folder goes; so does the folder of any enqueue that
// fails before.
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

// Removes the job's folder with everything in it (finishing a copying move
// first); an absent folder is no error.
Status remove_job_dir(const std::filesystem::path& app_data_dir, std::string_view job_id);

// The start-up settling of the job folders, as the table above says, for
// folders untouched since `before_ms` (Unix ms) so that no enqueue of this
// run is ever met, whatever thread this runs on. An adopted job is "pending"
// with `autoUpload`, else "ready"; its end is the file's last write and its
// length the MP4's own, unless the enqueue left the job it meant to write.
// One wake when a pending job was written. Gives the adopted jobs.
Result<std::vector<UploadJob>> adopt_orphaned_recordings(const std::filesystem::path& app_data_dir,
                                                         std::uint64_t before_ms, bool autoUpload,
                                                         const WakeSender& wake_sender);

}  // namespace quorvel::upload
