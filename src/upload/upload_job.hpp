// The upload job record: one per recording file waiting for Google Drive,
// stored as "job.json" in the job's folder and sent to the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/record_reader.hpp"

namespace quorvel::upload {

enum class UploadStatus : std::uint8_t {
  Ready,    // waits for a manual start (automatic upload off)
  Pending,  // waits for the upload worker
  Creating,
  Uploading,
  Finalizing,
  Completed,
  Failed,
};

// "ready" ... "failed"
const char* upload_status_text(UploadStatus status);
// Exact, case-sensitive; otherwise "unknown variant `x`, expected one of `ready`, ...".
Result<UploadStatus> upload_status_from_text(std::string_view text);
// The status at a reader position: a string, or an object with one member
// naming the status and holding null.
Status upload_status_from_json(json::ValueIn& in, UploadStatus& out);

// Fields in declared order, which is also the order of the JSON members.
struct UploadJob {
  std::string id;
  std::string label;
  std::string localPath;
  std::string mimeType;
  std::uint64_t fileSizeBytes = 0;
  std::uint64_t durationSeconds = 0;
  std::string startedAt;
  std::string endedAt;
  std::optional<std::string> shiftId;
  UploadStatus status = UploadStatus::Pending;
  std::optional<std::string> recordingId;
  std::optional<std::string> uploadUrl;
  std::optional<std::string> uploadUrlCreatedAt;  // Unix ms, decimal
  std::optional<std::string> driveFileId;
  std::uint64_t bytesUploaded = 0;
  std::uint32_t attempts = 0;
  std::optional<std::string> lastError;
  std::optional<std::string> nextRetryAt;  // Unix ms, decimal
  std::string createdAt;                   // Unix ms, decimal; the queue's sort key (as text)
  std::uint8_t percent = 0;
  bool timeRegistered = false;
  std::optional<std::uint32_t> segmentIndex;

  bool operator==(const UploadJob&) const = default;
};

// A new job of the fields given (designated, in declaration order): its
// mimeType becomes "video/mp4" and its createdAt now, whatever they held.
UploadJob new_upload_job(UploadJob fields);

// The wall clock as Unix milliseconds in decimal; "0" before 1970.
std::string now_millis_text();

// Compact JSON (command results, "upload://progress").
std::string upload_job_to_json(const UploadJob& job);
// Indented JSON: the exact bytes of "job.json" (24 lines, no final line feed).
std::string upload_job_to_pretty_json(const UploadJob& job);
// Strict reader; errors end with " at line {} column {}".
Result<UploadJob> upload_job_from_json(std::string_view bytes);
// The 1-based field number `key` names, or none.
std::optional<std::size_t> upload_job_key(std::string_view key);

// Job ids name one folder directly inside "pending": not empty, not "." or
// "..", and free of "/", "\", ":" (and NUL, which no file name can hold).
bool is_plain_job_id(std::string_view id);
// The refusal for any other id.
Status check_job_id(std::string_view id);
// A random version-4 UUID, lower-case and hyphenated.
std::string new_job_id();

}  // namespace quorvel::upload
