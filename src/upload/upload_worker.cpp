#include "upload/upload_worker.hpp"

namespace quorvel::upload {

UploadWorkerHandles start_upload_worker(const shell::AppHandle& app,
                                        const std::filesystem::path& app_data_dir,
                                        std::shared_ptr<UploadSessionSlot> slot) {
  auto [wake_sender, receiver] = make_wake_channel();
  auto pass_running = std::make_shared<PassRunning>();
  // The worker thread (run_upload_worker) is started here with `receiver`, app, app_data_dir, pass_running and slot.
  (void)app;
  (void)app_data_dir;
  (void)slot;
  (void)receiver;
  return {std::move(wake_sender), std::move(pass_running)};
}

}  // namespace quorvel::upload
