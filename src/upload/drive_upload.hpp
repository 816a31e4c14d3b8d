// Google Drive resumable uploads: the queue's chunked upload of one job and
// the one-shot upload of a temporary recording file.
#pragma once

#include <cstdint>
#include <functional>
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

// Whether the session may hold bytes already: one stored by an earlier run
// is asked where it stands ("Content-Range: bytes */size") before any chunk.
enum class DriveResume { FromJob, AskFirst };

// Called with the job whenever Drive confirms the count of bytes it holds
// (short of the whole file): the caller keeps that offset. Its failure ends
// the upload.
using DriveOffsetKept = std::function<Status(const UploadJob&)>;

// Sends the job's file from Drive's offset on, one chunk at a time, and
// gives the Drive file id. Moves `bytesUploaded` and `percent` in memory;
// `kept` is told of each offset Drive confirmed. A 2xx counts as done only
// when its size is the file's, or, without one, when the bytes confirmed
// plus the one chunk that may have gone unconfirmed reach the file's size.
// A chunk whose answer is lost is followed by a status query, not sent again.
Result<std::string> drive_upload(ApiClient& client, UploadJob& job,
                                 DriveResume resume = DriveResume::FromJob,
                                 const DriveOffsetKept& kept = {});

// One PUT of a whole "quorvel-*.mp4" file that lies in the temporary folder.
Result<std::string> upload_file_to_drive(const std::string& path, const std::string& upload_url,
                                         const std::string& mime_type);

std::string drive_upload_result_to_json(const DriveUploadResult& result);

// The body of the command `upload_recording_to_drive` (`path`, `uploadUrl`,
// `mimeType`): {"id": …} or the upload's error text.
Result<std::string> upload_recording_to_drive(const json::ArgReader& args);

}  // namespace quorvel::upload
