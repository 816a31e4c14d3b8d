#include "upload/pipeline.hpp"

#include <limits>

#include "upload/api_client.hpp"
#include "upload/drive_upload.hpp"
#include "upload/hand_over.hpp"
#include "upload/pending_store.hpp"
#include "upload/segment_registration.hpp"

namespace quorvel::upload {

std::optional<UnixMillis> parse_unsigned_millis(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto first = text.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "" : text.substr(first);
  // Past 2^128 - 1 a text is no time at all: the job is due, its upload URL old.
  constexpr std::string_view kLargest = "340282366920938463463374607431768211455";
  if (digits.size() > kLargest.size() || (digits.size() == kLargest.size() && digits > kLargest))
    return std::nullopt;
  constexpr UnixMillis kFarthest = std::numeric_limits<UnixMillis>::max();
  UnixMillis value = 0;
  for (char c : digits) {
    const auto digit = static_cast<UnixMillis>(c - '0');
    if (value > (kFarthest - digit) / 10) return kFarthest;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// True when the stored upload URL is older than an hour.
bool upload_url_expired(const UploadJob& job) {
  if (!job.uploadUrlCreatedAt) return false;
  const UnixMillis now = unix_now_ms();
  const UnixMillis created = parse_unsigned_millis(*job.uploadUrlCreatedAt).value_or(0);
  const UnixMillis age = now > created ? now - created : 0;
  return age > UPLOAD_URL_MAX_AGE_MS;
}

// Writes the offset Drive confirmed into the job file, and nothing else:
// a command may have changed the file since this run read it.
Status keep_drive_offset(const std::filesystem::path& app_data_dir, const UploadJob& job) {
  auto update = lock_job_updates();
  auto current = load_job(app_data_dir, job.id);
  if (!current) return std::move(current).take_error();
  // A file that no longer names this session is no longer this upload's.
  if (current->uploadUrl != job.uploadUrl) return {};
  current->bytesUploaded = job.bytesUploaded;
  current->percent = job.percent;
  // Not flushed: an offset lost to a power cut is asked of Drive again (the
  // kept session's status query), and a flush per chunk slowed the upload.
  return save_job(app_data_dir, *current, json::Flush::No);
}

}  // namespace

Status process_upload_job(UploadSession session, const std::filesystem::path& app_data_dir,
                          const std::string& job_id, const ProgressCallback& progress,
                          std::optional<shell::AppHandle> app,
                          std::shared_ptr<UploadSessionSlot> slot) {
  auto loaded = load_job(app_data_dir, job_id);
  if (!loaded) return std::move(loaded).take_error();
  UploadJob job = std::move(loaded).value();
  if (job.status == UploadStatus::Completed) return {};

  auto opened = open_api_client(std::move(session), std::move(app), std::move(slot));
  if (!opened) return std::move(opened).take_error();
  ApiClient& client = *opened;

  auto report = [&] {
    if (progress) progress(job);
  };
  auto save = [&]() -> Status { return save_job(app_data_dir, job); };

  // Registration.
  if (job.segmentIndex && !(job.timeRegistered && job.recordingId)) {
    // The scan may be registering the job, or may have while this run waited.
    RegistrationClaim claim(job.id);
    auto current = load_job(app_data_dir, job_id);
    if (!current) return std::move(current).take_error();
    job = std::move(current).value();
    if (job.segmentIndex && !(job.timeRegistered && job.recordingId)) {
      // The scan's registration failed meanwhile, its answer perhaps lost:
      // the repeat waits for the retry time it left.
      if (job.nextRetryAt) {
        const auto at = parse_unsigned_millis(*job.nextRetryAt);
        if (at && unix_now_ms() < *at) return err(kRegistrationWaits);
      }
      std::optional<std::string> session_recording_id;
      if (*job.segmentIndex == 0 && job.recordingId) session_recording_id = job.recordingId;
      auto id = register_segment(client, job, *job.segmentIndex, session_recording_id);
      if (!id) return std::move(id).take_error();
      job.recordingId = std::move(id).value();
      job.timeRegistered = true;
      if (auto s = save(); !s) return s;
    }
  } else if (!job.segmentIndex && !job.recordingId) {
    job.status = UploadStatus::Creating;
    report();
    if (auto s = save(); !s) return s;
    auto id = create_recording(client, job);
    if (!id) return std::move(id).take_error();
    job.recordingId = std::move(id).value();
    if (auto s = save(); !s) return s;
  }

  // Stage: the back end learns the final length and size on every run.
  if (job.recordingId && job.durationSeconds != 0) {
    if (auto staged = stage_recording(client, *job.recordingId, job); !staged) return staged;
  }
  if (!job.recordingId) return err("Recording was not registered for upload.");
  const std::string recording_id = *job.recordingId;

  auto complete = [&]() -> Status {
    job.status = UploadStatus::Completed;
    job.percent = 100;
    report();
    if (auto s = save(); !s) return s;
    return remove_job_dir(app_data_dir, job.id);
  };

  // Verify. A failure is no reason to stop: the upload road is always safe.
  bool needs_upload = true;
  bool needs_finalize = true;
  auto verified = verify_upload(client, recording_id);
  if (!verified && verified.error().find("401") != std::string::npos) {
    if (refresh_session(client)) verified = verify_upload(client, recording_id);
  }
  if (verified) {
    if (verified->driveFileId) job.driveFileId = verified->driveFileId;
    needs_upload = verified->needsUpload;
    needs_finalize = verified->needsFinalize;
  }

  if (!needs_upload) {
    if (!needs_finalize) return complete();
    if (!job.driveFileId) return err("Drive file id missing for finalize");
    job.status = UploadStatus::Finalizing;
    report();
    if (auto s = save(); !s) return s;
    if (auto f = finalize_remote_recording(client, recording_id, *job.driveFileId,
                                           job.fileSizeBytes, job.durationSeconds);
        !f)
      return f;
    return complete();
  }

  // Upload URL age.
  if (job.uploadUrl && upload_url_expired(job)) {
    job.uploadUrl.reset();
    job.uploadUrlCreatedAt.reset();
    if (auto s = save(); !s) return s;
  }
  // A session kept from an earlier run may hold bytes the job file does not know of.
  const DriveResume resume = job.uploadUrl ? DriveResume::AskFirst : DriveResume::FromJob;
  // Upload session.
  if (!job.uploadUrl) {
    job.status = UploadStatus::Uploading;
    report();
    auto url = request_upload_session(client, recording_id, job);
    if (!url) return std::move(url).take_error();
    job.uploadUrl = std::move(url).value();
    job.uploadUrlCreatedAt = now_millis_text();
    // A new session holds nothing: the offset an earlier one confirmed is not its.
    job.bytesUploaded = 0;
    job.percent = 0;
    if (auto s = save(); !s) return s;
  }
  // Drive upload.
  job.status = UploadStatus::Uploading;
  report();
  auto file_id = drive_upload(client, job, resume, [&](const UploadJob& confirmed) {
    return keep_drive_offset(app_data_dir, confirmed);
  });
  if (!file_id) return std::move(file_id).take_error();
  report();
  job.driveFileId = std::move(file_id).value();
  if (auto s = save(); !s) return s;

  // Finalise.
  job.status = UploadStatus::Finalizing;
  job.percent = 99;
  report();
  if (auto s = save(); !s) return s;
  if (auto f = finalize_remote_recording(client, recording_id, *job.driveFileId, job.fileSizeBytes,
                                         job.durationSeconds);
      !f)
    return f;
  job.status = UploadStatus::Completed;
  job.percent = 100;
  job.lastError.reset();
  report();
  if (auto s = save(); !s) return s;
  return remove_job_dir(app_data_dir, job.id);
}

}  // namespace quorvel::upload
