// A queue of a test's own: its data folder, the worker's wake channel, and
// job files and recordings put into it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_job.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::upload {

// A gtest fixture giving each test its own temporary data folder and a fresh wake channel, under
// which job files and recordings are written.
class QueueFolder : public ::testing::Test {
 protected:
  testing::TempDir dir;
  WakeSender sender;
  WakeReceiver receiver;
  void SetUp() override {
    // A fatal assertion in SetUp stops the test before the channel is made if the folder could not
    // be created.
    ASSERT_TRUE(dir.ok());
    std::tie(sender, receiver) = make_wake_channel();
  }
  const std::filesystem::path& data() const { return dir.path(); }

  UploadJob job(const std::string& id, UploadStatus status, const std::string& created = "100",
                std::uint32_t attempts = 0) {
    UploadJob j = new_upload_job({.id = id,
                                  .label = "label",
                                  .localPath = (data() / "pending" / id / "recording.mp4").string(),
                                  .fileSizeBytes = 10,
                                  .durationSeconds = 20,
                                  .startedAt = "2024-05-02T09:00:00",
                                  .endedAt = "2024-05-02T10:00:00",
                                  .status = status});
    // These are assigned after new_upload_job, so they replace whatever it set.
    j.createdAt = created;
    j.attempts = attempts;
    return j;
  }
  // A failed save aborts only this helper, not the calling test, though the failure is still
  // recorded.
  void put(const UploadJob& j) { ASSERT_TRUE(save_job(data(), j).ok()); }
  std::vector<std::string> listed_ids() {
    auto jobs = list_jobs(data());
    // A failed listing is recorded without stopping the test, and an empty list comes back.
    EXPECT_TRUE(jobs.ok()) << jobs.error();
    std::vector<std::string> ids;
    if (jobs)
      for (auto& j : *jobs) ids.push_back(j.id);
    return ids;
  }
  // Writes the bytes straight under the data folder, not under pending, and returns that path.
  std::filesystem::path recording(const std::string& name, const std::string& bytes = "MP4DATA") {
    auto p = data() / name;
    testing::write_bytes(p, bytes);
    return p;
  }
};

}  // namespace quorvel::upload
