// Kills inside the file operations of the queue and the settings files, at
// exact steps: this binary interposes the C library's calls that change a
// folder, and a child process armed with a kill point dies there by SIGKILL.
// What the next start then finds is what a killed program leaves behind.
//
// A power cut also loses what no folder flush made durable: armed with a
// journal, the child records every create, link, rename and removal under
// its roots and every folder flush, and at its kill undoes the changes no
// flush covered before it dies. Each folder's unflushed changes reach the
// disk in their order, but the folders independently of each other, so one
// run per combination of kept prefixes covers every state the disk can hold.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/leftover_recovery.hpp"
#include "app/session_restore.hpp"
#include "common/test_points.hpp"
#include "platform/temp_dir.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"
#include "recorder/leftover_segments.hpp"
#include "recorder/raw_segment.hpp"
#include "recorder/recording_note.hpp"
#include "recorder/segment_watcher.hpp"
#include "recorder/upload_queue.hpp"
#include "settings/settings_files.hpp"
#include "support/other_user.hpp"
#include "support/temp_dir.hpp"
#include "upload/hand_over.hpp"
#include "upload/mp4_duration.hpp"
#include "upload/own_recording.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_session.hpp"

namespace {

// Armed in a child only: the folder whose entries count, and the kill point.
std::string g_armed_folder;
int g_removals_left = -1;            // SIGKILL after this many removals
bool g_kill_at_rename = false;       // SIGKILL instead of the first rename
bool g_fail_job_file = false;        // every rename onto a "job.json" fails with EIO
std::string g_fail_job_file_in;      // so does one onto this folder's "job.json"
std::string g_fail_flush_of;         // a flush of this folder fails with EIO
std::string g_kill_before_removing;  // SIGKILL instead of removing this file

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The journal of a power cut, armed in a child only.
struct Change {
  enum Kind { Created, MadeFolder, Linked, Renamed, Unlinked, RemovedFolder } kind;
  std::string path;   // the name made, removed or renamed to
  std::string from;   // a rename's old name
  std::string stash;  // what the name held before (a removal, a replacing rename)
  std::string folder;
  dev_t device = 0;
  bool flushed = false;
};
struct Journal {
  bool armed = false;
  std::vector<std::string> roots;
  std::map<dev_t, std::string> stashes;  // a folder per file system, outside the roots
  int stashed = 0;
  std::vector<Change> changes;
  unsigned combination = 0;  // which prefixes survive (see power_cut)
  int report_fd = -1;        // gets the number of combinations at the kill
};
Journal g_journal;

std::string path_at(int dirfd, const char* path) {
  if (!path || path[0] == '/' || dirfd == AT_FDCWD) return path ? path : "";
  char dir[4096];
  const auto link = "/proc/self/fd/" + std::to_string(dirfd);
  const ssize_t n = ::readlink(link.c_str(), dir, sizeof dir - 1);
  if (n <= 0) return path;
  return std::string(dir, static_cast<std::size_t>(n)) + "/" + path;
}

std::string absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return std::filesystem::path(path).lexically_normal();
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return (std::filesystem::path(cwd) / path).lexically_normal();
}

bool journaled(const std::string& path) {
  if (!g_journal.armed) return false;
  for (const auto& root : g_journal.roots)
    if (path.rfind(root + "/", 0) == 0) return true;
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A second name for `path`'s file outside the roots, so that undoing its
// removal can give it back; empty for anything else.
std::string stash(const std::string& path) {
  static auto real_link = next<int (*)(const char*, const char*)>("link");
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const auto at = g_journal.stashes.find(st.st_dev);
  if (at == g_journal.stashes.end()) return {};
  const auto name = at->second + "/" + std::to_string(g_journal.stashed++);
  return real_link(path.c_str(), name.c_str()) == 0 ? name : std::string();
}

void record(Change change) {
  const auto folder = std::filesystem::path(change.path).parent_path().string();
  struct stat st {};
  change.device = ::stat(folder.c_str(), &st) == 0 ? st.st_dev : 0;
  change.folder = folder;
  g_journal.changes.push_back(std::move(change));
}

void flushed_folder(int fd) {
  if (!g_journal.armed) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const auto folder = path_at(fd, "");
  const auto name = folder.substr(0, folder.size() - 1);  // path_at ends it with "/"
  for (auto& c : g_journal.changes)
    if (c.folder == name) c.flushed = true;
}

void flushed_file_system(int fd) {
  if (!g_journal.armed) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  for (auto& c : g_journal.changes)
    if (c.device == st.st_dev) c.flushed = true;
}

// Undoes the unflushed changes that the journal's combination drops, latest
// first, and reports how many combinations there are.
void power_cut() {
  static auto real_unlink = next<int (*)(const char*)>("unlink");
  static auto real_rmdir = next<int (*)(const char*)>("rmdir");
  static auto real_rename = next<int (*)(const char*, const char*)>("rename");
  static auto real_link = next<int (*)(const char*, const char*)>("link");
  static auto real_mkdir = next<int (*)(const char*, mode_t)>("mkdir");
  g_journal.armed = false;
  g_kill_before_removing.clear();
  g_removals_left = -1;
  // Per folder, in the order first met: its unflushed changes.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> folders;
  for (std::size_t i = 0; i < g_journal.changes.size(); ++i) {
    const auto& c = g_journal.changes[i];
    if (c.flushed) continue;
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const auto& f) { return f.first == c.folder; });
    if (it == folders.end()) it = folders.insert(folders.end(), {c.folder, {}});
    it->second.push_back(i);
  }
  // The combination in mixed radix: per folder, how many of its changes are lost.
  std::vector<bool> lost(g_journal.changes.size(), false);
  unsigned rest = g_journal.combination, combinations = 1;
  for (const auto& [folder, changes] : folders) {
    const auto choices = static_cast<unsigned>(changes.size() + 1);
    const unsigned dropped = rest % choices;
    rest /= choices;
    combinations *= choices;
    for (unsigned k = 0; k < dropped; ++k) lost[changes[changes.size() - 1 - k]] = true;
  }
  for (std::size_t i = g_journal.changes.size(); i-- > 0;) {
    if (!lost[i]) continue;
    const auto& c = g_journal.changes[i];
    std::error_code ec;
    switch (c.kind) {
      case Change::Created:
      case Change::Linked: real_unlink(c.path.c_str()); break;
      case Change::MadeFolder: std::filesystem::remove_all(c.path, ec); break;
      case Change::Renamed:
        real_rename(c.path.c_str(), c.from.c_str());
        if (!c.stash.empty()) real_link(c.stash.c_str(), c.path.c_str());
        break;
      case Change::Unlinked:
        if (!c.stash.empty()) real_link(c.stash.c_str(), c.path.c_str());
        break;
      case Change::RemovedFolder: real_mkdir(c.path.c_str(), 0700); break;
    }
  }
  (void)real_rmdir;
  if (g_journal.report_fd >= 0)
    (void)!::write(g_journal.report_fd, &combinations, sizeof combinations);
}

bool armed_path(const char* path) {
  return !g_armed_folder.empty() && path && std::string_view(path).rfind(g_armed_folder, 0) == 0;
}

void removing(const std::string& path) {
  if (!g_kill_before_removing.empty() && path == g_kill_before_removing) ::raise(SIGKILL);
}

void removed(const std::string& path, int rc) {
  if (rc == 0 && g_removals_left > 0 && armed_path(path.c_str()) && --g_removals_left == 0)
    ::raise(SIGKILL);
}

// A removal of `path` about to happen: its file is stashed first.
std::string unlinking(const std::string& path) {
  return journaled(absolute(path)) ? stash(absolute(path)) : std::string();
}
void unlinked(const std::string& path, int rc, bool folder, std::string stashed) {
  if (rc == 0 && journaled(absolute(path)))
    record({.kind = folder ? Change::RemovedFolder : Change::Unlinked,
            .path = absolute(path),
            .stash = std::move(stashed)});
}

int created(const std::string& path, int flags, bool existed, int fd) {
  if (fd >= 0 && (flags & O_CREAT) && !existed && journaled(absolute(path)))
    record({.kind = Change::Created, .path = absolute(path)});
  return fd;
}

template <class Open>
int open_creating(const std::string& path, int flags, Open open) {
  const bool existed = (flags & O_CREAT) && g_journal.armed && exists(path);
  return created(path, flags, existed, open());
}

}  // namespace

extern "C" int raise(int sig) noexcept {
  static auto real = next<int (*)(int)>("raise");
  if (sig == SIGKILL && g_journal.armed) power_cut();
  return real(sig);
}

extern "C" int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_creating(path, flags, [&] { return real(path, flags, mode); });
}

extern "C" int open64(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open64");
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  return open_creating(path, flags, [&] { return real(path, flags, mode); });
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  static auto real = next<int (*)(int, const char*, int, ...)>("openat");
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (!(flags & O_CREAT) || !g_journal.armed) return real(dirfd, path, flags, mode);
  return open_creating(path_at(dirfd, path), flags, [&] { return real(dirfd, path, flags, mode); });
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  static auto real = next<int (*)(const char*, mode_t)>("mkdir");
  const int rc = real(path, mode);
  if (rc == 0 && journaled(absolute(path)))
    record({.kind = Change::MadeFolder, .path = absolute(path)});
  return rc;
}

extern "C" int linkat(int olddirfd, const char* from, int newdirfd, const char* to,
                      int flags) noexcept {
  static auto real = next<int (*)(int, const char*, int, const char*, int)>("linkat");
  const int rc = real(olddirfd, from, newdirfd, to, flags);
  if (rc == 0 && journaled(absolute(path_at(newdirfd, to))))
    record({.kind = Change::Linked, .path = absolute(path_at(newdirfd, to))});
  return rc;
}

extern "C" int link(const char* from, const char* to) noexcept {
  return linkat(AT_FDCWD, from, AT_FDCWD, to, 0);
}

bool failing_flush(int fd) {
  if (g_fail_flush_of.empty() || path_at(fd, "") != g_fail_flush_of + "/") return false;
  errno = EIO;
  return true;
}

extern "C" int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (failing_flush(fd)) return -1;
  const int rc = real(fd);
  if (rc == 0) flushed_folder(fd);
  return rc;
}

extern "C" int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  if (failing_flush(fd)) return -1;
  const int rc = real(fd);
  if (rc == 0) flushed_folder(fd);
  return rc;
}

extern "C" int syncfs(int fd) noexcept {
  static auto real = next<int (*)(int)>("syncfs");
  const int rc = real(fd);
  if (rc == 0) flushed_file_system(fd);
  return rc;
}

extern "C" int unlink(const char* path) noexcept {
  static auto real = next<int (*)(const char*)>("unlink");
  removing(path);
  auto stashed = unlinking(path);
  const int rc = real(path);
  unlinked(path, rc, false, std::move(stashed));
  removed(path, rc);
  return rc;
}

extern "C" int rmdir(const char* path) noexcept {
  static auto real = next<int (*)(const char*)>("rmdir");
  const int rc = real(path);
  unlinked(path, rc, true, {});
  removed(path, rc);
  return rc;
}

extern "C" int remove(const char* path) noexcept {
  static auto real = next<int (*)(const char*)>("remove");
  removing(path);
  struct stat st {};
  const bool folder = ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  auto stashed = unlinking(path);
  const int rc = real(path);
  unlinked(path, rc, folder, std::move(stashed));
  removed(path, rc);
  return rc;
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) noexcept {
  static auto real = next<int (*)(int, const char*, int)>("unlinkat");
  if (!g_kill_before_removing.empty()) removing(path_at(dirfd, path));
  const bool journal = g_journal.armed;
  const auto full = journal ? path_at(dirfd, path) : std::string();
  auto stashed = journal && !(flags & AT_REMOVEDIR) ? unlinking(full) : std::string();
  const int rc = real(dirfd, path, flags);
  if (journal) unlinked(full, rc, flags & AT_REMOVEDIR, std::move(stashed));
  if (g_removals_left > 0) removed(path_at(dirfd, path), rc);
  return rc;
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  if (g_kill_at_rename && armed_path(to)) ::raise(SIGKILL);
  if (to && ((g_fail_job_file && std::string_view(to).ends_with("/job.json")) ||
             (!g_fail_job_file_in.empty() && to == g_fail_job_file_in + "/job.json"))) {
    errno = EIO;
    return -1;
  }
  const bool journal = to && journaled(absolute(to));
  auto replaced = journal ? stash(absolute(to)) : std::string();
  const int rc = real(from, to);
  if (rc == 0 && journal)
    record({.kind = Change::Renamed,
            .path = absolute(to),
            .from = absolute(from),
            .stash = std::move(replaced)});
  return rc;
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

// $TMPDIR for as long as it lives.
class TemporaryFolderAt {
 public:
  explicit TemporaryFolderAt(const fs::path& folder) {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
    fs::create_directories(platform::temp_dir());
  }
  ~TemporaryFolderAt() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  TemporaryFolderAt(const TemporaryFolderAt&) = delete;
  TemporaryFolderAt& operator=(const TemporaryFolderAt&) = delete;

 private:
  std::optional<std::string> old_;
};

// The next start's recovery of what the last run left, a moment later.
std::vector<app::RecoveredRecording> start_again(const fs::path& data,
                                                 const upload::WakeSender& sender) {
  recorder::LeftoverScan scan;
  scan.before_ms = now_ms() + 1000;
  scan.settle = std::chrono::milliseconds(0);
  const upload::UploadState state{sender, std::make_shared<upload::PassRunning>(), data,
                                  std::make_shared<upload::UploadSessionSlot>()};
  auto queue = recorder::upload_queue_for(state);
  return app::recover_leftovers_now(state, *queue, scan);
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
    TempDir tmp;
    ASSERT_TRUE(tmp.ok());
    const TemporaryFolderAt temp_folder(tmp.path());
    auto [sender, receiver] = upload::make_wake_channel();
    const auto id = completed_job(dir.path(), sender);
    const auto folder = dir.path() / "pending" / id;
    const bool killed = step == 0 || killed_in_child(
                                         [&] {
                                           g_armed_folder = folder.string();
                                           g_removals_left = step;
                                         },
                                         [&] { (void)upload::remove_job_dir(dir.path(), id); });

    // The next start: its recovery, its queue.
    EXPECT_TRUE(start_again(dir.path(), sender).empty())
        << "the uploaded recording is queued again";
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

// A child armed by `arm` runs `body` with a power cut at its kill: the
// folder changes no flush covered are lost as `combination` says. Gives
// whether it was killed and how many combinations that kill point has.
struct PowerCut {
  bool killed = false;
  unsigned combinations = 1;
};
PowerCut power_cut_in_child(const std::vector<std::filesystem::path>& roots,
                            const std::vector<std::filesystem::path>& stashes, unsigned combination,
                            const std::function<void()>& arm, const std::function<void()>& body) {
  int report[2];
  if (::pipe(report) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    for (const auto& root : roots) g_journal.roots.push_back(root.string());
    for (const auto& stash : stashes) {
      struct stat st {};
      if (::stat(stash.c_str(), &st) == 0) g_journal.stashes[st.st_dev] = stash.string();
    }
    g_journal.combination = combination;
    g_journal.report_fd = report[1];
    arm();
    g_journal.armed = true;
    body();
    ::_exit(0);
  }
  ::close(report[1]);
  PowerCut cut;
  if (::read(report[0], &cut.combinations, sizeof cut.combinations) !=
      static_cast<ssize_t>(sizeof cut.combinations))
    cut.combinations = 1;
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  cut.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return cut;
}

bool on_one_file_system(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// What a hand-over starts from: a recorder's remuxed segment (as an earlier
// version left it in the temporary folder itself), a file the page queues
// (enqueue_upload_job: opened by the own-recordings rule first), or the
// recorder's raw segment in its own folder, remuxed first.
enum class From { Segment, PageFile, RawSegment };

// A valid Matroska segment of two seconds, made once.
const std::string& raw_segment_bytes() {
  static const std::string bytes = [] {
    TempDir dir;
    const auto file = dir.path() / "segment.mkv";
    const std::string cmd =
        "/usr/bin/ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=s=160x120:r=5:d=2 "
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -f matroska '" +
        file.string() + "' </dev/null";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot make a segment";
    return testing::read_bytes(file);
  }();
  return bytes;
}

constexpr std::uint64_t kSession = 1000;

// The hand-over of a file from the temporary folder into the queue, with both
// on one file system (a rename) and on two (a copy, the temporary folder on
// /dev/shm beside the data folder).
class HandOver : public ::testing::TestWithParam<std::tuple<bool, From>> {
 protected:
  bool copying() const { return std::get<0>(GetParam()); }
  bool page_file() const { return std::get<1>(GetParam()) == From::PageFile; }
  bool raw() const { return std::get<1>(GetParam()) == From::RawSegment; }
  void SetUp() override {
    if (raw()) ::setenv("QUORVEL_FFMPEG", "/usr/bin/ffmpeg", 1);
    ASSERT_TRUE(data.ok());
    ASSERT_EQ(data.path(), fs::canonical(data.path())) << "the journal compares real paths";
    if (copying()) {
      if (on_one_file_system("/dev/shm", data.path()))
        GTEST_SKIP() << "/dev/shm is not a separate file system here";
      tmp = std::make_unique<TempDir>("/dev/shm");
      shm_stash = std::make_unique<TempDir>("/dev/shm");
    } else {
      tmp = std::make_unique<TempDir>(data.path());
    }
    ASSERT_TRUE(tmp->ok());
    ASSERT_TRUE(data_stash.ok());
    temp_folder = std::make_unique<TemporaryFolderAt>(tmp->path());
    if (raw()) {
      bytes = raw_segment_bytes();
    } else {
      bytes.resize(200000);
      for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + i / 7);
    }
    reset();
  }
  // Segment 000 of a recording launched at 1000 ms, as the recorder names it,
  // or a file of the page's, whose name the left-over scan does not know.
  fs::path source() const {
    if (raw()) return platform::own_temp_dir_path() / "quorvel-1000-000.mkv";
    return platform::temp_dir() / (page_file() ? "quorvel-upload-7.mp4" : "quorvel-1000-000.mp4");
  }
  // The file the enqueue moves.
  fs::path queued() const { return raw() ? recorder::segment_mp4_path(kSession, 0) : source(); }
  // The raw segment's start as its recording's note gives it.
  std::string started_at() const {
    return raw() ? recorder::format_local_timestamp(kStartedMs) : "2024-05-02T09:00:00";
  }
  Result<upload::UploadJob> hand_over() {
    const upload::RecordingToQueue recording{
        .durationSeconds = 3600,
        .startedAt = started_at(),
        .endedAt = "2024-05-02T10:00:00",
        .shiftId = "shift",
        .recordingId = "rec-1",
        .segmentIndex = page_file() ? std::nullopt : std::optional<std::uint32_t>(0),
        .autoUpload = page_file()};
    if (raw()) {
      // As the segment watcher does.
      std::optional<std::string> ffmpeg;
      auto made = recorder::raw_segment_to_mp4(source(), queued(), 0, ffmpeg,
                                               [&] { test_point("segment-remuxed", queued()); });
      if (!made) return std::move(made).take_error();
    }
    if (!page_file()) return upload::enqueue_recording(data.path(), queued(), recording, sender);
    platform::OpenFailure why;
    auto opened = upload::open_own_recording(source().string(), &why);
    if (!opened) return std::move(opened).take_error();
    return upload::enqueue_recording(data.path(), std::move(*opened), recording, sender);
  }
  void next_start() { start_again(data.path(), sender); }
  // Every folder of the queue and every file of the temporary folder.
  std::map<std::string, std::vector<std::string>> job_folders() const {
    std::map<std::string, std::vector<std::string>> out;
    if (!fs::exists(data.path() / "pending")) return out;
    for (auto& dir : fs::directory_iterator(data.path() / "pending")) {
      auto& names = out[dir.path().filename().string()];
      for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
      std::sort(names.begin(), names.end());
    }
    return out;
  }
  // The files of the temporary folder and of the program's own folder in it.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(platform::temp_dir()))
      if (e.path() != platform::own_temp_dir_path()) out.push_back(e.path().filename());
    std::error_code ec;
    for (fs::directory_iterator it(platform::own_temp_dir_path(), ec), end; !ec && it != end;
         it.increment(ec))
      out.push_back(it->path().filename());
    return out;
  }
  void reset() {
    fs::remove_all(data.path() / "pending");
    for (auto& e : fs::directory_iterator(platform::temp_dir())) fs::remove_all(e.path());
    for (const TempDir* stash : {&data_stash, shm_stash.get()})
      if (stash)
        for (auto& e : fs::directory_iterator(stash->path())) fs::remove(e.path());
    if (raw()) {
      // The recorder's start: its folder, and the note a recovery reads.
      ASSERT_TRUE(platform::own_temp_dir().ok());
      ASSERT_TRUE(recorder::write_recording_note(kSession, {.started_at_ms = kStartedMs,
                                                            .shift_id = "shift",
                                                            .server_recording_id = "rec-1"})
                      .ok());
    }
    write_bytes(source(), bytes);
  }

  void TearDown() override { ::unsetenv("QUORVEL_FFMPEG"); }

  static constexpr std::uint64_t kStartedMs = 1714640400000;
  TempDir data;
  std::unique_ptr<TempDir> tmp;
  TempDir data_stash{data.path().parent_path()};
  std::unique_ptr<TempDir> shm_stash;
  std::unique_ptr<TemporaryFolderAt> temp_folder;
  std::string bytes;
  upload::WakeSender sender = upload::make_wake_channel().first;
};

// A kill at each step of the move, with each loss of unflushed folder
// changes a power cut there can cause, then the next start: the file is
// queued exactly once, whole, as the job the hand-over meant, and nothing is
// left that no one removes.
TEST_P(HandOver, AKillOrAPowerCutAnywhereLeavesOneJob) {
#ifndef QUORVEL_TEST_POINTS
  GTEST_SKIP() << "the kill points exist in debug builds only";
#endif
  enum class Only { Copy, Link, Both, Raw, Moved };
  struct Point {
    const char* name;
    Only on;
  };
  std::vector<fs::path> stashes{data_stash.path()};
  if (shm_stash) stashes.push_back(shm_stash->path());
  // The kill points of the move (move-linked: the file has both names), and
  // (kill-source) just before the moved file's removal: after the copy, or
  // between the two names of a move on one file system; enqueue-done: all
  // of it written, for a power cut losing what was not flushed. A raw
  // segment first has its MP4 (segment-remuxed: the MP4 flushed, the
  // Matroska file still there).
  for (auto [point, on] :
       {Point{"segment-remuxed", Only::Raw}, Point{"move-linked", Only::Link},
        Point{"move-copied", Only::Copy}, Point{"enqueue-moved", Only::Both},
        Point{"kill-source", Only::Moved}, Point{"enqueue-saved", Only::Both},
        Point{"move-source-removed", Only::Copy}, Point{"enqueue-done", Only::Both}}) {
    // The raw segment's MP4 is removed first by the remux itself.
    if (on == Only::Moved && raw()) continue;
    const bool reached =
        on == Only::Both || on == Only::Moved || (on == Only::Raw && raw()) ||
        ((on == Only::Copy || on == Only::Link) && (on == Only::Copy) == copying());
    for (unsigned combination = 0, combinations = 1; combination < combinations; ++combination) {
      SCOPED_TRACE(std::string(point) + ", power cut " + std::to_string(combination));
      reset();
      const auto cut = power_cut_in_child(
          {data.path(), tmp->path()}, stashes, combination,
          [&, point = std::string(point)] {
            if (point == "kill-source")
              g_kill_before_removing = source().string();
            else
              ::setenv("QUORVEL_KILL_AT", point.c_str(), 1);
          },
          [&] { (void)hand_over(); });
      combinations = cut.combinations;
      ASSERT_EQ(cut.killed, reached);
      next_start();

      auto folders = job_folders();
      ASSERT_EQ(folders.size(), 1u) << "one job per file";
      const auto& [id, names] = *folders.begin();
      EXPECT_EQ(names, (std::vector<std::string>{"job.json", "recording.mp4"}));
      auto listed = upload::list_jobs(data.path());
      ASSERT_TRUE(listed.ok());
      ASSERT_EQ(listed->size(), 1u);
      const auto& job = (*listed)[0];
      if (raw()) {
        EXPECT_GT(upload::mp4_duration_ms(job.localPath).value_or(0), 0u);
        EXPECT_EQ(job.fileSizeBytes, fs::file_size(job.localPath));
      } else {
        EXPECT_EQ(testing::read_bytes(job.localPath), bytes);
        EXPECT_EQ(job.fileSizeBytes, bytes.size());
      }
      EXPECT_EQ(job.shiftId, "shift");
      EXPECT_EQ(job.recordingId, "rec-1");
      EXPECT_EQ(job.segmentIndex, page_file() ? std::nullopt : std::optional<std::uint32_t>(0));
      EXPECT_EQ(job.startedAt, started_at());
      EXPECT_TRUE(temp_files().empty()) << temp_files().front();
    }
  }
}

std::string layout_name(bool copying, From from) {
  return std::string(copying ? "TwoFileSystems" : "OneFileSystem") +
         (from == From::PageFile     ? "PageFile"
          : from == From::RawSegment ? "RawSegment"
                                     : "Segment");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, HandOver,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(From::Segment, From::PageFile, From::RawSegment)),
    [](const auto& info) { return layout_name(std::get<0>(info.param), std::get<1>(info.param)); });

class SegmentMove : public HandOver {};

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

INSTANTIATE_TEST_SUITE_P(Layouts, SegmentMove,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(From::Segment)),
                         [](const auto& info) {
                           return std::get<0>(info.param) ? "TwoFileSystems" : "OneFileSystem";
                         });

// A flush of the source's folder that fails after its removal: the removal
// may be lost to a power cut, so the job folder keeps its marker and the
// next start removes a source that came back; one job either way.
TEST_P(SegmentMove, ASourceRemovalThatMayNotLastIsFinishedAtTheNextStart) {
#ifndef QUORVEL_TEST_POINTS
  GTEST_SKIP() << "the kill points exist in debug builds only";
#endif
  std::vector<fs::path> stashes{data_stash.path()};
  if (shm_stash) stashes.push_back(shm_stash->path());
  for (unsigned combination = 0, combinations = 1; combination < combinations; ++combination) {
    SCOPED_TRACE("power cut " + std::to_string(combination));
    reset();
    const auto cut = power_cut_in_child(
        {data.path(), tmp->path()}, stashes, combination,
        [&] {
          g_fail_flush_of = tmp->path().string();
          ::setenv("QUORVEL_KILL_AT", "enqueue-done", 1);
        },
        [&] { (void)hand_over(); });
    combinations = cut.combinations;
    ASSERT_TRUE(cut.killed);
    next_start();
    const auto folders = job_folders();
    ASSERT_EQ(folders.size(), 1u) << "one job per file";
    EXPECT_EQ(folders.begin()->second, (std::vector<std::string>{"job.json", "recording.mp4"}));
    EXPECT_TRUE(temp_files().empty()) << temp_files().front();
  }
}

// A job folder whose job file cannot be written at the start: the adoption
// goes on with the other folders, and the left-over scan queues none of the
// sources the folders still hold. The next start adopts that folder too.
TEST(InterruptedHandOvers, OneFolderThatCannotBeAdoptedKeepsEverySegmentInOneJob) {
#ifndef QUORVEL_TEST_POINTS
  GTEST_SKIP() << "the kill points exist in debug builds only";
#endif
  TempDir data, tmp;
  ASSERT_TRUE(data.ok() && tmp.ok());
  const TemporaryFolderAt temp_folder(tmp.path());
  auto [sender, receiver] = upload::make_wake_channel();
  constexpr int kSegments = 7;
  // Each hand-over killed with the segment under both names: in its job
  // folder and in the temporary folder.
  for (int k = 0; k < kSegments; ++k) {
    const auto segment = platform::temp_dir() / ("quorvel-1000-00" + std::to_string(k) + ".mp4");
    write_bytes(segment, "segment " + std::to_string(k));
    ASSERT_TRUE(killed_in_child([] { ::setenv("QUORVEL_KILL_AT", "move-linked", 1); },
                                [&] {
                                  (void)upload::enqueue_recording(
                                      data.path(), segment,
                                      {.durationSeconds = 3600,
                                       .segmentIndex = static_cast<std::uint32_t>(k),
                                       .autoUpload = false},
                                      sender);
                                }));
  }
  // The first folder the adoption meets.
  const auto first = *fs::directory_iterator(data.path() / "pending");
  g_fail_job_file_in = first.path().string();
  start_again(data.path(), sender);
  g_fail_job_file_in.clear();
  start_again(data.path(), sender);

  auto listed = upload::list_jobs(data.path());
  ASSERT_TRUE(listed.ok());
  std::multiset<std::optional<std::uint32_t>> segments;
  for (const auto& job : *listed) segments.insert(job.segmentIndex);
  EXPECT_EQ(listed->size(), static_cast<std::size_t>(kSegments));
  for (int k = 0; k < kSegments; ++k)
    EXPECT_EQ(segments.count(static_cast<std::uint32_t>(k)), 1u) << "segment " << k;
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(platform::temp_dir())) left.push_back(e.path().filename());
  EXPECT_TRUE(left.empty()) << left.front();
}

// A kill between a file's temporary write and its rename, in a job folder
// (its job file) or in the temporary folder (a recording's note): the next
// start removes the copy, and the job stays as it was.
TEST(InterruptedWrites, TheNextStartRemovesTheTemporaryCopies) {
  for (bool note : {false, true}) {
    SCOPED_TRACE(note ? "recording note" : "job file");
    TempDir data, tmp;
    ASSERT_TRUE(data.ok() && tmp.ok());
    const TemporaryFolderAt temp_folder(tmp.path());
    auto [sender, receiver] = upload::make_wake_channel();
    write_bytes(platform::temp_dir() / "quorvel-upload-1.mp4", "MP4DATA");
    auto job = upload::enqueue_recording(data.path(), platform::temp_dir() / "quorvel-upload-1.mp4",
                                         {.durationSeconds = 60, .autoUpload = false}, sender);
    ASSERT_TRUE(job.ok()) << job.error();
    const auto folder = data.path() / "pending" / job->id;
    const auto notes = recorder::recording_note_path(1000).parent_path();
    ASSERT_TRUE(killed_in_child(
        [&] {
          g_armed_folder = note ? notes.string() : folder.string();
          g_kill_at_rename = true;
        },
        [&] {
          if (note)
            (void)recorder::write_recording_note(1000, {.started_at_ms = 1000});
          else
            (void)upload::start_upload_job(data.path(), job->id, sender);
        }));
    const auto hidden = [](const fs::path& dir) {
      std::vector<std::string> out;
      std::error_code ec;  // the notes' folder is made only by a note
      for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind(".", 0) == 0) out.push_back(e.path().filename());
      return out;
    };
    ASSERT_EQ(hidden(note ? notes : folder).size(), 1u) << "the kill left no copy";

    start_again(data.path(), sender);
    EXPECT_TRUE(hidden(folder).empty()) << hidden(folder).front();
    EXPECT_TRUE(hidden(notes).empty()) << hidden(notes).front();
    auto listed = upload::list_jobs(data.path());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].status, upload::UploadStatus::Ready);
  }
}

// As root, a look-alike of a note's dead copy that another user put into the
// shared temporary folder is theirs, and stays; the program's own goes.
TEST(InterruptedWrites, AnotherUsersLookAlikeOfANoteCopyStays) {
  if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root and setpriv";
  TempDir data;
  ASSERT_TRUE(data.ok());
  testing::SharedTempFolder tmp;
  ASSERT_FALSE(tmp.path().empty());
  const auto theirs = tmp.path() / ".quorvel-1000.json.tmp.theirs";
  const auto ours = tmp.path() / ".quorvel-1000.json.tmp.ours";
  ASSERT_TRUE(testing::as_other_user(": > \"$1\"", {theirs.string()}));
  write_bytes(ours, "{}");
  auto [sender, receiver] = upload::make_wake_channel();
  start_again(data.path(), sender);
  EXPECT_TRUE(fs::exists(theirs));
  EXPECT_FALSE(fs::exists(ours));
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

// A sign-out answers once its removals last: a power cut at any moment
// after it never brings the worker's session back for the next start.
TEST(InterruptedSignOut, ASignOutLastsAPowerCut) {
  const settings::StoredSession session{"access", "refresh",    std::nullopt, "a@b.c",
                                        "u",      std::nullopt, std::nullopt, std::nullopt};
  TempDir data;
  TempDir stash{data.path().parent_path()};
  ASSERT_TRUE(data.ok() && stash.ok());
  for (unsigned combination = 0, combinations = 1; combination < combinations; ++combination) {
    SCOPED_TRACE("power cut " + std::to_string(combination));
    // Each child stashes removed files under the same names.
    for (auto& entry : fs::directory_iterator(stash.path())) fs::remove(entry.path());
    ASSERT_TRUE(settings::save_stored_session(data.path(), session).ok());
    ASSERT_TRUE(settings::save_api_base(data.path(), "http://127.0.0.1:1").ok());
    const auto cut = power_cut_in_child(
        {data.path()}, {stash.path()}, combination, [] {},
        [&] {
          if (settings::clear_stored_session(data.path())) ::raise(SIGKILL);
        });
    combinations = cut.combinations;
    ASSERT_TRUE(cut.killed) << "the sign-out failed";
    upload::UploadSessionSlot slot;
    auto [sender, receiver] = upload::make_wake_channel();
    app::restore_upload_session(data.path(), slot, sender);
    EXPECT_FALSE(upload::read_upload_session(slot)) << "the signed-out session came back";
    EXPECT_FALSE(fs::exists(data.path() / "desktop-session.json"));
    EXPECT_FALSE(fs::exists(data.path() / "api-base.txt"));
  }
}

}  // namespace
}  // namespace quorvel
