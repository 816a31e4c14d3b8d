/*
 * Tests the hand-over of a finished recording to the upload queue and the start-up scan that
 * repairs what an interrupted hand-over leaves. enqueue_recording moves a file into its own folder
 * under data()/pending, writes its job file there and, when autoUpload is set, wakes the receiver.
 * adopt_orphaned_recordings walks the same folders at start: it writes a job for a recording that
 * has none, removes folders of finished or cut-off work, and drops recording.source markers
 * without deleting what they name. Each case reads its results back through load_job and the
 * fixture's listing.
 */
#include "upload/hand_over.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "queue_folder.hpp"
#include "support/env_var.hpp"
#include "support/file_age.hpp"
#include "support/temp_dir.hpp"
#include "upload/pending_store.hpp"

namespace quorvel::upload {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// One second past now, so that every folder the case has just made counts as older than this
// cutoff and is open to adoption.
std::uint64_t later_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
             duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()) +
         1000;
}

class HandOver : public QueueFolder {};

TEST_F(HandOver, EnqueueMovesTheFileAndWritesTheJobOnce) {
  // The source holds 1000 bytes, which fileSizeBytes and the moved copy must both match.
  auto src = recording("quorvel-1-000.mp4", std::string(1000, 'v'));
  auto j = enqueue_recording(data(), src,
                             {.durationSeconds = 3600,
                              .startedAt = "2024-05-02T09:00:00",
                              .endedAt = "2024-05-02T10:00:00",
                              .shiftId = "shift",
                              .recordingId = "rec-1",
                              .segmentIndex = 0,
                              .autoUpload = false},
                             sender);
  ASSERT_TRUE(j.ok()) << j.error();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(j->status, UploadStatus::Ready);
  // With autoUpload off the job is Ready and no wake is sent; the second enqueue, with it on, is
  // Pending and queues exactly one wake.
  EXPECT_EQ(receiver.queued(), 0u);
  EXPECT_EQ(j->fileSizeBytes, 1000u);
  // The label is the date part of startedAt, the hours and minutes of both times, then the
  // duration in seconds.
  EXPECT_EQ(j->label, "2024-05-02 · 09:00–10:00 · 3600s");
  EXPECT_EQ(j->localPath, (data() / "pending" / j->id / "recording.mp4").string());
  EXPECT_EQ(read_bytes(j->localPath), std::string(1000, 'v'));
  EXPECT_EQ(j->recordingId, "rec-1");
  EXPECT_EQ(j->segmentIndex, 0u);
  EXPECT_EQ(j->shiftId, "shift");
  EXPECT_EQ(j->mimeType, "video/mp4");
  EXPECT_EQ(*load_job(data(), j->id), *j);
  EXPECT_TRUE(is_plain_job_id(j->id));
  EXPECT_EQ(j->id.size(), 36u);

  // A job given only a duration is still accepted and listed beside the first.
  auto k = enqueue_recording(data(), recording("b.mp4"), {.durationSeconds = 1, .autoUpload = true},
                             sender);
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(k->status, UploadStatus::Pending);
  EXPECT_EQ(receiver.queued(), 1u);
  EXPECT_EQ(listed_ids().size(), 2u);
}

TEST_F(HandOver, EnqueueOfMissingFileLeavesNoFolder) {
  auto j = enqueue_recording(data(), data() / "gone.mp4", {.durationSeconds = 1}, sender);
  ASSERT_FALSE(j.ok());
  // A missing source fails at the move with OS error code 2, the code for a file that does not
  // exist.
  EXPECT_EQ(j.error(),
            "Unable to move recording into pending queue: " + platform::os_error_text(2));
  // The failed move leaves no job folder behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "pending"), {}), 0);
  EXPECT_TRUE(listed_ids().empty());
  EXPECT_EQ(receiver.queued(), 0u);
}

// What a crash between the move of a recording and its job write leaves.
TEST_F(HandOver, OrphanedRecordingsGetTheirJobAtTheNextStart) {
  using namespace std::chrono;
  const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Taken before any folder is made, so "in-progress", created afterwards, counts as this run's
  // own and gets no job.
  const auto before = static_cast<std::uint64_t>(now);
  auto folder = [&](const std::string& id) {
    fs::create_directories(data() / "pending" / id);
    return data() / "pending" / id;
  };
  auto age = [](const fs::path& p, int seconds_ago) {
    ASSERT_TRUE(testing::set_age(p, seconds_ago)) << p;
  };
  // An MP4 of 90 s: a movie box with its header and nothing else.
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const std::string mvhd = be(8 + 20) + "mvhd" + be(0) + be(0) + be(0) + be(1000) + be(90000);
  const std::string mp4 = be(8 + mvhd.size()) + "moov" + mvhd;

  write_bytes(folder("orphan") / "recording.mp4", mp4);
  age(folder("orphan") / "recording.mp4", 60);
  // A recording whose length cannot be read is still adopted, with durationSeconds 0.
  write_bytes(folder("unreadable-length") / "recording.mp4", "not an mp4");
  age(folder("unreadable-length") / "recording.mp4", 60);
  // This folder already has a job file, so the scan must leave it and its label untouched.
  put(job("has-job", UploadStatus::Ready));
  write_bytes(data() / "pending" / "has-job" / "recording.mp4", mp4);
  // An enqueue of this run: its folder was made just now, whatever its file's age.
  write_bytes(folder("in-progress") / "recording.mp4", mp4);
  age(folder("in-progress") / "recording.mp4", 60);
  // Only a partial copy and no recording: the scan deletes the folder.
  write_bytes(folder("cut-copy") / "recording.mp4.part", "half");
  // Finished jobs go whenever they finished; unfinished ones stay, whatever their age.
  put(job("uploaded", UploadStatus::Completed));
  write_bytes(data() / "pending" / "uploaded" / "recording.mp4", mp4);
  put(job("given-up", UploadStatus::Failed, "100", 5));
  write_bytes(data() / "pending" / "given-up" / "recording.mp4", mp4);
  age(folder("given-up"), 60);
  // "empty" is created here with no file at all, and the scan removes it.
  for (auto id : {"orphan", "unreadable-length", "cut-copy", "empty"}) age(folder(id), 60);

  auto adopted = adopt_orphaned_recordings(data(), before, /*autoUpload=*/false, sender);
  ASSERT_TRUE(adopted.ok()) << adopted.error();
  // Exactly "orphan" and "unreadable-length" are adopted.
  ASSERT_EQ(adopted->size(), 2u);
  std::map<std::string, UploadJob> by_id;
  for (auto& j : *adopted) by_id[j.id] = j;
  const UploadJob& o = by_id.at("orphan");
  EXPECT_EQ(o.status, UploadStatus::Ready);
  EXPECT_EQ(o.durationSeconds, 90u);
  EXPECT_EQ(o.fileSizeBytes, mp4.size());
  EXPECT_EQ(o.localPath, (data() / "pending" / "orphan" / "recording.mp4").string());
  // With no stored metadata, segment and shift stay unset and the times are derived, each 19
  // characters long.
  EXPECT_EQ(o.segmentIndex, std::nullopt);
  EXPECT_EQ(o.shiftId, std::nullopt);
  EXPECT_EQ(o.startedAt.size(), 19u) << o.startedAt;
  EXPECT_LT(o.startedAt, o.endedAt);
  ASSERT_EQ(o.endedAt.size(), 19u) << o.endedAt;
  EXPECT_EQ(o.label, o.startedAt.substr(0, 10) + " \u00B7 " + o.startedAt.substr(11, 5) + "\u2013" +
                         o.endedAt.substr(11, 5) + " \u00B7 90s");
  EXPECT_EQ(*load_job(data(), "orphan"), o);
  EXPECT_EQ(by_id.at("unreadable-length").durationSeconds, 0u) << "kept, of unknown length";
  EXPECT_EQ(receiver.queued(), 0u);

  EXPECT_EQ(load_job(data(), "has-job")->label, "label") << "a job file is never replaced";
  EXPECT_FALSE(fs::exists(data() / "pending" / "uploaded"));
  EXPECT_TRUE(fs::exists(data() / "pending" / "given-up" / "recording.mp4"));
  EXPECT_FALSE(fs::exists(job_file_path(data(), "in-progress")));
  EXPECT_FALSE(fs::exists(data() / "pending" / "cut-copy"));
  EXPECT_FALSE(fs::exists(data() / "pending" / "empty"));

  // A folder added after the first scan: the earlier adoptions now have job files, so only this
  // one is new, and autoUpload makes it Pending with a single wake.
  write_bytes(folder("second") / "recording.mp4", mp4);
  age(folder("second") / "recording.mp4", 60);
  age(folder("second"), 60);
  auto again = adopt_orphaned_recordings(data(), before, /*autoUpload=*/true, sender);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u) << "the adopted ones have their job now";
  EXPECT_EQ((*again)[0].status, UploadStatus::Pending);
  EXPECT_EQ(receiver.queued(), 1u);
}

// A job folder's marker of a copying move names what the start may delete:
// only a file the program could have moved itself counts. Any other name is
// forgotten, nothing it names is touched, and the folder keeps its recording.
TEST(SourceMarker, NamingAFileThatIsNotAnOwnRecordingDeletesNothing) {
  TempDir root;
  ASSERT_TRUE(root.ok());
  // The temporary folder variable is pointed at tmp for this test and restored at the end.
  const auto data = root.path() / "data", tmp = root.path() / "tmp", home = root.path() / "home";
  const char* old = std::getenv(testing::kTempFolderVariable);
  const std::optional<std::string> old_tmpdir =
      old ? std::optional<std::string>(old) : std::nullopt;
  testing::set_env(testing::kTempFolderVariable, tmp.string());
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
      // Each round starts from an empty data folder with fresh copies of both named files.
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

      // The marked folder is adopted only when it has no job yet, so one job appears without a job
      // file and none with one.
      auto adopted = adopt_orphaned_recordings(data, later_ms(), false, sender);
      ASSERT_TRUE(adopted.ok()) << adopted.error();
      // Whatever the marker names must survive, the marker itself must go, and the folder's own
      // recording must keep or gain its job.
      EXPECT_EQ(read_bytes(c.marked), mp4) << "the named file was deleted";
      EXPECT_EQ(read_bytes(folder / "recording.mp4"), mp4);
      EXPECT_FALSE(fs::exists(folder / "recording.source"));
      auto job = load_job(data, "marked");
      EXPECT_TRUE(job.ok()) << "the folder's recording has no job";
      EXPECT_EQ(adopted->size(), with_job ? 0u : 1u);
    }
  }
  if (old_tmpdir)
    testing::set_env(testing::kTempFolderVariable, *old_tmpdir);
  else
    testing::unset_env(testing::kTempFolderVariable);
}

}  // namespace
}  // namespace quorvel::upload
