// Start-up: the stored session refills the upload session slot.
#pragma once

#include <filesystem>

#include "upload/upload_session.hpp"

namespace quorvel::app {

// Removes the stale copies of the settings files; when both the stored
// session and the API base load, fills the slot with the API base and the two
// tokens and wakes the worker once.
void restore_upload_session(const std::filesystem::path& app_data_dir,
                            upload::UploadSessionSlot& slot, const upload::WakeSender& wake_sender);

}  // namespace quorvel::app
