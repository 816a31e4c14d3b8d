// Which files the page may hand to the upload side when the temporary folder
// is shared with another local user: only the program's user's own.
#include "upload/own_recording.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/other_user.hpp"

namespace quorvel::upload {
namespace {

namespace fs = std::filesystem;

TEST(OwnRecording, AcceptsTheUsersOwnFilesOnly) {
  // Planting files as a second local user needs root and setpriv; without them the case is
  // skipped.
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root and setpriv";
  testing::SharedTempFolder tmp;
  ASSERT_FALSE(tmp.path().empty());
  // The user's own subfolder, named after the effective user id and closed to others by mode 0700.
  const auto own = tmp.path() / ("quorvel-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
  std::ofstream(own / "quorvel-1-000.mp4") << "recorded now";
  // A file the user made directly in the shared folder is still accepted.
  std::ofstream(tmp.path() / "quorvel-2-000.mp4") << "left by an earlier version";
  // A second user plants one file in the shared folder and one in a subfolder of their own, both
  // world-writable; neither may be accepted.
  ASSERT_TRUE(testing::as_other_user(
      "for f in \"$1/quorvel-3-000.mp4\" \"$2/quorvel-4-000.mp4\"; do mkdir -p \"$(dirname "
      "\"$f\")\"; echo planted > \"$f\"; chmod 666 \"$f\"; done",
      {tmp.path(), tmp.path() / "theirs"}));

  struct Case {
    fs::path path;
    bool accepted;
  };
  for (const auto& c : {
           Case{own / "quorvel-1-000.mp4", true},
           Case{tmp.path() / "quorvel-2-000.mp4", true},
           Case{tmp.path() / "quorvel-3-000.mp4", false},
           Case{tmp.path() / "theirs" / "quorvel-4-000.mp4", false},
       }) {
    SCOPED_TRACE(c.path);
    platform::OpenFailure why;
    auto opened = open_own_recording(c.path.string(), &why);
    // A rejected path reports kInvalidRecordingPath, which this compares in place of the accepted
    // marker.
    EXPECT_EQ(opened ? "accepted" : opened.error(),
              c.accepted ? "accepted" : kInvalidRecordingPath);
  }
}

}  // namespace
}  // namespace quorvel::upload
