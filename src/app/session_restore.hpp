// Start-up: the stored session refills the upload session slot, and the
// token owner's renewals are written back into it.
#pragma once

#include <filesystem>

#include "upload/upload_session.hpp"

namespace quorvel::app {

// Removes the stale copies of the settings files; when both the stored
// session and the API base load, fills the slot with the API base, the two
// tokens and the user id (the lineage found at start-up) and wakes the
// worker once.
void restore_upload_session(const std::filesystem::path& app_data_dir,
                            upload::UploadSessionSlot& slot, const upload::WakeSender& wake_sender);

// The token owner's persist hook: a renewal goes into "desktop-session.json"
// (compare-and-set on the spent token and the user, flushed) before anything
// uses it, so that neither a restart nor a power cut finds a spent token
// there. A failed write is logged; the renewal stands in memory.
upload::PersistRenewal persist_renewals_in(const std::filesystem::path& app_data_dir);

}  // namespace quorvel::app
