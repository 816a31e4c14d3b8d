// The program killed with SIGKILL at points of the segment hand-over and the
// upload, then started again: the queue stays readable and every segment
// that reached it arrives in Drive exactly as it was recorded.
#include <sys/stat.h>

#include <map>
#include <set>

#include "e2e/program_driver.hpp"

namespace quorvel::e2e {
namespace {

class Crash : public ::testing::Test {
 protected:
  // The number of Drive chunks the back end has received so far.
  std::size_t drive_puts() const { return backend.requests_to("/upload/drive/").size(); }

  Sandbox box;
  testing::DevBackend backend{kPagePort};
};

TEST_F(Crash, KilledMidChunkResumesTheUploadAfterARestart) {
  // Two chunks; the second one never gets an answer.
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 2, true));
  backend.fault({{"path", "/upload/drive/*"}, {"skip", 1}, {"stall", true}});
  JobCopies copies(box);
  {
    Program app;
    app.sign_in();
    app.start_recording();
    app.stop_recording();
    // The second chunk has reached Drive, which never answers it: the kill lands mid-chunk.
    ASSERT_TRUE(eventually(
        [&] {
          copies.take();
          return drive_puts() == 2;
        },
        60s));
    app.kill_hard();
  }
  ASSERT_EQ(copies.all().size(), 1u);
  expect_job_files_readable(box);
  backend.del("/__control/faults");
  Program again;
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == 1; }, 60s))
      << backend_recordings(backend).dump();
  expect_drive_holds(backend, copies);
  EXPECT_TRUE(eventually([&] { return box.job_dirs().empty(); }, 60s));
}

TEST_F(Crash, KilledAgainAndAgainDuringTheUploadKeepsEveryJobFileReadable) {
  // Three chunks, each answered slowly: the job file is rewritten as the
  // upload moves on, and each kill lands at another point of it.
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 4, true));
  backend.fault({{"path", "/upload/drive/*"}, {"stallMs", 700}, {"times", -1}});
  JobCopies copies(box);
  {
    Program app;
    app.sign_in();
    app.start_recording();
    app.stop_recording();
    ASSERT_TRUE(eventually(
        [&] {
          copies.take();
          return drive_puts() >= 1;
        },
        60s));
    app.kill_hard();
  }
  for (std::size_t kills = 1; kills < 4 && finalized_recordings(backend).empty(); ++kills) {
    expect_job_files_readable(box);
    std::size_t seen = drive_puts();
    Program app;
    eventually([&] { return drive_puts() > seen || !finalized_recordings(backend).empty(); }, 60s);
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * kills));
    app.kill_hard();
  }
  expect_job_files_readable(box);
  backend.del("/__control/faults");
  Program last;
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == 1; }, 60s))
      << backend_recordings(backend).dump();
  ASSERT_EQ(copies.all().size(), 1u);
  expect_drive_holds(backend, copies);
}

TEST_F(Crash, KilledDuringTheFinalScanLosesNoSegment) {
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 2, false));
  JobCopies copies(box);
  ffmpeg.hold_remux_of(box, "001");
  {
    Program app;
    app.sign_in();
    app.invoke("set_upload_preferences", {{"autoUpload", false}});
    app.start_recording();
    ffmpeg.next_segment();
    ASSERT_TRUE(eventually(
        [&] {
          copies.take();
          return copies.all().size() == 1;
        },
        60s));
    // The stop's final scan reaches segment 001 and its remux is held there.
    app.stop_recording();
    ASSERT_TRUE(ffmpeg.wait_held(60s));
    app.kill_hard();
  }
  ffmpeg.release();
  expect_job_files_readable(box);
  // The segment whose hand-over was cut off stays where the recorder wrote it.
  auto raw = box.raw_segments();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(raw[0].filename().string().find("-001.mkv"), std::string::npos) << raw[0];

  Program again;
  // Queued at the start as the recording's second segment, under its shift.
  ASSERT_TRUE(eventually([&] { return again.jobs().size() == 2; }, 60s)) << again.jobs().dump();
  EXPECT_TRUE(box.raw_segments().empty());
  copies.take();
  ASSERT_EQ(copies.all().size(), 2u);
  auto jobs = again.jobs();
  for (auto& job : jobs) EXPECT_EQ(job["status"], "ready") << job.dump();
  EXPECT_EQ(jobs[0]["segmentIndex"], 0);
  EXPECT_EQ(jobs[1]["segmentIndex"], 1) << jobs[1].dump();
  EXPECT_EQ(jobs[1]["shiftId"], jobs[0]["shiftId"]) << jobs.dump();
  EXPECT_EQ(again.invoke("start_all_ready_uploads_cmd"), 2);
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == 2; }, 60s))
      << backend_recordings(backend).dump();
  expect_drive_holds(backend, copies);
}

TEST_F(Crash, KilledWhileRecordingQueuesTheSegmentAtTheNextStart) {
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 2, false));
  {
    Program app;
    app.sign_in();
    app.invoke("set_upload_preferences", {{"autoUpload", false}});
    app.start_recording();
    ASSERT_EQ(box.raw_segments().size(), 1u);
    app.kill_hard();
  }
  ASSERT_EQ(box.raw_segments().size(), 1u);
  Program again;
  ASSERT_TRUE(eventually([&] { return again.jobs().size() == 1; }, 60s)) << again.jobs().dump();
  EXPECT_TRUE(box.raw_segments().empty());
  EXPECT_EQ(again.jobs()[0]["segmentIndex"], 0) << again.jobs().dump();
  // The worker, still signed in, is told once that the recording was recovered.
  const std::string note = "(document.querySelector('.status-note') || {}).textContent";
  EXPECT_TRUE(again.wait_script(note + " === 'Earlier recording recovered \u2014 ready to upload.'"))
      << again.script("return document.body.innerText").dump();
  again.script("location.reload(); return null;");
  ASSERT_TRUE(again.wait_ready());
  JobCopies copies(box);
  copies.take();
  ASSERT_EQ(copies.all().size(), 1u);
  EXPECT_EQ(again.invoke("start_all_ready_uploads_cmd"), 1);
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == 1; }, 60s))
      << backend_recordings(backend).dump();
  expect_drive_holds(backend, copies);
  // After the reload nothing told of it again; its upload's end is the last word.
  EXPECT_TRUE(again.wait_script(note + " === 'Upload completed.'"))
      << again.script("return document.body.innerText").dump();
  EXPECT_EQ(again.script("return document.body.innerText.includes('recovered')"), false);
  // The recorded segment, remuxed: the same length.
  auto done = finalized_recordings(backend);
  EXPECT_EQ(done[0]["finalized"]["durationSeconds"], 2) << done.dump();
}

TEST_F(Crash, AJobFolderWithoutItsJobFileIsQueuedAtTheNextStart) {
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 2, false));
  JobCopies copies(box);
  {
    Program app;
    app.sign_in();
    app.invoke("set_upload_preferences", {{"autoUpload", false}});
    app.start_recording();
    app.stop_recording();
    ASSERT_TRUE(eventually(
        [&] {
          copies.take();
          return copies.all().size() == 1;
        },
        60s));
    app.kill_hard();
  }
  // The state a kill between the move of the recording into its folder and
  // the write of its job file leaves behind.
  auto dirs = box.job_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  fs::remove(dirs[0] / "job.json");

  Program again;
  ASSERT_TRUE(eventually([&] { return again.jobs().size() == 1; }, 60s)) << again.jobs().dump();
  auto jobs = again.jobs();
  EXPECT_EQ(jobs[0]["id"], dirs[0].filename().string());
  EXPECT_EQ(jobs[0]["status"], "ready");
  EXPECT_EQ(jobs[0]["durationSeconds"], 2);
  EXPECT_EQ(jobs[0]["fileSizeBytes"], copies.all().begin()->second.size());
  EXPECT_EQ(again.invoke("start_all_ready_uploads_cmd"), 1);
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == 1; }, 60s))
      << backend_recordings(backend).dump();
  expect_drive_holds(backend, copies);
}

// A kill at a point inside the segment hand-over (QUORVEL_KILL_AT), by the
// watcher's scan while recording or by the stop's final scan, with the
// temporary folder on the data folder's file system (the move is a rename)
// or on another (/dev/shm: the move is a copy); the next start queues what
// the kill cut off, and every segment reaches Drive exactly once.
struct KillPoint {
  const char* point;
  bool while_recording;
  bool two_file_systems = false;
};

class HandOverKill : public ::testing::TestWithParam<KillPoint> {
 protected:
  Sandbox box{GetParam().two_file_systems ? fs::path("/dev/shm") : fs::path()};
  testing::DevBackend backend{kPagePort};
};

TEST_P(HandOverKill, LosesNoSegmentAndQueuesNoneTwice) {
#ifndef QUORVEL_TEST_POINTS
  GTEST_SKIP() << "the kill points exist in debug builds only";
#endif
  const auto [point, while_recording, two_file_systems] = GetParam();
  struct stat data_fs {
  }, temp_fs{};
  ASSERT_EQ(::stat(box.root().c_str(), &data_fs), 0);
  ASSERT_EQ(::stat(box.tmp().c_str(), &temp_fs), 0);
  if (two_file_systems && data_fs.st_dev == temp_fs.st_dev)
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 2, false));
  const std::size_t segments = while_recording ? 2 : 1;
  ::setenv("QUORVEL_KILL_AT", point, 1);
  {
    Program app;
    app.sign_in();
    app.invoke("set_upload_preferences", {{"autoUpload", false}});
    app.start_recording();
    // Segment 000 is handed over once 001 exists, or by the stop.
    if (while_recording)
      ffmpeg.next_segment();
    else
      app.stop_recording();
    ASSERT_TRUE(app.wait_ended(30s)) << "the program was not killed at " << point;
  }
  ::unsetenv("QUORVEL_KILL_AT");

  Program again;
  ASSERT_TRUE(eventually([&] { return again.jobs().size() == segments; }, 30s))
      << again.jobs().dump();
  expect_job_files_readable(box);
  EXPECT_TRUE(box.raw_segments().empty());
  JobCopies copies(box);
  copies.take();
  ASSERT_EQ(copies.all().size(), segments);
  EXPECT_EQ(again.invoke("start_all_ready_uploads_cmd"), segments);
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == segments; }, 60s))
      << backend_recordings(backend).dump() << "\n"
      << again.jobs().dump();
  expect_drive_holds(backend, copies);
  EXPECT_TRUE(eventually([&] { return box.job_dirs().empty(); }, 10s));
  // Nothing more arrives: no segment is queued a second time, none is
  // registered twice, and nothing is left in either folder.
  EXPECT_EQ(again.jobs().size(), 0u);
  EXPECT_EQ(finalized_recordings(backend).size(), segments);
  std::map<std::string, int> registrations;
  for (auto& body : request_bodies(backend, "/api/desktop/recordings/register-segment"))
    ++registrations[body.value("desktopJobId", "")];
  for (auto& [job, times] : registrations) EXPECT_EQ(times, 1) << job;
  EXPECT_TRUE(box.temp_leftovers().empty()) << box.temp_leftovers().front();
}

INSTANTIATE_TEST_SUITE_P(
    Points, HandOverKill,
    ::testing::Values(KillPoint{"segment-remuxed", false}, KillPoint{"segment-remuxed", true},
                      KillPoint{"move-linked", false}, KillPoint{"move-linked", true},
                      KillPoint{"enqueue-moved", false}, KillPoint{"enqueue-moved", true},
                      KillPoint{"enqueue-saved", false}, KillPoint{"enqueue-saved", true},
                      KillPoint{"move-copied", false, true}, KillPoint{"move-copied", true, true},
                      KillPoint{"enqueue-moved", false, true},
                      KillPoint{"enqueue-saved", false, true},
                      KillPoint{"move-source-removed", false, true},
                      KillPoint{"move-source-removed", true, true}),
    [](const auto& info) {
      std::string name = info.param.point;
      std::erase(name, '-');
      return name + (info.param.while_recording ? "WhileRecording" : "InTheStop") +
             (info.param.two_file_systems ? "AcrossFileSystems" : "");
    });

// A kill inside a recording of several segments, in the middle of a
// hand-over (QUORVEL_KILL_AT) or between two: after the next start every
// segment of it reaches the back end as a segment of that recording (its
// shift and index, segment 0 in the page's recording), none as a recording of
// its own.
struct RecordingKill {
  const char* name;
  const char* point;  // none: killed once two segments are queued
};

class KillInsideARecording : public ::testing::TestWithParam<RecordingKill> {
 protected:
  // The recording the page opened for the start.
  json session_recording() const {
    for (auto& r : backend_recordings(backend))
      if (r["status"] == "session-open") return r;
    return json();
  }

  Sandbox box;
  testing::DevBackend backend{kPagePort};
};

TEST_P(KillInsideARecording, EverySegmentReachesTheBackEndAsASegmentOfItsRecording) {
  const RecordingKill kill = GetParam();
#ifndef QUORVEL_TEST_POINTS
  if (kill.point) GTEST_SKIP() << "the kill points exist in debug builds only";
#endif
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 2, false));
  // Segment 000's remux waits until 001 and 002 exist, then the kill comes.
  if (kill.point) {
    ffmpeg.hold_remux_of(box, "000");
    ::setenv("QUORVEL_KILL_AT", kill.point, 1);
  }
  json page_recording;
  {
    Program app;
    app.sign_in();
    app.invoke("set_upload_preferences", {{"autoUpload", false}});
    app.start_recording();
    ASSERT_TRUE(eventually([&] { return !session_recording().is_null(); }, 30s));
    page_recording = session_recording();
    ffmpeg.next_segment();
    ffmpeg.next_segment();
    if (kill.point) {
      ASSERT_TRUE(ffmpeg.wait_held(60s));
      ffmpeg.release();
      ASSERT_TRUE(app.wait_ended(60s)) << "the program was not killed at " << kill.point;
    } else {
      ASSERT_TRUE(eventually([&] { return app.jobs().size() == 2; }, 60s)) << app.jobs().dump();
      app.kill_hard();
    }
  }
  ::unsetenv("QUORVEL_KILL_AT");
  ASSERT_TRUE(page_recording["shiftId"].is_string()) << page_recording.dump();

  Program again;
  ASSERT_TRUE(eventually([&] { return again.jobs().size() == 3; }, 60s)) << again.jobs().dump();
  expect_job_files_readable(box);
  EXPECT_TRUE(box.raw_segments().empty());
  EXPECT_EQ(again.invoke("start_all_ready_uploads_cmd"), 3);
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == 3; }, 60s))
      << backend_recordings(backend).dump();

  std::set<int> indexes;
  for (auto& r : finalized_recordings(backend)) {
    ASSERT_TRUE(r["segmentIndex"].is_number()) << "a recording of its own: " << r.dump();
    const int k = r["segmentIndex"];
    EXPECT_TRUE(indexes.insert(k).second) << "segment " << k << " twice";
    EXPECT_EQ(r["shiftId"], page_recording["shiftId"]) << r.dump();
    if (k == 0) {
      EXPECT_EQ(r["id"], page_recording["id"]) << "segment 0 joins the page's recording";
    }
  }
  EXPECT_EQ(indexes, (std::set<int>{0, 1, 2}));
  for (auto& q : backend.requests_to("/api/desktop/recordings"))
    EXPECT_FALSE(q["method"] == "POST" && q["path"] == "/api/desktop/recordings")
        << "created as a recording of its own: " << q["body"];
}

INSTANTIATE_TEST_SUITE_P(Kills, KillInsideARecording,
                         ::testing::Values(RecordingKill{"BetweenHandOvers", nullptr},
                                           RecordingKill{"AfterTheRemux", "segment-remuxed"},
                                           RecordingKill{"BeforeTheJobFile", "enqueue-moved"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::e2e
