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

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "app/session_restore.hpp"
#include "settings/settings_files.hpp"
#include "temp_dir.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_session.hpp"

namespace {

// Armed in a child only: the folder whose entries count, and the kill point.
std::string g_armed_folder;
int g_removals_left = -1;       // SIGKILL after this many removals
bool g_kill_at_rename = false;  // SIGKILL instead of the first rename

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
  const int rc = real(path);
  removed(path, rc);
  return rc;
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) noexcept {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  const int rc = real(dirfd, path, flags);
  if (g_removals_left > 0) removed(path_at(dirfd, path), rc);
  return rc;
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (g_kill_at_rename && armed_path(to)) ::raise(SIGKILL);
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
  auto job = upload::enqueue_recording(data, data / "quorvel-1-000.mp4", 60, "2024-05-02T09:00:00",
                                       "2024-05-02T09:01:00", std::nullopt, std::nullopt, 0u, false,
                                       sender);
  EXPECT_TRUE(job.ok());
  job->status = upload::UploadStatus::Completed;
  job->percent = 100;
  EXPECT_TRUE(upload::save_job(data, *job).ok());
  return job->id;
}

// A kill after each single step of removing an uploaded job's folder: the
// next start finds nothing to queue again.
TEST(InterruptedRemoval, AHalfRemovedJobFolderIsNeverAdoptedAgain) {
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto [sender, receiver] = upload::make_wake_channel();
    const auto id = completed_job(dir.path(), sender);
    const auto folder = dir.path() / "pending" / id;
    const bool killed = killed_in_child(
        [&] {
          g_armed_folder = folder.string();
          g_removals_left = step;
        },
        [&] { (void)upload::remove_job_dir(dir.path(), id); });

    // The next start, a moment later: its recovery, its queue.
    auto adopted = upload::adopt_orphaned_recordings(dir.path(), now_ms() + 1000, true, sender);
    ASSERT_TRUE(adopted.ok()) << adopted.error();
    EXPECT_TRUE(adopted->empty()) << "the uploaded recording is queued again";
    auto listed = upload::list_jobs(dir.path());
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed->empty());
    EXPECT_EQ(upload::count_pending_jobs(dir.path()), 0u);
    if (!killed) {
      EXPECT_GE(step, 3) << "the folder, its recording and its job file are three removals";
      EXPECT_FALSE(fs::exists(folder));
      break;
    }
  }
}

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
