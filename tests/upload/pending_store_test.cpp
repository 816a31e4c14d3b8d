#include "upload/pending_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include "common/test_points.hpp"
#include "platform/files.hpp"
#include "queue_folder.hpp"
#include "support/temp_dir.hpp"
#include "upload/hand_over.hpp"

namespace quorvel::upload {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class PendingStore : public QueueFolder {};

TEST_F(PendingStore, EmptyQueueIsCreatedOnListing) {
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_TRUE(fs::is_directory(data() / "pending"));
  EXPECT_EQ(count_pending_jobs(data()), 0u);
  EXPECT_EQ(count_pending_jobs(data() / "file" / "below"), 0u);
}

TEST_F(PendingStore, SaveWritesPrettyJsonAndLoadReadsItBack) {
  auto j = job("j1", UploadStatus::Uploading);
  j.uploadUrl = "https://upload/x";
  put(j);
  EXPECT_EQ(read_bytes(job_file_path(data(), "j1")), upload_job_to_pretty_json(j));
  auto back = load_job(data(), "j1");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, j);
  EXPECT_EQ(load_job(data(), "nope").error(), platform::os_error_text(2));
  write_bytes(job_file_path(data(), "j1"), "{\"id\":\"\xff\"}");
  EXPECT_EQ(load_job(data(), "j1").error(), "stream did not contain valid UTF-8");
  write_bytes(job_file_path(data(), "j1"), "{}");
  EXPECT_EQ(load_job(data(), "j1").error(), "missing field `id` at line 1 column 2");
}

TEST_F(PendingStore, ListingSkipsWhatDoesNotLoadAndSortsByCreatedAtAsText) {
  put(job("a", UploadStatus::Pending, "200"));
  put(job("b", UploadStatus::Failed, "100"));
  put(job("c", UploadStatus::Ready, "99"));
  put(job("done", UploadStatus::Completed, "1"));
  fs::create_directories(data() / "pending" / "no-job-file");
  fs::create_directories(data() / "pending" / "damaged");
  write_bytes(data() / "pending" / "damaged" / "job.json", "{\"id\":");
  // Windows allows neither a ":" in a name nor (for mingw's runtime) links:
  // what the system refuses to make cannot be listed either.
  std::error_code ec;
  if (fs::create_directories(data() / "pending" / "a:b", ec))
    write_bytes(data() / "pending" / "a:b" / "job.json",
                upload_job_to_pretty_json(job("a:b", UploadStatus::Pending)));
  write_bytes(data() / "pending" / "plain-file",
              upload_job_to_pretty_json(job("x", UploadStatus::Pending)));
  fs::create_directory_symlink(data() / "pending" / "a", data() / "pending" / "link", ec);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(count_pending_jobs(data()), 3u);
  // The damaged file is left as it was.
  EXPECT_EQ(read_bytes(data() / "pending" / "damaged" / "job.json"), "{\"id\":");
}

TEST_F(PendingStore, EqualCreatedAtKeepsFolderOrder) {
  for (int i = 0; i < 8; ++i) put(job("job" + std::to_string(i), UploadStatus::Pending, "5"));
  put(job("first", UploadStatus::Pending, "4"));
  std::vector<std::string> folder_order{"first"};
  for (const auto& e : fs::directory_iterator(data() / "pending")) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("job")) folder_order.push_back(n);
  }
  EXPECT_EQ(listed_ids(), folder_order);
}

TEST_F(PendingStore, CountsWhatIsStillPending) {
  put(job("ready", UploadStatus::Ready));
  put(job("failed4", UploadStatus::Failed, "1", 4));
  put(job("failed5", UploadStatus::Failed, "1", 5));
  put(job("pending7", UploadStatus::Pending, "1", 7));
  put(job("completed", UploadStatus::Completed));
  EXPECT_EQ(count_pending_jobs(data()), 3u);
}

TEST_F(PendingStore, StartOnlyReadyJobs) {
  for (auto s : {UploadStatus::Pending, UploadStatus::Failed, UploadStatus::Uploading}) {
    put(job("j", s));
    auto before = read_bytes(job_file_path(data(), "j"));
    auto r = start_upload_job(data(), "j", sender);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Only ready chunks can be uploaded manually.");
    EXPECT_EQ(read_bytes(job_file_path(data(), "j")), before);
  }
  EXPECT_EQ(receiver.queued(), 0u);
  auto j = job("j", UploadStatus::Ready, "1", 3);
  j.lastError = "boom";
  j.nextRetryAt = "123";
  put(j);
  auto r = start_upload_job(data(), "j", sender);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, UploadStatus::Pending);
  EXPECT_FALSE(r->lastError || r->nextRetryAt);
  EXPECT_EQ(r->attempts, 3u);
  EXPECT_EQ(*load_job(data(), "j"), *r);
  EXPECT_EQ(receiver.queued(), 1u);
  EXPECT_EQ(start_upload_job(data(), "missing", sender).error(), platform::os_error_text(2));
  // Its registration given up while it waited: started, the worker takes it.
  put(job("spent", UploadStatus::Ready, "1", MAX_UPLOAD_ATTEMPTS));
  EXPECT_EQ(start_upload_job(data(), "spent", sender)->attempts, 0u);
}

TEST_F(PendingStore, StartAllReadyJobs) {
  put(job("r1", UploadStatus::Ready, "1"));
  put(job("r2", UploadStatus::Ready, "2"));
  put(job("f", UploadStatus::Failed, "3"));
  auto n = start_all_ready_jobs(data(), sender);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(receiver.queued(), 1u) << "one pass takes them all";
  EXPECT_EQ(load_job(data(), "r1")->status, UploadStatus::Pending);
  EXPECT_EQ(load_job(data(), "f")->status, UploadStatus::Failed);
  EXPECT_EQ(*start_all_ready_jobs(data(), sender), 0u);
}

#ifdef QUORVEL_TEST_POINTS
// A long "Upload all" lets go of the job-update lock between its rounds, so
// a registration's save (a stop's final scan makes one) waits for a round,
// not for the whole queue; and the batch, reading each job again under the
// lock, keeps what was saved in between.
TEST_F(PendingStore, StartAllLetsAnUpdateInBetweenItsRounds) {
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i)
    put(job("j" + std::to_string(i), UploadStatus::Ready, std::to_string(1000 + i)));
  const std::string last = "j" + std::to_string(kJobs - 1);
  int rounds = 0;
  std::optional<UploadStatus> last_at_update;
  set_test_point_hook([&](std::string_view point, const fs::path&) {
    if (point != "start-all-round" || rounds++ > 0) return;
    // Another thread's update, which this one waits for.
    std::thread([&] {
      auto update = lock_job_updates();
      auto j = load_job(data(), last);
      ASSERT_TRUE(j.ok()) << j.error();
      last_at_update = j->status;
      j->recordingId = "registered";
      j->timeRegistered = true;
      ASSERT_TRUE(save_job(data(), *j).ok());
    }).join();
  });
  auto n = start_all_ready_jobs(data(), sender);
  set_test_point_hook({});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, static_cast<std::uint32_t>(kJobs));
  EXPECT_EQ(last_at_update, UploadStatus::Ready) << "the update waited for the whole batch";
  const auto saved = load_job(data(), last);
  EXPECT_EQ(saved->status, UploadStatus::Pending);
  EXPECT_EQ(saved->recordingId, "registered") << "the batch wrote over the update";
  EXPECT_TRUE(saved->timeRegistered);
  EXPECT_EQ(receiver.queued(), 1u);
}

// A row's own Upload button pressed during "Upload all": the click joins the
// run, whether the run has started that job already or not yet, and the run
// goes on to the end.
TEST_F(PendingStore, ARowClickDuringStartAllJoinsTheRun) {
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i)
    put(job("j" + std::to_string(i), UploadStatus::Ready, std::to_string(1000 + i)));
  int rounds = 0;
  std::map<std::string, Result<UploadJob>> clicks;
  set_test_point_hook([&](std::string_view point, const fs::path&) {
    if (point != "start-all-round" || rounds++ > 0) return;
    // After the first round: j0 is started by the run, j30 not yet.
    std::thread([&] {
      for (const char* id : {"j0", "j30"}) clicks.emplace(id, start_upload_job(data(), id, sender));
    }).join();
  });
  auto n = start_all_ready_jobs(data(), sender);
  set_test_point_hook({});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, static_cast<std::uint32_t>(kJobs - 1)) << "j30 was the click's to start";
  for (auto& [id, click] : clicks) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(click.ok()) << click.error();
    EXPECT_EQ(click->status, UploadStatus::Pending);
  }
  for (int i = 0; i < kJobs; ++i)
    EXPECT_EQ(load_job(data(), "j" + std::to_string(i))->status, UploadStatus::Pending) << i;
  // Once the run is over a job that is not ready is refused again.
  EXPECT_EQ(start_upload_job(data(), "j0", sender).error(),
            "Only ready chunks can be uploaded manually.");
}

// A listed job gone before its round (uploaded on its own row's click and
// removed) is no longer the run's: the run goes on and answers what it started.
TEST_F(PendingStore, StartAllGoesOnPastAJobThatIsGone) {
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i)
    put(job("j" + std::to_string(i), UploadStatus::Ready, std::to_string(1000 + i)));
  int rounds = 0;
  set_test_point_hook([&](std::string_view point, const fs::path&) {
    if (point != "start-all-round" || rounds++ > 0) return;
    fs::remove_all(data() / "pending" / "j30");
    // Not a job file any more: a folder in its place does not load either.
    fs::remove(job_file_path(data(), "j31"));
    fs::create_directory(job_file_path(data(), "j31"));
  });
  auto n = start_all_ready_jobs(data(), sender);
  set_test_point_hook({});
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, static_cast<std::uint32_t>(kJobs - 2));
  for (int i = 0; i < kJobs; ++i) {
    if (i != 30 && i != 31) {
      EXPECT_EQ(load_job(data(), "j" + std::to_string(i))->status, UploadStatus::Pending) << i;
    }
  }
  EXPECT_EQ(receiver.queued(), 1u);
}
#endif

TEST_F(PendingStore, RetryResetsWhateverTheStatus) {
  auto j = job("j", UploadStatus::Failed, "1", 5);
  j.lastError = "Drive upload failed";
  j.nextRetryAt = "999";
  j.bytesUploaded = 5242880;
  j.uploadUrl = "https://drive/session";
  put(j);
  auto r = reset_job_for_retry(data(), "j", sender);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, UploadStatus::Pending);
  EXPECT_EQ(r->attempts, 0u);
  EXPECT_FALSE(r->lastError || r->nextRetryAt);
  EXPECT_EQ(r->bytesUploaded, 5242880u);
  EXPECT_EQ(r->uploadUrl, "https://drive/session");
  EXPECT_EQ(*load_job(data(), "j"), *r);
  EXPECT_EQ(receiver.queued(), 1u);
}

TEST_F(PendingStore, RefusesJobIdsThatAreNotPlainFolderNames) {
  put(job("keep", UploadStatus::Ready));
  fs::create_directories(data() / "x");
  for (std::string id : {"", ".", "..", "a/b", "a\\b", ":", "../x", "..\\x"}) {
    EXPECT_FALSE(load_job(data(), id).ok()) << id;
    EXPECT_FALSE(start_upload_job(data(), id, sender).ok()) << id;
    EXPECT_FALSE(reset_job_for_retry(data(), id, sender).ok()) << id;
    EXPECT_FALSE(remove_job_dir(data(), id).ok()) << id;
    EXPECT_FALSE(save_job(data(), job(id, UploadStatus::Pending)).ok()) << id;
    EXPECT_EQ(remove_job_dir(data(), id).error(), "Invalid upload job id.");
  }
  EXPECT_TRUE(fs::exists(data() / "pending" / "keep" / "job.json"));
  EXPECT_TRUE(fs::exists(data() / "x"));
  EXPECT_EQ(receiver.queued(), 0u);
}

TEST_F(PendingStore, RemoveJobDir) {
  put(job("j", UploadStatus::Pending));
  write_bytes(data() / "pending" / "j" / "recording.mp4", "x");
  ASSERT_TRUE(remove_job_dir(data(), "j").ok());
  EXPECT_FALSE(fs::exists(data() / "pending" / "j"));
  EXPECT_TRUE(remove_job_dir(data(), "j").ok());
}

TEST(RecordingLabel, Cases) {
  struct Case {
    const char* started;
    const char* ended;
    std::uint64_t seconds;
    const char* label;
  } cases[] = {
      {"2024-05-02T09:00:00", "2024-05-02T10:00:00", 3600, "2024-05-02 · 09:00–10:00 · 3600s"},
      {"2024-05-02", "", 0, "2024-05-02 · --:--–--:-- · 0s"},
      {"", "2024-05-02T10:00:00", 5, "Recording · --:--–10:00 · 5s"},
      {"2024-05-02T09:0", "2024-05-02T10:00", 1, "2024-05-02 · --:--–10:00 · 1s"},
      // Byte 10 inside a two-byte character: no date, but bytes 11..15 still qualify.
      {"2024-05-0\u00e9T09:00:00", "x", 2, "Recording · T09:0–--:-- · 2s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recording_label(c.started, c.ended, c.seconds), c.label) << c.started;
  }
}

}  // namespace
}  // namespace quorvel::upload
