// Kills inside the file operations of the queue and the settings files, at
// exact steps: this binary interposes the C library's removal and rename
// calls, and a child process armed with a kill point dies there by SIGKILL.
// What the next start then finds is what a killed program leaves behind.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/session_restore.hpp"
#include "recorder/leftover_segments.hpp"
#include "recorder/upload_queue.hpp"
#include "settings/settings_files.hpp"
#include "support/temp_dir.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_session.hpp"

namespace {

// Armed in a child only: the folder whose entries count, and the kill point.
std::string g_armed_folder;
int g_removals_left = -1;            // SIGKILL after this many removals
bool g_kill_at_rename = false;       // SIGKILL instead of the first rename
bool g_fail_job_file = false;        // every rename onto a "job.json" fails with EIO
std::string g_kill_before_removing;  // SIGKILL instead of removing this file

bool armed_path(const char* path) {
  return !g_armed_folder.empty() && path && std::string_view(path).rfind(g_armed_folder, 0) == 0;
}

std::string path_at(int dirfd, const char* path) {
  if (!path || path[0] == '/' || dirfd == AT_FDCWD) return path ? path : "";
  char dir[4096];
  const auto link = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = ::readlink(link.c_str(), dir, sizeof dir - 1);
  if (n <= 0) return path;
  return std::string(dir, static_cast<std::size_t>(n)) + "/" + path;
}

void removing(const std::string& path) {
  if (!g_kill_before_removing.empty() && path == g_kill_before_removing) ::raise(SIGKILL);
}

void removed(const std::string& path, int rc) {
  if (rc == 0 && g_removals_left > 0 && armed_path(path.c_str()) && --g_removals_left == 0)
    ::raise(SIGKILL);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int unlink(const char* path) noexcept {
  static auto real = next<int (*)(const char*)>("unlink");
  removing(path);
  const int rc = real(path);
  removed(path, rc);
  return rc;
}

extern "C" int rmdir(const char* path) noexcept {
  static auto real = next<int (*)(const char*)>("rmdir");
  const int rc = real(path);
  removed(path, rc);
  return rc;
}

extern "C" int remove(const char* path) noexcept {
  static auto real = next<int (*)(const char*)>("remove");
  removing(path);
  const int rc = real(path);
  removed(path, rc);
  return rc;
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) noexcept {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  if (!g_kill_before_removing.empty()) removing(path_at(dirfd, path));
  const int rc = real(dirfd, path, flags);
  if (g_removals_left > 0) removed(path_at(dirfd, path), rc);
  return rc;
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (g_kill_at_rename && armed_path(to)) ::raise(SIGKILL);
  if (g_fail_job_file && to && std::string_view(to).ends_with("/job.json")) {
    errno = EIO;
    return -1;
  }
  return real(from, to);
}

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_bytes;

// Runs `body` in a child armed by `arm`; true when the child died by SIGKILL.
bool killed_in_child(const std::function<void()>& arm, const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    arm();
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// An uploaded job as the pipeline leaves it just before it removes the folder.
std::string completed_job(const fs::path& data, const upload::WakeSender& sender) {
  write_bytes(data / "quorvel-1-000.mp4", "MP4DATA");
  auto job = upload::enqueue_recording(data, data / "quorvel-1-000.mp4",
                                       {.durationSeconds = 60,
                                        .startedAt = "2024-05-02T09:00:00",
                                        .endedAt = "2024-05-02T09:01:00",
                                        .segmentIndex = 0,
                                        .autoUpload = false},
                                       sender);
  EXPECT_TRUE(job.ok());
  job->status = upload::UploadStatus::Completed;
  job->percent = 100;
  EXPECT_TRUE(upload::save_job(data, *job).ok());
  return job->id;
}

// A kill between saving "completed" and the removal of the folder (step 0),
// and after each single step of the removal: the next start queues nothing
// again and removes what is left.
TEST(InterruptedRemoval, AHalfRemovedJobFolderGoesAtTheNextStart) {
  for (int step = 0;; ++step) {
    SCOPED_TRACE(step);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto [sender, receiver] = upload::make_wake_channel();
    const auto id = completed_job(dir.path(), sender);
    const auto folder = dir.path() / "pending" / id;
    const bool killed = step == 0 || killed_in_child(
                                         [&] {
                                           g_armed_folder = folder.string();
                                           g_removals_left = step;
                                         },
                                         [&] { (void)upload::remove_job_dir(dir.path(), id); });

    // The next start, a moment later: its recovery, its queue.
    auto adopted = upload::adopt_orphaned_recordings(dir.path(), now_ms() + 1000, true, sender);
    ASSERT_TRUE(adopted.ok()) << adopted.error();
    EXPECT_TRUE(adopted->empty()) << "the uploaded recording is queued again";
    EXPECT_FALSE(fs::exists(folder)) << "nothing else would ever remove it";
    auto listed = upload::list_jobs(dir.path());
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(upload::count_pending_jobs(dir.path()), 0u);
    if (!killed) {
      EXPECT_GE(step, 3) << "the folder, its recording and its job file are three removals";
      break;
    }
  }
}

// The hand-over of a segment from the temporary folder into the queue, with
// both on one file system (a rename) and on two (a copy, the temporary folder
// on /dev/shm beside the data folder).
class SegmentMove : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data.ok());
    if (GetParam()) {
      struct stat a {
      }, b{};
      if (::stat("/dev/shm", &b) != 0 || ::stat(data.path().c_str(), &a) != 0 ||
          a.st_dev == b.st_dev)
        GTEST_SKIP() << "/dev/shm is not a separate file system here";
      tmp = std::make_unique<TempDir>("/dev/shm");
    } else {
      tmp = std::make_unique<TempDir>(data.path());
    }
    ASSERT_TRUE(tmp->ok());
    const char* old = std::getenv("TMPDIR");
    old_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp->path().c_str(), 1);
    bytes.resize(200000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    write_bytes(source(), bytes);
  }
  void TearDown() override {
    if (old_tmpdir)
      ::setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // Segment 000 of a recording launched at 1000 ms, as the recorder names it.
  fs::path source() const { return tmp->path() / "quorvel-1000-000.mp4"; }
  Result<upload::UploadJob> hand_over() {
    return upload::enqueue_recording(data.path(), source(),
                                     {.durationSeconds = 3600,
                                      .startedAt = "2024-05-02T09:00:00",
                                      .endedAt = "2024-05-02T10:00:00",
                                      .shiftId = "shift",
                                      .segmentIndex = 0,
                                      .autoUpload = false},
                                     sender);
  }
  // The next start: the job folders' scan, then the temporary folder's.
  void next_start() {
    auto adopted = upload::adopt_orphaned_recordings(data.path(), now_ms() + 1000, false, sender);
    ASSERT_TRUE(adopted.ok()) << adopted.error();
    recorder::LeftoverScan scan;
    scan.before_ms = now_ms() + 1000;
    scan.settle = std::chrono::milliseconds(0);
    auto queue = recorder::upload_queue_for(
        upload::UploadState{sender, std::make_shared<upload::PassRunning>(), data.path(),
                            std::make_shared<upload::UploadSessionSlot>()});
    (void)recorder::recover_leftover_segments(scan, *queue);
  }
  // Every folder of the queue and every file of the temporary folder.
  std::map<std::string, std::vector<std::string>> job_folders() const {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& dir : fs::directory_iterator(data.path() / "pending")) {
      auto& names = out[dir.path().filename().string()];
      for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
    }
    return out;
  }
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp->path())) out.push_back(e.path().filename());
    return out;
  }

  TempDir data;
  std::unique_ptr<TempDir> tmp;
  std::optional<std::string> old_tmpdir;
  std::string bytes;
  upload::WakeSender sender = upload::make_wake_channel().first;
};

// A kill at each step of the move, then the next start: the segment is
// queued exactly once, whole, and nothing is left that no one removes.
TEST_P(SegmentMove, AKillAnywhereLeavesOneJob) {
#ifndef QUORVEL_TEST_POINTS
  GTEST_SKIP() << "the kill points exist in debug builds only";
#endif
  const bool copying = GetParam();
  enum class Only { Copy, Link, Both };
  struct Point {
    const char* name;
    Only on;
  };
  // The kill points of the move (move-linked: the file has both names), and
  // (kill-source) just before the source's removal: after the copy, or
  // between the two names of a move on one file system.
  for (auto [point, on] :
       {Point{"move-linked", Only::Link}, Point{"move-copied", Only::Copy},
        Point{"enqueue-moved", Only::Both}, Point{"kill-source", Only::Both},
        Point{"enqueue-saved", Only::Both}, Point{"move-source-removed", Only::Copy}}) {
    SCOPED_TRACE(point);
    fs::remove_all(data.path() / "pending");
    write_bytes(source(), bytes);
    const bool killed = killed_in_child(
        [&, point = std::string(point)] {
          if (point == "kill-source")
            g_kill_before_removing = source().string();
          else
            ::setenv("QUORVEL_KILL_AT", point.c_str(), 1);
        },
        [&] { (void)hand_over(); });
    EXPECT_EQ(killed, on == Only::Both || (on == Only::Copy) == copying);
    next_start();

    auto folders = job_folders();
    ASSERT_EQ(folders.size(), 1u) << "one job per segment";
    const auto& [id, names] = *folders.begin();
    EXPECT_EQ(names, (std::vector<std::string>{"job.json", "recording.mp4"}));
    auto listed = upload::list_jobs(data.path());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(testing::read_bytes((*listed)[0].localPath), bytes);
    EXPECT_EQ((*listed)[0].fileSizeBytes, bytes.size());
    EXPECT_TRUE(temp_files().empty()) << temp_files().front();
  }
}

// A job file that cannot be written leaves the segment where the recorder
// put it, whole, for the next hand-over, and no folder behind.
TEST_P(SegmentMove, AFailedJobWriteKeepsTheSegmentInPlace) {
  g_fail_job_file = true;
  auto failed = hand_over();
  g_fail_job_file = false;
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(job_folders().empty());
  EXPECT_EQ(temp_files(), std::vector<std::string>{source().filename()});
  EXPECT_EQ(testing::read_bytes(source()), bytes);
  auto job = hand_over();
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(testing::read_bytes(job->localPath), bytes);
  EXPECT_TRUE(temp_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Layouts, SegmentMove, ::testing::Bool(), [](const auto& info) {
  return info.param ? "TwoFileSystems" : "OneFileSystem";
});

// A kill between the session file's temporary write and its rename leaves
// the tokens in an owner-only copy; sign-out and the next start remove it.
TEST(InterruptedSessionWrite, TheTemporaryCopyGoesAtSignOutAndAtStart) {
  const settings::StoredSession session{
      "secret-access", "secret-refresh", std::nullopt, "a@b.c", "u",
      std::nullopt,    std::nullopt,     std::nullopt};
  auto stale_copies = [](const fs::path& data) {
    std::vector<fs::path> out;
    for (auto& entry : fs::directory_iterator(data))
      if (entry.path().filename().string().rfind(".", 0) == 0) out.push_back(entry.path());
    return out;
  };
  for (bool at_start : {false, true}) {
    SCOPED_TRACE(at_start ? "start" : "sign-out");
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(settings::save_api_base(dir.path(), "http://127.0.0.1:1").ok());
    ASSERT_TRUE(killed_in_child(
        [&] {
          g_armed_folder = dir.path().string();
          g_kill_at_rename = true;
        },
        [&] { (void)settings::save_stored_session(dir.path(), session); }));
    auto copies = stale_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(testing::read_bytes(copies[0]).find("secret-refresh"), std::string::npos);
    // Another program's file that only looks alike stays.
    write_bytes(dir.path() / ".desktop-session.json.bak", "x");

    if (at_start) {
      upload::UploadSessionSlot slot;
      auto [sender, receiver] = upload::make_wake_channel();
      app::restore_upload_session(dir.path(), slot, sender);
      EXPECT_FALSE(upload::read_upload_session(slot)) << "no session was stored";
    } else {
      ASSERT_TRUE(settings::clear_stored_session(dir.path()).ok());
    }
    EXPECT_EQ(stale_copies(dir.path()),
              std::vector<fs::path>{dir.path() / ".desktop-session.json.bak"});
  }
}

}  // namespace
}  // namespace quorvel
