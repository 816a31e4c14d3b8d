// The job the store benchmarks fill their queues with: an hour of a shift.
#pragma once

#include "upload/upload_job.hpp"

namespace quorvel::bench {

inline upload::UploadJob hour_job() {
  return upload::new_upload_job({.id = upload::new_job_id(),
                                 .label = "2024-05-02 · 09:00–10:00 · 3600s",
                                 .localPath = "/x/recording.mp4",
                                 .fileSizeBytes = 123456789,
                                 .durationSeconds = 3600,
                                 .startedAt = "2024-05-02T09:00:00",
                                 .endedAt = "2024-05-02T10:00:00",
                                 .shiftId = "shift-42"});
}

}  // namespace quorvel::bench
