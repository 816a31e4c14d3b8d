#include "upload/segment_registration.hpp"

#include "upload/api_client.hpp"
#include "upload/pending_store.hpp"

namespace quorvel::upload {

Result<RegisteredSegment> register_queued_segment(
    UploadSession session, const std::filesystem::path& app_data_dir, const UploadJob& job,
    std::uint32_t segment_index, const std::optional<std::string>& session_recording_id,
    std::optional<shell::AppHandle> app, std::shared_ptr<UploadSessionSlot> slot) {
  auto client = open_api_client(std::move(session), std::move(app), std::move(slot));
  if (!client) return std::move(client).take_error();
  auto id = register_segment(*client, job, segment_index, session_recording_id);
  if (!id) return std::move(id).take_error();
  // The file may have changed since the caller read it: change only what the
  // registration decides.
  auto fresh = load_job(app_data_dir, job.id);
  if (!fresh) return std::move(fresh).take_error();
  fresh->recordingId = *id;
  fresh->timeRegistered = true;
  fresh->segmentIndex = segment_index;
  if (auto saved = save_job(app_data_dir, *fresh); !saved) return std::move(saved).take_error();
  return RegisteredSegment{std::move(id).value(), std::move(fresh).value()};
}

}  // namespace quorvel::upload
