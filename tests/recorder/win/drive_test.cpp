// A recording made under Wine goes through the upload pipeline to the
// development back end (a Linux process on the loopback) and lands in its
// Drive folder as the MP4 that was recorded, as long as the recording ran.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "upload/pipeline.hpp"
#include "upload/upload_session.hpp"
#include "upload_test_support.hpp"
#include "wine_recording.hpp"

namespace quorvel::recorder {
namespace {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(WindowsRecording, ReachesTheDriveFolder) {
  testing::DevBackend backend;
  auto recorded = testing::record_wine_desktop();
  ASSERT_TRUE(recorded) << recorded.error();
  const std::string mp4 = file_bytes(recorded->mp4);
  std::filesystem::remove(recorded->mp4);
  ASSERT_FALSE(mp4.empty());

  testing::TempDir app_data;
  // Segment 000 of a three-second recording, as the segment watcher queues it.
  testing::queue_job(app_data.path(), "job-wine", mp4, 0, 3);
  auto [app, events] = testing::make_fake_app();
  auto slot = std::make_shared<upload::UploadSessionSlot>();
  auto done = upload::process_upload_job(
      testing::session_for(backend), app_data.path(), "job-wine", [](const upload::UploadJob&) {},
      app, slot);
  ASSERT_TRUE(done) << done.error();

  auto files = backend.get("/__control/files").json();
  ASSERT_EQ(files.size(), 1u) << files.dump();
  const std::string in_drive = backend.file_bytes(files[0]["id"]);
  EXPECT_EQ(in_drive.size(), mp4.size());
  EXPECT_TRUE(in_drive == mp4) << "Drive holds other bytes than were recorded";

  // Drive's copy, read back as a video, is as long as the recording ran.
  const auto copy = app_data.path() / "from-drive.mp4";
  std::ofstream(copy, std::ios::binary) << in_drive;
  const double length = testing::media_seconds(copy.string());
  EXPECT_GE(length, recorded->least_seconds);
  EXPECT_LE(length, recorded->most_seconds);
}

}  // namespace
}  // namespace quorvel::recorder
