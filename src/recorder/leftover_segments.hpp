// Segments a previous run of the program left in the temporary folder when
// it ended without handing them over (killed while recording or in the
// middle of a hand-over): step 3 of the start's recovery in
// upload/hand_over.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "recorder/upload_queue.hpp"
#include "upload/upload_job.hpp"

namespace quorvel::recorder {

struct LeftoverScan {
  // Only sessions launched before this instant (Unix ms) are taken: they
  // cannot belong to a recording of this run.
  std::uint64_t before_ms = 0;
  // A file written to within `settle` may still have a writer (the old run's
  // FFmpeg finishing after its parent died); it is looked at again until it
  // rests, for at most `max_wait`, and else left for the next start.
  std::chrono::milliseconds settle{3000};
  std::chrono::milliseconds max_wait{30000};
  // Files that unsettled job folders name as their source
  // (upload::unsettled_sources): not left-overs, and never queued here.
  std::vector<std::filesystem::path> held;
};

struct RecoveredSegment {
  upload::UploadJob job;
  std::uint32_t segment_index = 0;
};

// Every "quorvel-<session>-<index>" .mkv and .mp4 of the user's own in the
// temporary folder, in session and index order: the Matroska file is remuxed
// (again, when a remux was under way), removed once its MP4 is on disk, and
// the MP4 queued. With its recording's note (recording_note.hpp) segment k is
// queued as segment k of that recording: its shift, the server recording id
// on segment 0, k hours after the recording's start. Without one, it is a
// recording of its own that starts k hours after the session's launch. Either
// lasts what its MP4 says. A Matroska file without a whole frame is removed.
// A file that fails stays for the next start; the others go on. Notes whose
// segments are all gone are removed.
std::vector<RecoveredSegment> recover_leftover_segments(const LeftoverScan& scan,
                                                        UploadQueue& queue);

}  // namespace quorvel::recorder
