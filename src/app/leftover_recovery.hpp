// Start-up hand-over of recordings a previous run left behind when it ended
// in the middle of handing them over: nothing recorded is lost to a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "recorder/leftover_segments.hpp"
#include "recorder/recording_state.hpp"
#include "recorder/upload_queue.hpp"
#include "shell/app_handle.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::app {

struct RecoveredRecording {
  upload::UploadJob job;
  std::optional<std::uint32_t> segment_index;  // a left-over segment's
};

// The whole recovery, here and now, in its one order (upload/hand_over.hpp):
// the job folders first, since a move cut off after its job file was written
// may still have its source in the temporary folder, which the left-over
// scan would otherwise queue a second time; then the left-over segments but
// the sources that unsettled job folders still name; then the dead writers'
// temporary copies of recording notes. Only what dates from before
// `scan.before_ms` is touched.
std::vector<RecoveredRecording> recover_leftovers_now(const upload::UploadState& upload_state,
                                                      recorder::UploadQueue& queue,
                                                      const recorder::LeftoverScan& scan);

// recover_leftovers_now on a thread of its own, since a remux takes seconds per hour of
// recording: job folders without their job file, then segments in the
// temporary folder. Only what dates from before `started_ms` (Unix ms, this
// run's start) is touched. Each queued recording is announced with
// "recording://segment-queued", so the page lists it, and the tray's text is
// refreshed; the program does not end by itself while this runs.
void recover_leftover_recordings(const shell::AppHandle& app, std::uint64_t started_ms,
                                 const std::shared_ptr<recorder::RecordingState>& recording,
                                 const upload::UploadState& upload_state);

// The ids of the jobs the hand-over queued that no page has been told of, in
// the order queued; told once: the next call gives only later ones. Events
// sent before the page listened are lost, and the hand-over often ends
// before the page is up, so the page asks ("take_recovered_jobs").
std::vector<std::string> take_recovered_jobs(recorder::RecordingState& recording);

}  // namespace quorvel::app
