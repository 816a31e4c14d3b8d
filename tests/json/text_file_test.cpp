// Whole-file reads of the program's record files: whatever else stands in a
// file's place is refused at once, never waited on or read without end. And
// the batch write's flushes, seen through the C library's calls this binary
// interposes.
#include "json/text_file.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

// What the batch write asked of the disk, in order, while armed.
struct DiskCalls {
  std::mutex mutex;
  bool armed = false;
  bool folders_fail = false;     // a flush of a folder fails with EIO
  std::vector<std::string> log;  // "flush <path>", "rename <to>", "syncfs"
  void add(std::string entry) {
    std::lock_guard lock(mutex);
    if (armed) log.push_back(std::move(entry));
  }
};
DiskCalls g_disk;

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::string fd_path(int fd) {
  char path[4096];
  const auto link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

bool folder_flush_fails(int fd) {
  struct stat st {};
  std::lock_guard lock(g_disk.mutex);
  return g_disk.folders_fail && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

extern "C" int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  if (folder_flush_fails(fd)) {
    errno = EIO;
    return -1;
  }
  const int rc = real(fd);
  if (rc == 0) g_disk.add("flush " + fd_path(fd));
  return rc;
}

extern "C" int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  if (folder_flush_fails(fd)) {
    errno = EIO;
    return -1;
  }
  const int rc = real(fd);
  if (rc == 0) g_disk.add("flush " + fd_path(fd));
  return rc;
}

extern "C" int syncfs(int fd) noexcept {
  static auto real = next<int (*)(int)>("syncfs");
  g_disk.add("syncfs");
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  const int rc = real(from, to);
  if (rc == 0) g_disk.add("rename " + std::string(to));
  return rc;
}

namespace quorvel::json {
namespace {

namespace fs = std::filesystem;

// read_file on a thread of its own, so that a read that never returns fails
// the case in place of hanging the test.
std::optional<Result<std::string>> read_answered(const fs::path& path) {
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  std::thread([promise, path] { promise->set_value(read_file(path)); }).detach();
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

TEST(ReadFile, RefusesWhatIsNotAPlainFileOfItsOwn) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto outside = dir.path() / "outside.json";
  testing::write_bytes(outside, "{\"secret\":1}");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"link to a file outside", [&](const fs::path& p) { fs::create_symlink(outside, p); },
       "not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, "not a regular file"},
      {"missing", [](const fs::path&) {}, "No such file or directory (os error 2)"},
      {"one byte over the limit",
       [](const fs::path& p) {
         testing::write_bytes(p, "");
         fs::resize_file(p, kMaxFileBytes + 1);
       },
       "File too large (os error 27)"},
      // Last: read without a limit it grows the process without end.
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    c.make(path);
    const auto read = read_answered(path);
    ASSERT_TRUE(read) << "the read waits";
    ASSERT_FALSE(read->ok());
    EXPECT_EQ(read->error(), c.error);
  }
}

TEST(ReadFile, ReadsAPlainFileUpToTheLimit) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto small = dir.path() / "job.json";
  testing::write_bytes(small, "{\"id\":\"a\"}");
  EXPECT_EQ(*read_file(small), "{\"id\":\"a\"}");
  const auto full = dir.path() / "full.json";
  testing::write_bytes(full, "");
  fs::resize_file(full, kMaxFileBytes);
  const auto read = read_file(full);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->size(), kMaxFileBytes);
}

// The batch flushes the files it wrote and their folders, never the whole
// file system: a flush of the disk waits for every other program's data.
// Each content is on disk before any name shows it, and each rename is
// flushed with its folder.
TEST(WriteFilesReplacing, FlushesWhatItWroteNotTheDisk) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::vector<std::pair<fs::path, std::string>> files;
  for (const char* job : {"a", "b", "c"}) {
    fs::create_directories(dir.path() / job);
    files.emplace_back(dir.path() / job / "job.json", std::string("{\"id\":\"") + job + "\"}");
  }
  testing::write_bytes(files[1].first, "old");
  {
    std::lock_guard lock(g_disk.mutex);
    g_disk.log.clear();
    g_disk.armed = true;
  }
  const auto written = write_files_replacing(files);
  std::vector<std::string> log;
  {
    std::lock_guard lock(g_disk.mutex);
    g_disk.armed = false;
    log.swap(g_disk.log);
  }
  ASSERT_TRUE(written.status.ok()) << written.status.error();
  EXPECT_EQ(written.replaced, 3u);
  std::string seen;
  for (const auto& entry : log) seen += entry + "\n";
  SCOPED_TRACE(seen);
  EXPECT_EQ(std::count(log.begin(), log.end(), "syncfs"), 0);
  const auto first_rename = std::find_if(
      log.begin(), log.end(), [](const std::string& e) { return e.rfind("rename ", 0) == 0; });
  ASSERT_NE(first_rename, log.end());
  const auto flushes_before = static_cast<std::size_t>(std::count_if(
      log.begin(), first_rename, [](const std::string& e) { return e.rfind("flush ", 0) == 0; }));
  EXPECT_EQ(flushes_before, files.size()) << "one flush per file before any rename";
  for (const auto& [path, content] : files) {
    EXPECT_EQ(*read_file(path), content);
    const auto renamed = std::find(log.begin(), log.end(), "rename " + path.string());
    ASSERT_NE(renamed, log.end());
    EXPECT_NE(std::find(renamed, log.end(), "flush " + path.parent_path().string()), log.end())
        << path.parent_path() << " is not flushed after its rename";
  }
}

// A rename lasts only once its folder is flushed: a failed folder flush is
// the write's failure (the new content is in place but may not survive a
// power cut), so that a caller never builds on it (the hand-over removing a
// source, say).
TEST(WriteFileReplacing, AFailedFolderFlushIsTheWritesError) {
  testing::TempDir dir;
  ASSERT_TRUE(dir.ok());
  fs::create_directories(dir.path() / "b");
  const auto one = dir.path() / "job.json";
  const auto other = dir.path() / "b" / "job.json";
  {
    std::lock_guard lock(g_disk.mutex);
    g_disk.folders_fail = true;
  }
  const auto single = write_file_replacing(one, "{}");
  const auto batch = write_files_replacing({{one, "[1]"}, {other, "[2]"}});
  {
    std::lock_guard lock(g_disk.mutex);
    g_disk.folders_fail = false;
  }
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error(), "Input/output error (os error 5)");
  ASSERT_FALSE(batch.status.ok());
  EXPECT_EQ(batch.status.error(), "Input/output error (os error 5)");
  EXPECT_EQ(batch.replaced, 2u) << "both renames were made";
  EXPECT_EQ(*read_file(other), "[2]");
}

}  // namespace
}  // namespace quorvel::json
