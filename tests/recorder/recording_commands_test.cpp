// The six recording commands through the command table: argument reading,
// shared state, and a real recording handed over to the real upload queue.
#include <cstdlib>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/commands.hpp"
#include "recorder/recording_state.hpp"
#include "recorder_fakes.hpp"
#include "recorder_test_support.hpp"
#include "support/dev_backend.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_session.hpp"
#include "upload/upload_worker.hpp"

namespace quorvel::recorder {
namespace {

using ::testing::HasSubstr;

// The ok flag and text that a command hands to its responder.
struct Answer {
  bool ok;
  std::string text;
};

// Wires the recording commands to a fake app holding a RecordingState and an UploadState whose
// data folder lies inside the test's TMPDIR. tmp is the first member, so TMPDIR is set before
// anything else is built, and its folder is removed after every other member is gone.
struct Table {
  Table() {
    app::add_recording_commands(commands);
    auto [a, b] = testing::make_fake_app();
    app = a;
    backend = b;
    app.manage<RecordingState>(std::make_shared<RecordingState>());
    // The sender goes into the upload state for the recorder to use, and the receiver is kept so a
    // test can see whether the worker was woken.
    auto [sender, receiver] = upload::make_wake_channel();
    wake = std::move(receiver);
    upload_state = std::make_shared<upload::UploadState>();
    upload_state->wake_sender = sender;
    // The upload state's pieces are set here because the start, the stop and the hand-over read
    // them from the managed state.
    upload_state->pass_running = std::make_shared<upload::PassRunning>();
    upload_state->app_data_dir = tmp.path() / "data";
    upload_state->session_slot = std::make_shared<upload::UploadSessionSlot>();
    app.manage<upload::UploadState>(upload_state);
  }
  // Dispatches through the table and then blocks until the responder fires. Sync and Async
  // commands are read the same way, since both answer through the responder.
  Answer call(const std::string& name, nlohmann::json payload = nlohmann::json::object()) {
    std::promise<Answer> answered;
    shell::CommandCall c{name, payload, "main", app,
                         shell::Responder([&](bool ok, std::string text) {
                           answered.set_value({ok, std::move(text)});
                         })};
    EXPECT_TRUE(app::dispatch_with_table(commands, c)) << name;
    return answered.get_future().get();
  }

  testing::TempFolder tmp;
  testing::RecordedHooks hooks;
  app::CommandList commands;
  shell::AppHandle app;
  std::shared_ptr<testing::FakeBackend> backend;
  std::shared_ptr<upload::UploadState> upload_state;
  upload::WakeReceiver wake;
};

// Compared as a whole map, so any added, dropped or re-kinded command fails the test.
TEST(RecordingCommands, TableHoldsItsCommandsWithTheirKinds) {
  app::CommandList commands;
  app::add_recording_commands(commands);
  std::map<std::string, app::CommandKind> kinds;
  // Keyed by name, so a duplicate name keeps only its last kind.
  for (auto& c : commands) kinds[c.name] = c.kind;
  using K = app::CommandKind;
  EXPECT_EQ(kinds, (std::map<std::string, K>{{"check_screen_permission", K::Async},
                                             {"get_recording_preset", K::Sync},
                                             {"is_leftover_recovery_running", K::Sync},
                                             {"is_native_recording_active", K::Sync},
                                             {"native_recording_owner", K::Sync},
                                             {"request_screen_permission_cmd", K::Async},
                                             {"start_native_recording", K::Async},
                                             {"stop_native_recording", K::Async},
                                             {"take_recovered_jobs", K::Sync}}));
}

// Each rejected start must name the field and the command in the reader's exact words. The simple
// commands are then checked on a state that never recorded.
TEST(RecordingCommands, ArgumentErrorsAndSimpleAnswers) {
  Table t;
  testing::FakeFfmpeg fake("");
  struct Case {
    nlohmann::json payload;
    const char* error;
  };
  for (const Case& c : {
           // -5 cannot fit an unsigned value; the three-element preset is short of its four
           // fields; the object preset lacks crf.
           Case{{{"startedAtMs", -5}},
                "invalid args `startedAtMs` for command `start_native_recording`: invalid value: "
                "integer `-5`, expected u128"},
           Case{{{"shiftId", 7}},
                "invalid args `shiftId` for command `start_native_recording`: invalid type: "
                "integer `7`, expected a string"},
           Case{{{"preset", {1280, 720, 5}}},
                "invalid args `preset` for command `start_native_recording`: invalid length 3, "
                "expected struct RecordingPresetInput with 4 elements"},
           Case{{{"preset", {{"width", 1280}, {"height", 720}, {"fps", 5}}}},
                "invalid args `preset` for command `start_native_recording`: missing field `crf`"},
           Case{{{"allowIdleRecording", "yes"}},
                "invalid args `allowIdleRecording` for command `start_native_recording`: invalid "
                "type: string \"yes\", expected a boolean"},
       }) {
    SCOPED_TRACE(c.payload.dump());
    auto a = t.call("start_native_recording", c.payload);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.error);
  }
  // The hooks stay untouched, which shows a rejected start shows no window and no indicator.
  EXPECT_TRUE(t.hooks.calls().empty()) << "a rejected start does nothing";
  auto preset = t.call("get_recording_preset");
  EXPECT_TRUE(preset.ok);
  EXPECT_THAT(preset.text, HasSubstr(R"("id":"quorvel-efficient")"));
  EXPECT_EQ(t.call("is_native_recording_active").text, "false");
  EXPECT_EQ(t.call("check_screen_permission").text, "true");
  EXPECT_EQ(t.call("request_screen_permission_cmd").text, "true");
  // With nothing recording, stop is an error, not an empty summary.
  auto stop = t.call("stop_native_recording");
  EXPECT_FALSE(stop.ok);
  EXPECT_EQ(stop.text, "No recording is in progress.");
}

// Uses the real FFmpeg, so the segment, its MP4 and the queued job are all genuine files.
TEST(RecordingCommands, RecordingBecomesAQueuedJobWithItsMp4) {
  Table t;
  testing::ScopedEnv env;
  env.set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg");
  const auto asked = std::chrono::steady_clock::now();
  auto started = t.call("start_native_recording",
                        {{"shiftId", "shift-9"},
                         {"serverRecordingId", "rec-1"},
                         {"preset", {{"width", 1280}, {"height", 720}, {"fps", 5}, {"crf", 28}}},
                         {"allowIdleRecording", true}});
  // FFmpeg records from its own start, the job from the start's answer.
  const double start_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(started.ok) << started.text;
  // The start answers with the first segment's path as a JSON string; its index is 0.
  const auto first = std::filesystem::path(nlohmann::json::parse(started.text).get<std::string>());
  EXPECT_THAT(first.filename().string(), ::testing::EndsWith("-000.mkv"));
  EXPECT_EQ(t.call("is_native_recording_active").text, "true");
  // Until three seconds are on disk (a cluster is written each
  // second): a loaded machine makes the test slower, not red.
  ASSERT_TRUE(testing::eventually(
      [&] {
        // ffprobe reads the file while FFmpeg is still writing it; until the output parses, atoi
        // gives 0 and the wait goes on.
        const auto frames = testing::shell_output(
            "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
            "stream=nb_read_packets -of csv=p=0 '" +
            first.string() + "' 2>/dev/null");
        return std::atoi(frames.c_str()) > 15;  // 3 s at 5 fps
      },
      std::chrono::seconds(120), std::chrono::milliseconds(250)))
      << "FFmpeg wrote no three seconds of video";

  // fileSizeBytes is 0 while one segment was queued, and segmentsAutoQueued follows from the
  // queue's automatic upload.
  auto stopped = t.call("stop_native_recording");
  ASSERT_TRUE(stopped.ok) << stopped.text;
  EXPECT_EQ(
      stopped.text,
      R"({"fileSizeBytes":0,"mimeType":"video/mp4","segmentsAutoQueued":true,"segmentsQueued":1})");
  // After the stop the segment exists only as the job's MP4: no Matroska file is left in either
  // temp folder.
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_EQ(t.tmp.count_files(".mkv"), 0u);

  // Read from the real pending store under the data folder, not from a fake.
  auto jobs = upload::list_jobs(t.upload_state->app_data_dir);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  const auto& job = (*jobs)[0];
  EXPECT_EQ(job.segmentIndex, 0u);
  EXPECT_EQ(job.shiftId, "shift-9");
  EXPECT_EQ(job.recordingId, "rec-1");
  EXPECT_EQ(job.status, upload::UploadStatus::Pending);  // no preference file: automatic upload
  // try_receive proves the enqueue signalled the upload worker.
  EXPECT_TRUE(t.wake.try_receive()) << "the worker was woken";
  const double seconds = testing::probe_duration(job.localPath);
  EXPECT_GT(seconds, 2.0) << job.localPath;
  // Both bounds allow 1.5 s; the upper one also adds the time the start took, since FFmpeg records
  // from its own start. Example: a job of 4 s whose start took 0.8 s needs a probed length between
  // 2.5 and 6.3 s.
  EXPECT_GE(seconds, static_cast<double>(job.durationSeconds) - 1.5);
  EXPECT_LE(seconds, static_cast<double>(job.durationSeconds) + start_seconds + 1.5);
  EXPECT_EQ(testing::shell_output("ffprobe -v error -select_streams v:0 -show_entries "
                                  "stream=codec_name,width,height -of csv=p=0 '" +
                                  job.localPath + "'"),
            "h264,1280,720\n");
  // The event payload's keys come out in alphabetical order, so the string is compared whole.
  auto queued = t.backend->events_named("recording://segment-queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].payload, R"({"durationSeconds":)" + std::to_string(job.durationSeconds) +
                                   R"(,"jobId":")" + job.id + R"(","segmentIndex":0})");
}

// A session whose back end cannot be reached must not cost the segment.
TEST(RecordingCommands, UnreachableBackEndStillQueuesTheSegment) {
  Table t;
  testing::FakeFfmpeg fake("");
  // A native session whose back end cannot be reached: the registration fails.
  upload::write_upload_session(*t.upload_state->session_slot,
                               {"http://127.0.0.1:1", "access", "refresh"});
  ASSERT_TRUE(t.call("start_native_recording", {{"allowIdleRecording", true}}).ok);
  auto stopped = t.call("stop_native_recording");
  ASSERT_TRUE(stopped.ok) << stopped.text;
  auto events = t.backend->events();
  // The failure is reported before the queued event, and both carry the same job id.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "recording://segment-register-failed");
  EXPECT_EQ(events[1].name, "recording://segment-queued");
  auto failed = events[0].json();
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  EXPECT_EQ(failed["segmentIndex"], 0);
  EXPECT_EQ(failed["jobId"], events[1].json()["jobId"]);
  auto jobs = upload::list_jobs(t.upload_state->app_data_dir);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  // The job stays unregistered, so the upload worker registers it on a later pass.
  EXPECT_FALSE((*jobs)[0].timeRegistered) << "left for the upload worker to register";
}

// A recording belongs to the worker signed in at its start, whoever signs in
// meanwhile: its segments are that worker's jobs, registered only under that
// worker's session.
TEST(RecordingCommands, ARecordingAndItsJobsBelongToTheWorkerWhoStartedIt) {
  Table t;
  testing::FakeFfmpeg fake("");
  // Before any start the owner is JSON null; after a start with no signed-in worker it is an
  // object whose userId is null.
  EXPECT_EQ(t.call("native_recording_owner").text, "null");
  upload::write_upload_session(*t.upload_state->session_slot,
                               {"http://127.0.0.1:1", "a-access", "a-refresh", "user-a"});
  ASSERT_TRUE(t.call("start_native_recording", {{"allowIdleRecording", true}}).ok);
  EXPECT_EQ(t.call("native_recording_owner").text, R"({"userId":"user-a"})");
  // Signing in as user-b mid-recording leaves the owner at user-a.
  upload::write_upload_session(*t.upload_state->session_slot,
                               {"http://127.0.0.1:1", "b-access", "b-refresh", "user-b"});
  EXPECT_EQ(t.call("native_recording_owner").text, R"({"userId":"user-a"})");
  ASSERT_TRUE(t.call("stop_native_recording").ok);
  EXPECT_EQ(t.call("native_recording_owner").text, "null");

  auto jobs = upload::list_jobs(t.upload_state->app_data_dir);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  // The owner is stored beside the job in the pending store.
  auto owner = upload::load_job_owner(t.upload_state->app_data_dir, (*jobs)[0].id);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, "user-a");
  // Not registered under B's session: no attempt at all.
  EXPECT_TRUE(t.backend->events_named("recording://segment-register-failed").empty());
  EXPECT_FALSE((*jobs)[0].timeRegistered);

  // Started with no worker known: a recording of no owner.
  upload::drop_upload_session(*t.upload_state->session_slot);
  // Starts again after dropping the session, so this recording has no owner.
  ASSERT_TRUE(t.call("start_native_recording", {{"allowIdleRecording", true}}).ok);
  EXPECT_EQ(t.call("native_recording_owner").text, R"({"userId":null})");
  ASSERT_TRUE(t.call("stop_native_recording").ok);
}

TEST(RecordingCommands, StopAnswersWhileTheBackEndHoldsTheRegistration) {
  // The dev back end holds register-segment requests until it is released, so the registration
  // never answers on its own.
  testing::DevBackend backend;
  backend.fault(
      {{"path", "/api/desktop/recordings/register-segment"}, {"hold", true}, {"times", -1}});
  Table t;
  testing::FakeFfmpeg fake("");
  upload::write_upload_session(*t.upload_state->session_slot,
                               {backend.base(), "dev-access-token", "dev-refresh-token"});
  ASSERT_TRUE(t.call("start_native_recording", {{"allowIdleRecording", true}}).ok);

  // The stop runs on another thread so the test can bound how long it waits.
  auto stop = std::async(std::launch::async, [&] { return t.call("stop_native_recording"); });
  // Far below the requests' own time-out, far above the registration's bound.
  if (stop.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    // The held request is freed before failing, so it does not keep the test waiting.
    backend.post("/__control/release", nlohmann::json::object());
    FAIL() << "the stop waited for the back end";
  }
  auto stopped = stop.get();
  ASSERT_TRUE(stopped.ok) << stopped.text;
  EXPECT_THAT(stopped.text, HasSubstr(R"("segmentsQueued":1)"));
  // One request is still held when the stop has answered, which proves the stop did not wait for
  // the back end.
  EXPECT_EQ(backend.get("/__control/held").json()["held"], 1) << "answered before the back end";
  auto events = t.backend->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "recording://segment-register-failed");
  EXPECT_EQ(events[1].name, "recording://segment-queued");
  auto jobs = upload::list_jobs(t.upload_state->app_data_dir);
  ASSERT_TRUE(jobs) << jobs.error();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_FALSE((*jobs)[0].timeRegistered);

  // Once the back end answers, the worker's pass registers the segment and uploads it.
  backend.post("/__control/release", nlohmann::json::object());
  // Runs one worker pass on this thread: it registers the job against the released back end,
  // uploads it and removes the job.
  upload::run_upload_pass(t.app, t.upload_state->app_data_dir, t.upload_state->session_slot);
  jobs = upload::list_jobs(t.upload_state->app_data_dir);
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_TRUE(jobs->empty()) << "the job was uploaded and removed";
  EXPECT_EQ(backend.requests_to("/api/desktop/recordings/register-segment").size(), 1u)
      << "the worker registered the job again";
  auto recordings = backend.get("/__control/recordings").json();
  ASSERT_EQ(recordings.size(), 1u);
  // The back end's only recording carries the job id that the segment-queued event reported.
  EXPECT_EQ(recordings[0]["desktopJobId"], events[1].json()["jobId"]);
  EXPECT_TRUE(recordings[0]["finalized"].is_object()) << "finalised with its Drive file";
}

}  // namespace
}  // namespace quorvel::recorder
