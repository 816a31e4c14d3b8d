// The upload worker: one background thread that uploads the queue.
#pragma once

#include <filesystem>
#include <memory>

#include "shell/app_handle.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

struct UploadWorkerHandles {
  WakeSender wake_sender;
  std::shared_ptr<PassRunning> pass_running;
};

// Makes the wake channel and the pass flag and starts the worker thread,
// which owns the receiving end for the life of the process.
UploadWorkerHandles start_upload_worker(const shell::AppHandle& app,
                                        const std::filesystem::path& app_data_dir,
                                        std::shared_ptr<UploadSessionSlot> slot);

}  // namespace quorvel::upload
