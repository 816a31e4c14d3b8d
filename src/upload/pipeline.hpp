// Drives one queued job from wherever it stands to completed: registration,
// stage, verify, upload session, Drive upload, finalise, folder removal.
// Every step that succeeded is in the job file, so a rerun resumes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/unix_millis.hpp"
#include "shell/app_handle.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

inline constexpr std::uint64_t UPLOAD_URL_MAX_AGE_MS = 3'600'000;

using ProgressCallback = std::function<void(const UploadJob&)>;

Status process_upload_job(UploadSession session, const std::filesystem::path& app_data_dir,
                          const std::string& job_id, const ProgressCallback& progress,
                          std::optional<shell::AppHandle> app,
                          std::shared_ptr<UploadSessionSlot> slot);

// Reads an unsigned decimal text with an optional leading "+" (the stored
// times of a job); nullopt when it holds anything else or a number of 2^128 or
// more. A number past 64 bits stands for the farthest instant there is.
std::optional<UnixMillis> parse_unsigned_millis(std::string_view text);

}  // namespace quorvel::upload
