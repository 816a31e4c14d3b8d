#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "upload/hand_over.hpp"
#include "upload/pending_store.hpp"

namespace quorvel::upload {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

std::uint64_t later_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
             duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) +
         1000;
}

// A job folder's marker of a copying move names what the start may delete:
// only a file the program could have moved itself counts. Any other name is
// forgotten, nothing it names is touched, and the folder keeps its recording.
TEST(SourceMarker, NamingAFileThatIsNotAnOwnRecordingDeletesNothing) {
  TempDir root;
  ASSERT_TRUE(root.ok());
  const auto data = root.path() / "data", tmp = root.path() / "tmp", home = root.path() / "home";
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> old_tmpdir =
      old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);
  auto [sender, receiver] = make_wake_channel();
  const std::string mp4 = "MP4DATA";
  struct Case {
    const char* what;
    fs::path marked;  // the file the marker names
    std::string text;
  };
  const auto worker_file = home / "quorvel-1-000.mp4";
  const auto other_job = data / "pending" / "other" / "recording.mp4";
  for (const Case& c :
       {Case{"a file outside", worker_file, worker_file.string()},
        Case{"through ..", worker_file, (tmp / ".." / "home" / worker_file.filename()).string()},
        Case{"another job's recording", other_job, other_job.string()}}) {
    for (bool with_job : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (with_job ? ", with its job" : ", before its job"));
      fs::remove_all(data);
      fs::create_directories(tmp);
      fs::create_directories(home);
      write_bytes(worker_file, mp4);
      auto other =
          new_upload_job({.id = "other", .localPath = other_job.string(), .durationSeconds = 1});
      ASSERT_TRUE(save_job(data, other).ok());
      write_bytes(other_job, mp4);
      const auto folder = data / "pending" / "marked";
      fs::create_directories(folder);
      write_bytes(folder / "recording.mp4", mp4);
      write_bytes(folder / "recording.source", c.text);
      if (with_job) {
        ASSERT_TRUE(save_job(data, new_upload_job({.id = "marked",
                                                   .localPath = (folder / "recording.mp4").string(),
                                                   .durationSeconds = 1}))
                        .ok());
      }

      auto adopted = adopt_orphaned_recordings(data, later_ms(), false, sender);
      ASSERT_TRUE(adopted.ok()) << adopted.error();
      EXPECT_EQ(read_bytes(c.marked), mp4) << "the named file was deleted";
      EXPECT_EQ(read_bytes(folder / "recording.mp4"), mp4);
      EXPECT_FALSE(fs::exists(folder / "recording.source"));
      auto job = load_job(data, "marked");
      EXPECT_TRUE(job.ok()) << "the folder's recording has no job";
      EXPECT_EQ(adopted->size(), with_job ? 0u : 1u);
    }
  }
  if (old_tmpdir)
    ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace quorvel::upload
