// Shared pieces of the upload tests: job files and a session pointing at the
// development back end.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/dev_backend.hpp"
#include "support/temp_dir.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::testing {

// Each byte is the low 8 bits of one Mersenne Twister draw from `seed`, so equal arguments always
// give equal content and a test can compare an uploaded file byte for byte.
inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Missing parent folders are created first. The temporary stream writes in binary mode and closes
// at the end of the statement, so the file is complete when this returns.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The session's base is the development back end's address, with that back end's default token
// pair unless others are given.
inline upload::UploadSession session_for(const DevBackend& backend,
                                         std::string access = "dev-access-token",
                                         std::string refresh = "dev-refresh-token") {
  return {backend.base(), std::move(access), std::move(refresh)};
}

}  // namespace quorvel::testing

#include "upload/pending_store.hpp"

namespace quorvel::testing {

// Puts a job with a recording of `bytes` into the queue under `app_data_dir`.
inline upload::UploadJob queue_job(const std::filesystem::path& app_data_dir, const std::string& id,
                                   const std::string& bytes,
                                   std::optional<std::uint32_t> segment_index = std::nullopt,
                                   std::uint64_t duration = 3600) {
  // The recording sits under pending/<id>; the worker tests take the removal of this folder as the
  // sign that the job completed.
  auto folder = app_data_dir / "pending" / id;
  write_file(folder / "recording.mp4", bytes);
  auto job = upload::new_upload_job({.id = id,
                                     .label = "2024-05-02 · 09:00–10:00 · 3600s",
                                     .localPath = (folder / "recording.mp4").string(),
                                     .fileSizeBytes = bytes.size(),
                                     .durationSeconds = duration,
                                     .startedAt = "2024-05-02T09:00:00",
                                     .endedAt = "2024-05-02T10:00:00",
                                     .shiftId = "shift-1",
                                     .segmentIndex = segment_index});
  // Throws instead of returning a flag, so a failed setup stops the test at once.
  if (!upload::save_job(app_data_dir, job)) throw std::runtime_error("save failed");
  return job;
}

inline upload::UploadJob read_job(const std::filesystem::path& app_data_dir,
                                  const std::string& id) {
  // The result holds either a job or an error text, and that text goes into the exception.
  auto job = upload::load_job(app_data_dir, id);
  if (!job) throw std::runtime_error("load failed: " + job.error());
  return *job;
}

}  // namespace quorvel::testing
