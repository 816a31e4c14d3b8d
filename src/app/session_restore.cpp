#include "app/session_restore.hpp"

#include "common/log.hpp"
#include "settings/settings_files.hpp"

namespace quorvel::app {

void restore_upload_session(const std::filesystem::path& app_data_dir,
                            upload::UploadSessionSlot& slot,
                            const upload::WakeSender& wake_sender) {
  // Nothing writes them yet: what a killed run left is stale.
  settings::remove_stale_settings_copies(app_data_dir);
  // Both are always read; the session's other fields are not kept.
  auto session = settings::load_stored_session(app_data_dir);
  auto api_base = settings::load_api_base(app_data_dir);
  if (!session || !api_base) return;
  upload::write_upload_session(slot,
                               {std::move(*api_base), std::move(session->accessToken),
                                std::move(session->refreshToken), std::move(session->userId)});
  upload::wake_upload_worker(wake_sender);
}

upload::PersistRenewal persist_renewals_in(const std::filesystem::path& app_data_dir) {
  return [app_data_dir](const upload::RenewedTokens& r) {
    auto written = settings::renew_stored_session(
        app_data_dir, {r.userId, r.spentRefreshToken, r.accessToken, r.refreshToken, r.expiresAt});
    if (!written) log::error("Failed to keep the renewed session: " + written.error());
  };
}

}  // namespace quorvel::app
