// Google Drive resumable uploads: the queue's chunked upload of one job and
// the one-shot upload of a temporary recording file.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "json/command_args.hpp"
#include "upload/api_client.hpp"
#include "upload/upload_job.hpp"

namespace quorvel::upload {

inline constexpr std::uint64_t DRIVE_CHUNK_BYTES = 5'242'880;

struct DriveUploadResult {
  std::string id;
};

// Sends the job's file from `bytesUploaded` on, one chunk at a time, and
// gives the Drive file id. Moves `bytesUploaded` and `percent` in memory only.
Result<std::string> drive_upload(ApiClient& client, UploadJob& job);

// One PUT of a whole "quorvel-*.mp4" file that lies in the temporary folder.
Result<std::string> upload_file_to_drive(const std::string& path, const std::string& upload_url,
                                         const std::string& mime_type);

std::string drive_upload_result_to_json(const DriveUploadResult& result);

// The body of the command `upload_recording_to_drive` (`path`, `uploadUrl`,
// `mimeType`): {"id": …} or the upload's error text.
Result<std::string> upload_recording_to_drive(const json::ArgReader& args);

}  // namespace quorvel::upload
