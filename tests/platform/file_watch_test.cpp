/*
 * Checks FileAppearance::wait against a temporary folder: with no file, a zero or short limit
 * returns false; a file made on another thread ends a long wait with true, even after an unrelated
 * file in the same folder woke it; a file that is already there is seen at once; and a missing
 * parent folder just waits out the limit.
 */
#include "platform/file_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

TEST(FileAppearance, EndsWhenTheFileIsMadeOrAtTheLimit) {
  const testing::TempDir folder;
  ASSERT_TRUE(folder.ok());
  const std::filesystem::path& dir = folder.path();

  FileAppearance absent(dir / "never");
  EXPECT_FALSE(absent.wait(0));
  EXPECT_FALSE(absent.wait(50)) << "nothing made: the limit ends the wait";

  const auto made = dir / "segment_000.mkv";
  FileAppearance appearance(made);
  // A file made beside it wakes the wait without ending it.
  std::thread maker([&] {
    std::ofstream{dir / "other"};
    std::ofstream{made};
  });
  EXPECT_TRUE(appearance.wait(60000));
  maker.join();
  EXPECT_TRUE(appearance.wait(0)) << "a file that is there is seen at once";

  FileAppearance no_folder(dir / "missing" / "file");
  EXPECT_FALSE(no_folder.wait(20)) << "no folder to watch: the limit is waited";
}

}  // namespace
}  // namespace quorvel::platform
