// The pending store's cases that need what only POSIX systems give a test:
// FIFOs and symbolic links in a job folder, and a writer killed mid-save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "queue_folder.hpp"
#include "support/temp_dir.hpp"
#include "upload/hand_over.hpp"
#include "upload/pending_store.hpp"

namespace quorvel::upload {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

class PendingStore : public QueueFolder {};

// Files in a job folder that are not plain files of its own (a FIFO, a link
// to a file outside or to a device): each such folder is skipped at once and
// reported, once, and every other job is still listed and adopted.
TEST_F(PendingStore, JobFolderFilesThatAreNotPlainFilesHoldUpNothing) {
  put(job("good", UploadStatus::Ready));
  const auto pending = data() / "pending";
  fs::create_directories(pending / "fifo-job");
  ASSERT_EQ(::mkfifo((pending / "fifo-job" / "job.json").c_str(), 0600), 0);
  write_bytes(data() / "outside.json",
              upload_job_to_pretty_json(job("linked", UploadStatus::Ready)));
  fs::create_directories(pending / "linked");
  fs::create_symlink(data() / "outside.json", pending / "linked" / "job.json");
  // A copying move cut off before its job file, its marker replaced.
  for (const char* name : {"fifo-marker", "zero-marker"}) {
    fs::create_directories(pending / name);
    write_bytes(pending / name / "recording.mp4", "MP4DATA");
  }
  ASSERT_EQ(::mkfifo((pending / "fifo-marker" / "recording.source").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", pending / "zero-marker" / "recording.source");

  struct Answers {
    std::vector<std::string> listed, relisted, adopted;
    std::string log;
  };
  auto promise = std::make_shared<std::promise<Answers>>();
  auto future = promise->get_future();
  ::testing::internal::CaptureStderr();
  std::thread([this, promise] {
    Answers a;
    a.listed = listed_ids();
    a.relisted = listed_ids();
    auto adopted = adopt_orphaned_recordings(data(), UINT64_MAX, /*autoUpload=*/false, sender);
    if (adopted)
      for (auto& j : *adopted) a.adopted.push_back(j.id);
    promise->set_value(std::move(a));
  }).detach();
  const bool answered = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const auto log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answered) << "a job folder's file held up the listing or the start-up scan";
  auto a = future.get();
  EXPECT_EQ(a.listed, std::vector<std::string>{"good"});
  EXPECT_EQ(a.relisted, std::vector<std::string>{"good"});
  std::sort(a.adopted.begin(), a.adopted.end());
  EXPECT_EQ(a.adopted, (std::vector<std::string>{"fifo-marker", "zero-marker"}));
  for (const char* name : {"fifo-marker", "zero-marker"})
    EXPECT_EQ(read_bytes(pending / name / "recording.mp4"), "MP4DATA") << name;
  EXPECT_EQ(read_bytes(data() / "outside.json"),
            upload_job_to_pretty_json(job("linked", UploadStatus::Ready)));
  for (const char* name : {"fifo-job", "linked"}) {
    const auto line = log.find(std::string("pending/") + name + ": not a regular file");
    EXPECT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find(std::string("pending/") + name, line + 1), std::string::npos)
        << "reported once: " << log;
  }
}

// A writer killed in the middle of a save leaves the previous job file readable.
TEST_F(PendingStore, InterruptedSaveKeepsTheOldFile) {
  auto small = job("j", UploadStatus::Pending);
  put(small);
  auto big = small;
  // A few MiB, so the write takes a while, yet under the job file's read limit.
  big.label = std::string(3 << 20, 'x');
  for (int round = 0; round < 5; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        (void)save_job(data(), big);
        (void)save_job(data(), small);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 17));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto loaded = load_job(data(), "j");
    ASSERT_TRUE(loaded.ok()) << "round " << round << ": " << loaded.error();
    EXPECT_TRUE(*loaded == small || *loaded == big);
  }
  // Stray temporary files of killed writers are never listed as jobs.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"j"});
}

}  // namespace
}  // namespace quorvel::upload
