// The upload worker: one background thread that uploads the queue.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "shell/app_handle.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

inline constexpr long UPLOAD_WORKER_PERIOD_SECS = 30;
// Delay after the 1st..4th failed attempt, indexed by the new attempts - 1.
inline constexpr std::array<std::uint64_t, 4> RETRY_DELAYS_MS = {5'000, 30'000, 120'000, 600'000};

struct UploadWorkerHandles {
  WakeSender wake_sender;
  std::shared_ptr<PassRunning> pass_running;
};

// Makes the wake channel and the pass flag and starts the worker thread,
// which owns the receiving end for the life of the process.
UploadWorkerHandles start_upload_worker(const shell::AppHandle& app,
                                        const std::filesystem::path& app_data_dir,
                                        std::shared_ptr<UploadSessionSlot> slot);

// The thread's body: waits for a wake (at most 30 s), then makes one pass.
// Never returns.
[[noreturn]] void run_upload_worker(WakeReceiver receiver, const shell::AppHandle& app,
                                    const std::filesystem::path& app_data_dir,
                                    const std::shared_ptr<PassRunning>& pass_running,
                                    const std::shared_ptr<UploadSessionSlot>& slot);

// One pass over the queue: the registration pass, then every due job.
void run_upload_pass(const shell::AppHandle& app, const std::filesystem::path& app_data_dir,
                     const std::shared_ptr<UploadSessionSlot>& slot);

// "upload://progress" with the job's compact JSON.
void emit_upload_progress(const shell::AppHandle& app, const UploadJob& job);

}  // namespace quorvel::upload
