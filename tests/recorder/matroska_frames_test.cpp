// Whether a raw segment holds a frame: a segment is given up only when it was
// read and holds none; one that could not be read is kept for the next look.
#include "recorder/matroska_frames.hpp"

#include <gtest/gtest.h>

#include "recorder_test_support.hpp"

namespace quorvel::recorder {
namespace {

namespace fs = std::filesystem;

TEST(MatroskaFrames, ReadSegmentsAndOnesThatCannotBeRead) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto no_frame = dir.path() / "no-frame.mkv";
  testing::write_bytes(no_frame, std::string(100, 'x'));
  // Opened like a file, then every read fails.
  const auto folder = dir.path() / "folder.mkv";
  fs::create_directory(folder);
  const struct {
    std::string file;
    FrameCheck want;
  } cases[] = {
      {testing::fixture_segment(), FrameCheck::HoldsFrame},
      {testing::one_frame_segment(), FrameCheck::HoldsFrame},
      {testing::cut_off_segment(), FrameCheck::NoFrame},
      {no_frame, FrameCheck::NoFrame},
      {folder, FrameCheck::Unreadable},
      {dir.path() / "missing.mkv", FrameCheck::Unreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(matroska_holds_frame(c.file), c.want) << c.file;
}

}  // namespace
}  // namespace quorvel::recorder
