// A worker's day through the program's own page: sign in, record the real
// screen, stop, watch the upload reach Drive, a second launch, sign out; and a
// long recording (several segments from the FFmpeg stand-in) hidden to the
// tray, after which the program ends by itself.
#include <map>
#include <set>

#include "e2e/program_driver.hpp"

namespace quorvel::e2e {
namespace {

class Recording : public ::testing::Test {
 protected:
  Sandbox box;
  testing::DevBackend backend{kPagePort};
};

// What the recorder screen shows: its status, record button, note and upload badge.
json shown(Program& app) {
  return app.script(
      "const q = (s) => document.querySelector(s);"
      "const text = (s) => (q(s) ? q(s).textContent : null);"
      "return { status: text('.status-label'), button: text('.record-btn-label'),"
      " disabled: !!(q('.record-btn') && q('.record-btn').disabled),"
      " note: text('.status-note'), badge: text('.uploads-badge') };");
}

bool note_is(Program& app, const std::string& note) {
  return app.wait_script("(document.querySelector('.status-note') || {}).textContent === " +
                         json(note).dump());
}

// The screen as the worker sees it, kept beside the test's other output.
void keep_screenshot(const std::string& name) {
  const fs::path dir = fs::path(QUORVEL_BINARY_DIR) / "test-artefacts" / "e2e";
  fs::create_directories(dir);
  const char* display = std::getenv("DISPLAY");
  if (!display) return;
  run("/usr/bin/ffmpeg -v error -y -f x11grab -i '" + std::string(display) +
      "' -frames:v 1 '" + (dir / (name + ".png")).string() + "'");
}

TEST_F(Recording, AStopShowsItIsUnderWayUntilTheCaptureIsFinished) {
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 1, false));
  // The stop's remux of its one segment waits for the test: a finish that takes its time.
  ffmpeg.hold_remux_of(box, "000");
  Program app;
  app.sign_in();
  app.start_recording();
  app.stop_recording();
  ASSERT_TRUE(ffmpeg.wait_held(60s));
  const json under_way = {{"status", "Stopping"},
                          {"button", "Stopping\u2026"},
                          {"disabled", true},
                          {"note", "Stopping recording\u2026"},
                          {"badge", nullptr}};
  EXPECT_EQ(shown(app), under_way);
  keep_screenshot("stop-under-way");
  // The window taking the focus again redraws the screen and asks the native side.
  app.script("window.dispatchEvent(new Event('focus')); return null;");
  EXPECT_EQ(shown(app), under_way);

  ffmpeg.release();
  ASSERT_TRUE(app.wait_ready(60s)) << shown(app).dump();
  auto done = shown(app);
  EXPECT_EQ(done["status"], "Ready");
  EXPECT_EQ(done["button"], "Start");
  EXPECT_NE(done["note"], "Stopping recording\u2026");
  EXPECT_TRUE(done["note"] == "Recording saved \u2014 uploading in the background." ||
              done["note"] == "Upload completed.")
      << done.dump();
}

TEST_F(Recording, ASavedRecordingsNoteGoesWithItsUploadWhileOlderJobsWait) {
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 1, false));
  Program app;
  app.sign_in();
  app.invoke("set_upload_preferences", {{"autoUpload", false}});
  app.start_recording();
  app.stop_recording();
  ASSERT_TRUE(note_is(app, "Recording saved \u2014 ready to upload.")) << shown(app).dump();
  ASSERT_TRUE(app.wait_ready());

  app.invoke("set_upload_preferences", {{"autoUpload", true}});
  app.start_recording();
  app.stop_recording();
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == 1; }, 60s))
      << backend_recordings(backend).dump();
  // Its upload is done and the older recording still waits for "Upload now".
  EXPECT_TRUE(note_is(app, "Saved to Drive.")) << shown(app).dump();
  EXPECT_EQ(shown(app)["badge"], "1");
  keep_screenshot("saved-beside-a-waiting-upload");

  // The last one uploaded: only now is nothing left.
  app.invoke("start_all_ready_uploads_cmd");
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == 2; }, 60s));
  EXPECT_TRUE(note_is(app, "Upload completed.")) << shown(app).dump();
  EXPECT_EQ(shown(app)["badge"], nullptr);
}

TEST_F(Recording, RealCaptureUploadedByteForByteThenSecondLaunchAndSignOut) {
  Program app;
  app.sign_in();
  ASSERT_TRUE(fs::exists(box.app_data() / "desktop-session.json"));
  EXPECT_EQ(read_file(box.app_data() / "api-base.txt"), backend.base());
  // The segment waits as "ready", so the test can keep its bytes before the upload.
  app.invoke("set_upload_preferences", {{"autoUpload", false}});

  const auto asked_to_start = std::chrono::steady_clock::now();
  app.start_recording();
  // Recorded enough once the segment is as large as the watcher takes one (1 KiB).
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& f : box.raw_segments())
          if (std::error_code ec; fs::file_size(f, ec) >= 1024 && !ec) return true;
        return false;
      },
      60s));
  app.stop_recording();
  ASSERT_TRUE(app.wait_script("document.querySelector('.record-btn.start')", 60s));
  // However long a busy machine made it, the recording lies within the
  // test's own asking to start and seeing the stop done.
  const auto recorded_for = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now() - asked_to_start)
                                .count() +
                            1;

  json jobs;
  ASSERT_TRUE(eventually(
      [&] {
        jobs = app.jobs();
        return jobs.size() == 1;
      },
      60s))
      << jobs.dump();
  json job = jobs[0];
  EXPECT_EQ(job["status"], "ready");
  EXPECT_EQ(job["segmentIndex"], 0);
  EXPECT_EQ(job["shiftId"], "shift-0001");
  // The last segment of a recording lasts as long as the recording did.
  EXPECT_GE(job["durationSeconds"], 1);
  EXPECT_LE(job["durationSeconds"], recorded_for);
  std::string recorded = read_file(job["localPath"].get<std::string>());
  ASSERT_GT(recorded.size(), 1024u);
  EXPECT_EQ(job["fileSizeBytes"], recorded.size());

  // The uploads panel lists it as ready; its button starts it.
  app.click(".uploads-nav-btn");
  ASSERT_TRUE(
      app.wait_script("[...document.querySelectorAll('.upload-action-btn')]"
                      ".some(b => b.textContent === 'Upload now')"));
  app.click(".upload-action-btn--primary");

  json done;
  ASSERT_TRUE(eventually(
      [&] {
        done = finalized_recordings(backend);
        return done.size() == 1;
      },
      60s))
      << backend_recordings(backend).dump();
  // Segment 0 joined the recording that the page opened on the back end.
  auto registered = request_bodies(backend, "/api/desktop/recordings/register-segment");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0]["segmentIndex"], 0);
  EXPECT_EQ(registered[0]["shiftId"], "shift-0001");
  EXPECT_EQ(registered[0]["durationSeconds"], job["durationSeconds"]);
  EXPECT_EQ(registered[0]["sessionRecordingId"], done[0]["id"]);
  EXPECT_EQ(backend_recordings(backend).size(), 1u) << "the segment made a recording of its own";
  // The page opened the server session before the start and, since a segment
  // was queued, closed it with "release".
  auto ended = request_bodies(backend, "/api/desktop/recordings/session-end");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["mode"], "release");
  EXPECT_EQ(ended[0]["recordingId"], done[0]["id"]);
  EXPECT_EQ(request_bodies(backend, "/api/desktop/recordings/session-start").size(), 1u);
  EXPECT_EQ(done[0]["finalized"]["fileSizeBytes"], recorded.size());
  for (auto& stage : request_bodies(backend, "/api/desktop/recordings/", "/stage"))
    EXPECT_EQ(stage["fileSizeBytes"], recorded.size());
  std::string in_drive = backend.file_bytes(done[0]["driveFileId"]);
  EXPECT_TRUE(in_drive == recorded)
      << "Drive holds " << in_drive.size() << " bytes, recorded " << recorded.size();
  std::string probed = probe(in_drive, box.root() / "drive.mp4");
  EXPECT_NE(probed.find("mp4"), std::string::npos) << probed;
  EXPECT_NE(probed.find("video"), std::string::npos) << probed;
  // The job's folder went with the upload, and so did every raw segment.
  EXPECT_TRUE(eventually([&] { return box.job_dirs().empty(); }, 60s));
  EXPECT_TRUE(box.raw_segments().empty());
  ASSERT_TRUE(app.wait_script("!document.querySelector('.upload-row')", 60s));

  // A second launch hands over to the running program and ends with 0.
  std::string second = "'" + kProgram + "' >'" + (box.root() / "second.log").string() + "' 2>&1";
  EXPECT_EQ(run("timeout 30 " + second), 0) << read_file(box.root() / "second.log");
  EXPECT_TRUE(app.running());

  // Signing out clears the native upload session with the page's.
  app.click(".uploads-close-btn");
  app.click(".signout-btn");
  EXPECT_TRUE(app.wait_script("document.querySelector('input[name=email]')"));
  EXPECT_TRUE(eventually(
      [&] {
        return !fs::exists(box.app_data() / "desktop-session.json") &&
               !fs::exists(box.app_data() / "api-base.txt");
      },
      60s));
}

TEST_F(Recording, LongRecordingHiddenToTrayEndsTheProgramAfterTheLastUpload) {
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 2, false));
  // The stop's final scan is held at the last segment until every earlier
  // upload is done: the program must not end while that segment is on its way.
  ffmpeg.hold_remux_of(box, "002");
  // Drive answers a little late, so the test can copy each queued segment first.
  backend.fault({{"path", "/upload/drive/*"}, {"stallMs", 800}, {"times", -1}});
  Program app;
  app.sign_in();
  app.start_recording();
  JobCopies copies(box);
  ffmpeg.next_segment();
  ffmpeg.next_segment();
  // Segments 000 and 001 are finished (a later one exists): the watcher hands them over.
  ASSERT_TRUE(eventually(
      [&] {
        copies.take();
        return copies.all().size() == 2;
      },
      60s));

  XView x;
  auto shown = x.shown_windows(app.pid());
  ASSERT_EQ(shown.size(), 1u);
  x.request_close(shown[0]);
  ASSERT_TRUE(eventually([&] { return x.shown_windows(app.pid()).empty(); }, 60s));
  EXPECT_TRUE(app.running());

  app.stop_recording();
  ASSERT_TRUE(ffmpeg.wait_held(60s));
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == 2; }, 60s));
  // The worker's pass ends and asks whether to exit: the answer must be no.
  ASSERT_FALSE(eventually([&] { return !app.running(); }, 1500ms))
      << "the program ended while the last segment was being handed over";
  ffmpeg.release();
  // The last, partial segment is queued by the stop; the program then waits
  // for its upload and ends by itself.
  ASSERT_TRUE(app.wait_ended(90s, [&] { copies.take(); })) << backend_recordings(backend).dump();
  EXPECT_EQ(copies.all().size(), 3u);
  expect_drive_holds(backend, copies);
  auto registered = request_bodies(backend, "/api/desktop/recordings/register-segment");
  ASSERT_GE(registered.size(), 3u);
  std::set<int> indexes;
  std::string session_recording;
  for (auto& b : registered) {
    indexes.insert(b["segmentIndex"].get<int>());
    EXPECT_EQ(b["shiftId"], "shift-0001");
    if (b["segmentIndex"] == 0) session_recording = b.value("sessionRecordingId", "");
  }
  EXPECT_EQ(indexes, (std::set<int>{0, 1, 2}));
  EXPECT_FALSE(session_recording.empty());
  EXPECT_EQ(backend.get("/__control/recordings/" + session_recording).json()["segmentIndex"], 0);
  EXPECT_TRUE(box.job_dirs().empty());
  EXPECT_TRUE(box.raw_segments().empty());
}

TEST_F(Recording, EverySegmentJobIsRegisteredOnceOverManyStops) {
  StandIn ffmpeg(box, make_segment(box.root(), "segment.mkv", 1, false));
  Program app;
  app.sign_in();
  constexpr std::size_t kStops = 8;
  for (std::size_t i = 0; i < kStops; ++i) {
    app.start_recording();
    app.stop_recording();
    ASSERT_TRUE(app.wait_ready(30s)) << "stop " << i;
  }
  ASSERT_TRUE(eventually([&] { return finalized_recordings(backend).size() == kStops; }, 120s))
      << backend_recordings(backend).dump();
  EXPECT_TRUE(eventually([&] { return box.job_dirs().empty(); }, 10s));
  std::map<std::string, int> per_job;
  for (auto& b : request_bodies(backend, "/api/desktop/recordings/register-segment"))
    ++per_job[b["desktopJobId"].get<std::string>()];
  EXPECT_EQ(per_job.size(), kStops);
  for (auto& [job, calls] : per_job) EXPECT_EQ(calls, 1) << job;
  EXPECT_EQ(backend_recordings(backend).size(), kStops)
      << "a registration made a recording of its own";
}

}  // namespace
}  // namespace quorvel::e2e
