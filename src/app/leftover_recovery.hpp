// Start-up hand-over of recordings a previous run left behind when it ended
// in the middle of handing them over: nothing recorded is lost to a crash.
#pragma once

#include <cstdint>
#include <memory>

#include "recorder/recording_state.hpp"
#include "shell/app_handle.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::app {

// On a thread of its own, since a remux takes seconds per hour of
// recording: job folders without their job file, then segments in the
// temporary folder. Only what dates from before `started_ms` (Unix ms, this
// run's start) is touched. Each queued recording is announced with
// "recording://segment-queued", so the page lists it, and the tray's text is
// refreshed; the program does not end by itself while this runs.
void recover_leftover_recordings(const shell::AppHandle& app, std::uint64_t started_ms,
                                 const std::shared_ptr<recorder::RecordingState>& recording,
                                 const upload::UploadState& upload_state);

}  // namespace quorvel::app
