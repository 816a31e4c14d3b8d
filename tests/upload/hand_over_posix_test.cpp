// The hand-over's cases that need what only POSIX systems give a test: a
// second file system (/dev/shm), a run killed by fork and _exit, and a
// failing folder flush through the C library's call this binary interposes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "common/test_points.hpp"
#include "queue_folder.hpp"
#include "support/temp_dir.hpp"
#include "upload/hand_over.hpp"
#include "upload/pending_store.hpp"

// While set, flushing a job folder that holds both "recording.mp4" and
// "job.json" fails: the hand-over's commit point.
std::atomic<bool> g_commit_flush_fails{false};

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (g_commit_flush_fails && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char path[4096];
    const auto link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    const std::string folder = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : "";
    struct stat job {
    }, recording{};
    if (::stat((folder + "/job.json").c_str(), &job) == 0 &&
        ::stat((folder + "/recording.mp4").c_str(), &recording) == 0) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

namespace quorvel::upload {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class HandOver : public QueueFolder {};

TEST_F(HandOver, EnqueueCopiesAcrossFileSystems) {
  struct stat a {
  }, b{};
  if (::stat("/dev/shm", &b) != 0 || ::stat(data().c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  TempDir other("/dev/shm");
  ASSERT_TRUE(other.ok());
  auto src = other.path() / "quorvel-2-000.mp4";
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  write_bytes(src, bytes);
  auto j = enqueue_recording(data(), src, {.durationSeconds = 9, .segmentIndex = 1}, sender);
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_bytes(j->localPath), bytes);
  EXPECT_EQ(j->fileSizeBytes, bytes.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "pending" / j->id), {}), 2)
      << "only job.json and recording.mp4, no unfinished copy";
}

// A job file whose folder cannot be flushed may not outlast a power cut, and
// neither may the copy's rename it was to make last: the hand-over stops
// there, the source stays where it was and no job is queued.
TEST_F(HandOver, AFailedFlushAtTheCommitPointKeepsTheSource) {
  struct stat a {
  }, b{};
  const bool two_file_systems =
      ::stat("/dev/shm", &b) == 0 && ::stat(data().c_str(), &a) == 0 && a.st_dev != b.st_dev;
  TempDir other("/dev/shm");
  for (const bool across : {false, true}) {
    SCOPED_TRACE(across ? "two file systems" : "one file system");
    if (across && (!two_file_systems || !other.ok())) {
      RecordProperty("skipped", "/dev/shm is not a separate file system here");
      continue;
    }
    const auto src = (across ? other.path() : data()) / "quorvel-3-000.mp4";
    write_bytes(src, "segment bytes");
    g_commit_flush_fails = true;
    auto j = enqueue_recording(data(), src, {.durationSeconds = 9, .segmentIndex = 0}, sender);
    g_commit_flush_fails = false;
    ASSERT_FALSE(j.ok());
    EXPECT_EQ(j.error(), "Input/output error (os error 5)");
    EXPECT_EQ(read_bytes(src), "segment bytes");
    EXPECT_TRUE(listed_ids().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(data() / "pending"), {}), 0);
  }
}

#ifdef QUORVEL_TEST_POINTS
// A run killed between the move of a recorder's segment and its job file:
// the adopted job is that segment of its recording, not a recording of its own.
TEST_F(HandOver, AnOrphanedSegmentIsAdoptedAsTheSegmentOfItsRecording) {
  const auto src = recording("quorvel-1-001.mp4");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    set_test_point_hook([](std::string_view point, const fs::path&) {
      if (point == "enqueue-moved") ::_exit(0);
    });
    (void)enqueue_recording(data(), src,
                            {.durationSeconds = 3600,
                             .startedAt = "2024-05-02T10:00:00",
                             .endedAt = "2024-05-02T11:00:00",
                             .shiftId = "shift-7",
                             .segmentIndex = 1},
                            sender);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child passed no move";
  ASSERT_TRUE(listed_ids().empty());

  const auto later =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 1000);
  auto adopted = adopt_orphaned_recordings(data(), later, /*autoUpload=*/false, sender);
  ASSERT_TRUE(adopted.ok()) << adopted.error();
  ASSERT_EQ(adopted->size(), 1u);
  const UploadJob& j = (*adopted)[0];
  EXPECT_EQ(j.segmentIndex, 1u);
  EXPECT_EQ(j.shiftId, "shift-7");
  EXPECT_EQ(j.recordingId, std::nullopt);
  EXPECT_EQ(j.startedAt, "2024-05-02T10:00:00");
  EXPECT_EQ(j.endedAt, "2024-05-02T11:00:00");
  EXPECT_EQ(j.durationSeconds, 3600u);
  EXPECT_EQ(j.fileSizeBytes, 7u);
  EXPECT_EQ(j.status, UploadStatus::Ready);
  EXPECT_EQ(*load_job(data(), j.id), j);
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "pending" / j.id), {}), 2)
      << "only job.json and recording.mp4 stay";
}
#endif

}  // namespace
}  // namespace quorvel::upload
