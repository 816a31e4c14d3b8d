// A recording's whole life on disk, from the recorder's raw segment to the
// removal of its uploaded job, and the start-up's settling of every step a
// kill or a power cut cut off. [name] is the kill point after a step
// (common/test_points.hpp).
//
// In the temporary folder (platform/temp_dir.hpp: the program's own folder
// "quorvel-<uid>", mode 0700, in a $TMPDIR no other user can rename entries
// in; recorder/ffmpeg/segment_paths.hpp names the files):
//
//   note        "quorvel-<session>.json" (recorder/recording_note.hpp), written
//               whole (a flushed copy renamed, the folder flushed) once FFmpeg
//               runs: the recording's start, shift and server id
//   raw         FFmpeg writes segment k as "quorvel-<session>-<k>.mkv"; nothing
//               of it is flushed by the program
//   remuxed     once segment k+1 exists, or in a final scan, the segment watcher
//               (recorder/raw_segment.hpp) remuxes it to
//               "quorvel-<session>-<k>.mp4", flushes the MP4 and its folder
//               [segment-remuxed], then removes the ".mkv" and flushes the
//               folder; a ".mkv" without a whole frame is only removed. A
//               segment whose ".mkv" is still there beside its MP4 (a kill
//               between the two) is remuxed again, by the watcher and by the
//               left-over scan alike, the new MP4 replacing the old
//   enqueue     the ".mp4" is handed over (below); a failed hand-over leaves it
//               in place, where the next scan takes it up again (or, when it
//               cannot be put back, in its job folder for the next start)
//   note gone   removed, not flushed, by a final scan that left no segment
//               behind
//
// A job folder `app_data_dir`/pending/<id>/, in the order enqueue_recording
// writes it:
//
//   made        the folder; pending/ flushed
//   owner       "owner.json": the worker the recording belongs to, when one is
//               known (pending_store.hpp); written whole, its folder flushed
//   next job    "job.next.json": the job the enqueue will write, without path or
//               size; written whole, its folder flushed, at best: a failed
//               write does not stop the enqueue (without it an orphan is
//               adopted as a recording of its own, its length from the MP4)
//   marked      "recording.source": the source's path; written the same way
//   moved       "recording.mp4" [enqueue-moved]. One file system: a second name
//               of the source [move-linked], the job folder flushed, the
//               source's name removed, its folder flushed. Two: copied as
//               "recording.mp4.part" and flushed [move-copied], then renamed,
//               not flushed (the job file's write flushes the folder)
//   saved       "job.json" written whole, its folder flushed: the commit point
//               [enqueue-saved]. A failed write or folder flush stops the
//               hand-over there: the recording goes back to its source's name
//               (one file system) or the copy goes and the source stays (two),
//               and the folder goes
//   source gone (two file systems) the source's name removed, its folder
//               flushed [move-source-removed]
//   done        "recording.source" and "job.next.json" removed, not flushed:
//               the next start removes them again [enqueue-done]; when the
//               source's removal may not last (a flush of its folder failed),
//               both stay for the next start
//   ".<name>.tmp.*" a whole write's copy of "job.next.json", "recording.source"
//               or "job.json" (and of every later save of the job), gone at
//               its rename
//
// The worker uploads the job and saves it "completed"; remove_job_dir then
// finishes a move, removes everything but "job.json", flushes the folder,
// and removes "job.json" and the folder.
//
// The invariant: exactly one copy of the recording counts. While the ".mkv"
// is there it counts (an MP4 beside it is made again), from its removal on
// the MP4: the ".mkv" is gone for good before the hand-over starts. Until
// "recording.mp4" exists the source counts; from then on the folder's copy
// counts, "job.json" or not, and a source still named by the marker is a
// leftover of the move. Only a marker
// naming one of the program's own recordings (own_recording.hpp) is
// followed; any other is removed, and nothing it names is touched.
//
// The next start (app/leftover_recovery.hpp), in this order:
//   1. adopt_orphaned_recordings, per job folder:
//      - no "recording.mp4" (made to moved): with a marker, the source it
//        names is moved in again (whatever its name) and the folder goes on
//        as below; without one, the folder goes with its own files, and a
//        source stays where it was (a segment is then queued by step 3);
//      - "recording.mp4", no "job.json" (moved to saved): "job.json" is
//        written from "job.next.json" (or, without one, from the MP4
//        itself), then as below;
//      - "job.json" and a marker (saved to done): the marked source goes
//        when it has the copy's size, then the marker and "job.next.json";
//      - "job.json" of a completed job: the folder goes (a cut-off removal);
//      - ".<name>.tmp.*" copies older than the start: removed, their writer
//        is dead.
//      A folder whose step fails stays as it is for the next start; the
//      others go on. Folders without "job.json" changed since the start are
//      left alone: they may be an enqueue of this run.
//   2. unsettled_sources: the sources that markers still name.
//   3. recover_leftover_segments (recorder/leftover_segments.hpp): every
//      ".mkv" and ".mp4" of a session before the start that step 2 does not
//      name is queued as above, with its note's data, a segment whose ".mkv"
//      is still there remuxed first (again, when its MP4 is there too);
//      notes whose segments are all gone are removed.
//   4. The notes' ".quorvel-<session>.json.tmp.*" copies of the user's own,
//      of sessions before the start, are removed.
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
  // The worker who recorded it; none when no worker was known.
  std::optional<std::string> owner;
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
// One wake when a pending job was written. A folder whose step fails (its
// job file cannot be written, say) stays as it is for the next start, and
// the others go on. Gives the adopted jobs; an error only when the queue's
// folder cannot be made.
Result<std::vector<UploadJob>> adopt_orphaned_recordings(const std::filesystem::path& app_data_dir,
                                                         std::uint64_t before_ms, bool autoUpload,
                                                         const WakeSender& wake_sender);

// The sources that job folders still name in their marker, a folder that
// is not settled yet (one an adoption could not settle, or an enqueue under
// way): they are the folders' to take, never a left-over's.
Result<std::vector<std::filesystem::path>> unsettled_sources(
    const std::filesystem::path& app_data_dir);

}  // namespace quorvel::upload
