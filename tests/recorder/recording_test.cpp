// Recording state, presets, start and stop, the segment hand-over and the
// race of two starts, against the stand-in FFmpeg.
#include <signal.h>

#include <future>
#include <limits>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/test_points.hpp"
#include "recorder/leftover_segments.hpp"
#include "recorder/recording_commands.hpp"
#include "recorder/recording_note.hpp"
#include "recorder/recording_preset.hpp"
#include "recorder/recording_state.hpp"
#include "recorder/segment_watcher.hpp"
#include "recorder_fakes.hpp"
#include "recorder_test_support.hpp"
#include "support/fake_backend.hpp"
#include "upload/pending_store.hpp"

namespace quorvel::recorder {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeFfmpeg;
using testing::TempFolder;

// One test's world: a private temp folder, the stand-in FFmpeg, an app with
// the recording state registered and recorded hooks.
struct Rig {
  explicit Rig(const std::string& mode) : fake(mode) {
    fake.env.set("FAKE_FFMPEG_LOG", (tmp.path() / "ffmpeg.log").string());
    std::filesystem::create_directories(tmp.path() / "pids");
    fake.env.set("FAKE_FFMPEG_PID_DIR", (tmp.path() / "pids").string());
    auto [a, b] = testing::make_fake_app();
    app = a;
    backend = b;
    state = std::make_shared<RecordingState>();
    app.manage<RecordingState>(state);
    queue = std::make_shared<testing::FakeUploadQueue>(tmp.path() / "jobs");
  }
  ~Rig() {
    // Nothing the test started may outlive it.
    if (auto guard = state->active.lock(); guard && (*guard)->has_value()) {
      auto taken = std::move(**guard);
      (*guard)->reset();
      guard->unlock();
      stop_idle_watcher(taken->idle_watcher);
      (void)finalize_recording(std::move(taken->segment_watcher), unix_now_ms());
    }
  }
  Result<std::string> start(StartRecordingArgs args = {},
                            std::shared_ptr<UploadQueue> other_queue = nullptr) {
    args.allow_idle_recording = args.allow_idle_recording.value_or(true);
    return start_native_recording(app, *state, other_queue ? other_queue : queue, args,
                                  run_on_own_thread());
  }
  Result<std::string> stop() { return stop_native_recording(app, *state, run_on_own_thread()); }
  std::vector<pid_t> live_ffmpegs() {
    std::vector<pid_t> alive;
    for (auto& e : std::filesystem::directory_iterator(tmp.path() / "pids")) {
      pid_t pid = std::stoi(e.path().filename().string());
      std::string stat = testing::shell_output("ps -o stat= -p " + std::to_string(pid));
      if (!stat.empty() && stat[0] != 'Z') alive.push_back(pid);
    }
    return alive;
  }
  std::size_t log_lines_with(const std::string& text) {
    std::ifstream in(tmp.path() / "ffmpeg.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> event_names(const std::string& prefix = "recording://") {
    std::vector<std::string> names;
    for (auto& e : backend->events())
      if (e.name.rfind(prefix, 0) == 0) names.push_back(e.name);
    return names;
  }

  TempFolder tmp;
  FakeFfmpeg fake;
  testing::RecordedHooks hooks;
  shell::AppHandle app;
  std::shared_ptr<testing::FakeBackend> backend;
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<testing::FakeUploadQueue> queue;
};

std::string json_string(const std::filesystem::path& p) {
  return nlohmann::json(p.string()).dump();
}

std::uint64_t session_of(const std::string& answer) {
  // .../quorvel-<session>-000.mkv
  auto name =
      std::filesystem::path(nlohmann::json::parse(answer).get<std::string>()).filename().string();
  return std::stoull(name.substr(8, name.size() - 8 - 8));
}

TEST(RecordingPreset, ClampedIntoCaptureSettings) {
  struct Case {
    const char* json;
    double fps;
    std::uint32_t width, height, quality;
  };
  for (const Case& c : {
           Case{R"({"width":100,"height":100,"fps":60,"crf":0})", 30.0, 640, 360, 18},
           Case{R"({"width":5000,"height":3000,"fps":0,"crf":99})", 1.0 / 600, 3840, 2160, 40},
           Case{R"({"width":640,"height":360,"fps":30,"crf":18})", 30.0, 640, 360, 18},
           Case{R"({"width":1280,"height":720,"fps":5,"crf":40,"label":"x"})", 5.0, 1280, 720, 40},
           Case{R"([1280,720,5,28])", 5.0, 1280, 720, 28},
           Case{R"([1920,1080,12.5,23])", 12.5, 1920, 1080, 23},
       }) {
    SCOPED_TRACE(c.json);
    auto preset = recording_preset_from_json(nlohmann::json::parse(c.json));
    ASSERT_TRUE(preset) << preset.error();
    auto s = capture_settings_from(*preset);
    EXPECT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.quality, c.quality);
  }
  auto defaults = capture_settings_from(std::nullopt);
  EXPECT_EQ(defaults.fps, 5.0);
  EXPECT_EQ(defaults.width, 1280u);
  EXPECT_EQ(defaults.height, 720u);
  EXPECT_EQ(defaults.quality, 28u);
}

TEST(RecordingPreset, ReaderErrorTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : {
           Case{R"([1280,720,5])",
                "invalid length 3, expected struct RecordingPresetInput with 4 elements"},
           Case{R"([])", "invalid length 0, expected struct RecordingPresetInput with 4 elements"},
           Case{R"([1280,720,5,28,1])", "invalid length 5, expected fewer elements in array"},
           Case{R"([1280,"x",5])", "invalid type: string \"x\", expected u32"},
           Case{R"({"width":1280,"height":720,"fps":5})", "missing field `crf`"},
           Case{R"({})", "missing field `width`"},
           Case{R"({"fps":5})", "missing field `width`"},
           Case{R"({"width":1280,"height":720,"fps":5,"crf":28.5})",
                "invalid type: floating point `28.5`, expected u32"},
           Case{R"({"width":-1,"height":720,"fps":5,"crf":28})",
                "invalid value: integer `-1`, expected u32"},
           Case{R"({"width":4294967296,"height":720,"fps":5,"crf":28})",
                "invalid value: integer `4294967296`, expected u32"},
           Case{R"({"width":-1,"height":720,"fps":5,"crf":"x"})",
                "invalid type: string \"x\", expected u32"},
           Case{R"({"width":1280,"height":720,"fps":"5","crf":28})",
                "invalid type: string \"5\", expected f64"},
           Case{R"("fast")", "invalid type: string \"fast\", expected struct RecordingPresetInput"},
           Case{R"(7)", "invalid type: integer `7`, expected struct RecordingPresetInput"},
       }) {
    SCOPED_TRACE(c.json);
    auto preset = recording_preset_from_json(nlohmann::json::parse(c.json));
    ASSERT_FALSE(preset);
    EXPECT_EQ(preset.error(), c.error);
  }
}

TEST(RecordingPreset, DefaultPresetObject) {
  EXPECT_EQ(default_recording_preset_json(),
            R"({"codec":"libx264","container":"mp4","crf":28,"fps":5.0,"height":720,)"
            R"("id":"quorvel-efficient","segmentTimeSeconds":3600,"width":1280})");
}

TEST(FormatLocalTimestamp, LocalTimeAndOutOfRange) {
  testing::ScopedEnv env;
  env.set("TZ", "XYZ-2");  // two hours east of UTC
  ::tzset();
  EXPECT_EQ(format_local_timestamp(1714633200000), "2024-05-02T09:00:00");
  const Millis huge = static_cast<Millis>(1) << 100;
  EXPECT_EQ(format_local_timestamp(huge), millis_text(huge));
  env.unset("TZ");
  ::tzset();
}

TEST(RecordingState, PoisonedAndBusyState) {
  Rig rig("");
  EXPECT_EQ(recording_status(rig.app), RecordingStatus::Idle);
  {
    auto guard = rig.state->active.lock();
    ASSERT_TRUE(guard);
    auto other = std::async(std::launch::async, [&] { return recording_status(rig.app); });
    EXPECT_EQ(other.get(), RecordingStatus::Unknown);
  }
  auto [bare, bare_backend] = testing::make_fake_app();
  EXPECT_EQ(recording_status(bare), RecordingStatus::Unknown);
  EXPECT_FALSE(is_recording_active(bare));

  // A holder that fails leaves the lock poisoned for everyone after it.
  std::thread([&] {
    try {
      auto guard = rig.state->active.lock();
      throw std::runtime_error("boom");
    } catch (...) {
    }
  }).join();
  const char* poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(recording_status(rig.app), RecordingStatus::Unknown);
  EXPECT_FALSE(is_recording_active(rig.app));
  EXPECT_EQ(is_native_recording_active(*rig.state).error(), poisoned);
  EXPECT_EQ(rig.start().error(), poisoned);
  EXPECT_EQ(rig.stop().error(), poisoned);
  EXPECT_EQ(rig.log_lines_with("x11grab"), 0u) << "no probe on a poisoned state";
}

TEST(StartStop, ShortRecordingQueuesOneSegment) {
  Rig rig("");
  StartRecordingArgs args;
  args.shift_id = "shift-1";
  args.server_recording_id = "srv-rec";
  // Started a minute ago by the clock: the segment still lasts what its
  // video holds (the stand-in's two seconds), as in a stop that kills.
  const Millis started_at = unix_now_ms() - 60'000;
  args.started_at_ms = started_at;
  auto started = rig.start(args);
  ASSERT_TRUE(started) << started.error();
  const auto session = session_of(*started);
  EXPECT_EQ(*started, json_string(segment_mkv_path(session, 0)));
  EXPECT_TRUE(*is_native_recording_active(*rig.state));
  EXPECT_EQ(recording_status(rig.app), RecordingStatus::Recording);
  EXPECT_THAT(rig.hooks.calls(),
              ElementsAre("show_main_window", "show_recording_indicator", "refresh_tray_tooltip"));
  rig.hooks.clear();

  auto stopped = rig.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(
      *stopped,
      R"({"fileSizeBytes":0,"mimeType":"video/mp4","segmentsAutoQueued":true,"segmentsQueued":1})");
  EXPECT_THAT(rig.hooks.calls(), ElementsAre("hide_recording_indicator", "close_overlay_windows",
                                             "refresh_tray_tooltip", "exit_if_work_done"));
  auto jobs = rig.queue->requests();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].recording.segmentIndex, 0u);
  EXPECT_EQ(jobs[0].recording.shiftId, "shift-1");
  EXPECT_EQ(jobs[0].recording.recordingId, "srv-rec");
  EXPECT_EQ(jobs[0].recording.durationSeconds, 2u);
  EXPECT_EQ(jobs[0].recording.endedAt, format_local_timestamp(started_at + 2000));
  EXPECT_GT(testing::probe_duration(jobs[0].mp4), 1.0);
  EXPECT_FALSE(std::filesystem::exists(segment_mkv_path(session, 0)));
  EXPECT_FALSE(*is_native_recording_active(*rig.state));
  EXPECT_TRUE(rig.live_ffmpegs().empty());
  EXPECT_THAT(rig.event_names(), ElementsAre("recording://segment-queued"));
}

TEST(StartStop, RefusalsTouchNothing) {
  Rig rig("");
  EXPECT_EQ(rig.stop().error(), "No recording is in progress.");
  EXPECT_TRUE(rig.hooks.calls().empty());
  ASSERT_TRUE(rig.start());
  const auto probes = rig.log_lines_with("-t 0.2");
  rig.hooks.clear();
  EXPECT_EQ(rig.start().error(), "A recording is already in progress.");
  EXPECT_THAT(rig.hooks.calls(), ElementsAre("show_main_window"));
  EXPECT_EQ(rig.log_lines_with("-t 0.2"), probes) << "no probe for a refused start";
  ASSERT_TRUE(rig.stop());
  EXPECT_EQ(rig.stop().error(), "No recording is in progress.");
}

TEST(StartStop, CaptureFailuresReachThePage) {
  {
    Rig rig("exit-at-once");
    EXPECT_EQ(rig.start().error(),
              "FFmpeg exited immediately during Windows screen capture (exit code: 1). [x11grab] "
              "Cannot open display");
    EXPECT_FALSE(*is_native_recording_active(*rig.state));
  }
  {
    // The recording FFmpeg never comes up, and the probe finds the desktop closed.
    Rig rig("no-segment");
    rig.fake.env.set("FAKE_FFMPEG_CAPTURE_PROBE_EXIT", "1");
    EXPECT_EQ(rig.start().error(),
              "Screen capture is required. Ensure Quorvel can access your desktop, then restart "
              "the app and try again.");
    // The recording that started beside the probe is stopped and removed.
    EXPECT_FALSE(*is_native_recording_active(*rig.state));
    EXPECT_EQ(rig.tmp.count_files(".mkv"), 0u);
    EXPECT_TRUE(rig.live_ffmpegs().empty());
  }
}

// A failed start whose probe has not answered within the start's own wait
// (below normal on a busy machine it may take a minute) answers with the
// recording's own failure then, and the probe it ends is gone, not a zombie.
TEST(StartStop, FailedStartAnswersWithoutAProbeThatDoesNotAnswer) {
  Rig rig("exit-at-once");
  const auto pid_file = rig.tmp.path() / "probe-pid";
  rig.fake.env.set("FAKE_FFMPEG_PROBE_HANGS", "1");
  rig.fake.env.set("FAKE_FFMPEG_PROBE_PID", pid_file.string());
  auto start = std::async(std::launch::async, [&] { return rig.start(); });
  const bool answered = start.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  pid_t probe = 0;
  std::ifstream(pid_file) >> probe;
  if (!answered && probe > 0) ::kill(probe, SIGKILL);  // only if the test failed: frees the start
  ASSERT_TRUE(answered) << "the start waited for the probe";
  EXPECT_EQ(start.get().error(),
            "FFmpeg exited immediately during Windows screen capture (exit code: 1). [x11grab] "
            "Cannot open display");
  ASSERT_GT(probe, 0);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(probe); }))
      << "the ended probe was not reaped";
}

// The start runs the probe below normal beside the recording and no listing
// of FFmpeg's formats: a recording that comes up has captured the desktop
// itself and waits for no answer from a probe, not even one that never comes.
TEST(StartStop, StartRunsTheProbeBelowNormalBesideTheRecordingAlone) {
  for (const char* probe : {"answers once the recording began", "never answers"}) {
    SCOPED_TRACE(probe);
    Rig rig("");
    const auto began = (rig.tmp.path() / "began").string();
    const auto nice_log = rig.tmp.path() / "probe-nice", pid_file = rig.tmp.path() / "probe-pid";
    rig.fake.env.set("FAKE_FFMPEG_RECORDING_MARK", began);
    rig.fake.env.set(std::string(probe) == "never answers" ? "FAKE_FFMPEG_PROBE_HANGS"
                                                           : "FAKE_FFMPEG_PROBE_WAITS_FOR",
                     began);
    rig.fake.env.set("FAKE_FFMPEG_PROBE_NICE_LOG", nice_log.string());
    rig.fake.env.set("FAKE_FFMPEG_PROBE_PID", pid_file.string());
    // The probe has begun (and left its nice value) before the recording comes up.
    rig.fake.env.set("FAKE_FFMPEG_RECORDING_WAITS_FOR", pid_file.string());
    auto started = rig.start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(rig.log_lines_with("-formats"), 0u);
    EXPECT_EQ(rig.log_lines_with("-t 0.2"), 1u);
    int nice = -100;
    std::ifstream(nice_log) >> nice;
    EXPECT_EQ(nice, testing::below_normal_nice());
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(testing::process_alive(pid)) << "the probe outlived the start";
    ASSERT_TRUE(rig.stop());
  }
}

// A busy machine may take FFmpeg longer than 8 s to its first segment; while
// it runs and the desktop can be captured, that is no capture failure.
TEST(StartStop, SlowFirstSegmentWithWorkingCaptureStillStarts) {
  Rig rig("");
  rig.fake.env.set("FAKE_FFMPEG_SEGMENT_DELAY", "9");
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(rig.stop());
}

// A stop whose blocking task cannot start has already taken the recording
// out: it must not leave FFmpeg recording with nobody to stop it.
TEST(StartStop, StopWhoseTaskCannotStartStillStopsFfmpeg) {
  Rig rig("keep-on-eof");
  ASSERT_TRUE(rig.start());
  rig.hooks.clear();
  auto stopped = stop_native_recording(rig.app, *rig.state, [](const std::function<void()>&) {
    return Status(err("Resource temporarily unavailable (os error 11)"));
  });
  EXPECT_EQ(stopped.error(), "Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(*is_native_recording_active(*rig.state));
  EXPECT_EQ(recording_status(rig.app), RecordingStatus::Idle);
  // The recording has ended: its frame goes and the tray says so.
  EXPECT_THAT(rig.hooks.calls(), ElementsAre("hide_recording_indicator", "close_overlay_windows",
                                             "refresh_tray_tooltip", "exit_if_work_done"));
  const bool ended = testing::eventually([&] { return rig.live_ffmpegs().empty(); });
  for (pid_t pid : rig.live_ffmpegs()) ::kill(pid, SIGKILL);  // only if the test failed
  EXPECT_TRUE(ended);
}

TEST(SegmentWatcher, RolloverHandsOverInOrderWithHourLongSegments) {
  Rig rig("rollover");
  rig.queue->with_session = true;
  StartRecordingArgs args;
  args.server_recording_id = "srv-0";
  const Millis started_at = unix_now_ms() - 2 * 3'600'000 - 30'000;
  args.started_at_ms = started_at;
  auto started = rig.start(args);
  ASSERT_TRUE(started) << started.error();
  // 000 and 001 are complete (each has a successor); 002 is still being written.
  // The scan that queued 001 looked at 002 next: had it taken 002, the stop
  // below would find 002 queued as an hour-long segment, not as the last one.
  ASSERT_TRUE(testing::eventually([&] { return rig.queue->requests().size() == 2; }));

  auto stopped = rig.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":3)"));
  auto jobs = rig.queue->requests();
  ASSERT_EQ(jobs.size(), 3u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(jobs[k].recording.segmentIndex, k);
    const Millis start = started_at + k * 3'600'000ull;
    EXPECT_EQ(jobs[k].recording.startedAt, format_local_timestamp(start));
    if (k < 2) {
      EXPECT_EQ(jobs[k].recording.durationSeconds, 3600u);
      EXPECT_EQ(jobs[k].recording.endedAt, format_local_timestamp(start + 3'600'000));
    }
    EXPECT_EQ(jobs[k].recording.recordingId,
              k == 0 ? std::optional<std::string>("srv-0") : std::nullopt);
  }
  // The last one lasts what its video holds, not the half minute the clock says.
  EXPECT_EQ(jobs[2].recording.durationSeconds, 2u);
  EXPECT_EQ(jobs[2].recording.endedAt,
            format_local_timestamp(started_at + 2 * 3'600'000ull + 2000));

  auto events = rig.backend->events_named("recording://segment-registered");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload,
            R"({"durationSeconds":3600,"jobId":"job-0","recordingId":"srv-0","segmentIndex":0})");
  EXPECT_EQ(events[1].payload,
            R"({"durationSeconds":3600,"jobId":"job-1","recordingId":"srv-1","segmentIndex":1})");
  EXPECT_THAT(rig.event_names(),
              ElementsAre("recording://segment-registered", "recording://segment-queued",
                          "recording://segment-registered", "recording://segment-queued",
                          "recording://segment-registered", "recording://segment-queued"));
}

TEST(SegmentWatcher, RegistrationFailureStillQueues) {
  Rig rig("");
  rig.queue->with_session = true;
  rig.queue->registration_fails = true;
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.stop());
  auto events = rig.backend->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "recording://segment-register-failed");
  EXPECT_EQ(events[0].payload, R"({"error":"back end down","jobId":"job-0","segmentIndex":0})");
  EXPECT_EQ(events[1].name, "recording://segment-queued");
  EXPECT_THAT(events[1].payload, HasSubstr(R"("jobId":"job-0")"));
}

TEST(SegmentWatcher, FfmpegEndingByItself) {
  Rig rig("self-exit");
  rig.fake.env.set("FAKE_FFMPEG_RUN_SECS", "1");
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.backend->wait_for(
      [](auto& events) { return !events.empty() && events.back().name == "recording://stopped"; }));
  EXPECT_EQ(rig.backend->events_named("recording://stopped")[0].payload, "null");
  EXPECT_EQ(rig.queue->requests().size(), 3u);
  EXPECT_THAT(rig.hooks.calls(),
              ::testing::IsSupersetOf({"hide_recording_indicator", "close_overlay_windows"}));
  // Still stored until the page stops it; that stop then counts everything.
  EXPECT_TRUE(*is_native_recording_active(*rig.state));
  EXPECT_EQ(recording_status(rig.app), RecordingStatus::Recording);
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":3)"));
  EXPECT_EQ(rig.queue->requests().size(), 3u);
}

TEST(SegmentWatcher, SmallRemuxFailsTheStopAndKeepsTheSegment) {
  Rig rig("small-remux");
  auto started = rig.start();
  ASSERT_TRUE(started);
  rig.hooks.clear();
  auto stopped = rig.stop();
  ASSERT_FALSE(stopped);
  // The cause goes to the log; the worker learns that the recording is kept.
  EXPECT_EQ(stopped.error(),
            "Recording stopped. It is kept on this computer and will be queued for upload the "
            "next time Quorvel starts.");
  EXPECT_TRUE(rig.hooks.calls().empty()) << "the frame stays after a failed stop";
  EXPECT_FALSE(*is_native_recording_active(*rig.state));
  EXPECT_TRUE(std::filesystem::exists(segment_mkv_path(session_of(*started), 0)));
  EXPECT_EQ(rig.stop().error(), "No recording is in progress.");
}

TEST(SegmentWatcher, EnqueueFailureIsRetriedByTheNextScan) {
  Rig rig("rollover");
  rig.queue->enqueue_fails = true;
  auto started = rig.start();
  ASSERT_TRUE(started);
  ASSERT_TRUE(testing::eventually([&] { return rig.queue->enqueue_attempts() > 0; }));
  EXPECT_TRUE(rig.queue->requests().empty());
  // Kept as its MP4, the Matroska file gone: the segment is in one file only.
  EXPECT_TRUE(std::filesystem::exists(segment_mp4_path(session_of(*started), 0)));
  EXPECT_FALSE(std::filesystem::exists(segment_mkv_path(session_of(*started), 0)));
  rig.queue->enqueue_fails = false;
  ASSERT_TRUE(testing::eventually([&] { return rig.queue->requests().size() == 2; }));
}

#ifdef QUORVEL_TEST_POINTS  // the failing job writes need the hand-over's test points

// The program's own queue over a folder of the test: its enqueue moves the
// MP4 into a job folder before it writes the job file.
struct RealQueue {
  explicit RealQueue(const std::filesystem::path& data) {
    state.app_data_dir = data;
    queue = upload_queue_for(state);
  }
  std::vector<upload::UploadJob> jobs() const {
    auto listed = upload::list_jobs(state.app_data_dir);
    return listed ? *listed : std::vector<upload::UploadJob>{};
  }
  std::size_t folders() const {
    std::size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(state.app_data_dir / "pending"))
      n += e.is_directory();
    return n;
  }
  upload::UploadState state;
  std::shared_ptr<UploadQueue> queue;
};

// The job files of the next `times` enqueues cannot be written once their
// MP4 is in the job folder.
class FailingJobWrites {
 public:
  explicit FailingJobWrites(int times) {
    set_test_point_hook([this, times](std::string_view point, const std::filesystem::path& folder) {
      if (point != "enqueue-moved" || failed_.load() >= times) return;
      ++failed_;
      std::filesystem::create_directory(folder / "job.json");
    });
  }
  ~FailingJobWrites() { set_test_point_hook(nullptr); }
  int failed() const { return failed_.load(); }

 private:
  std::atomic<int> failed_{0};
};

TEST(SegmentHandOver, AJobWriteFailingAfterTheMoveLeavesTheSegmentForTheNextScan) {
  Rig rig("rollover");
  RealQueue real(rig.tmp.path() / "data");
  FailingJobWrites failing(1);
  auto started = rig.start({}, real.queue);
  ASSERT_TRUE(started) << started.error();
  // The watcher's scan meets the failure with segment 000.
  ASSERT_TRUE(testing::eventually([&] { return failing.failed() == 1; }));
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":3)"));
  std::set<std::uint32_t> indexes;
  for (auto& job : real.jobs()) {
    ASSERT_TRUE(job.segmentIndex);
    indexes.insert(*job.segmentIndex);
    EXPECT_TRUE(std::filesystem::exists(job.localPath)) << job.localPath;
  }
  EXPECT_EQ(indexes, (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(real.folders(), 3u) << "a folder of the failed attempt is left";
  EXPECT_EQ(rig.tmp.count_files(".mkv") + rig.tmp.count_files(".mp4"), 0u);
}

TEST(SegmentHandOver, AStopWhoseFinalScanCannotQueueSaysSo) {
  // Every job write fails: each segment stays in the temporary folder only.
  Rig rig("rollover");
  RealQueue real(rig.tmp.path() / "data");
  FailingJobWrites failing(std::numeric_limits<int>::max());
  auto started = rig.start({}, real.queue);
  ASSERT_TRUE(started) << started.error();
  auto stopped = rig.stop();
  ASSERT_FALSE(stopped) << *stopped;
  EXPECT_EQ(stopped.error(),
            "Recording stopped. It is kept on this computer and will be queued for upload the "
            "next time Quorvel starts.");
  EXPECT_EQ(real.folders(), 0u);
  const auto session = session_of(*started);
  EXPECT_TRUE(std::filesystem::exists(segment_mp4_path(session, 0)));
  EXPECT_TRUE(std::filesystem::exists(segment_mkv_path(session, 1)));
  EXPECT_TRUE(std::filesystem::exists(segment_mkv_path(session, 2)));
}

#endif

TEST(SegmentHandOver, ASegmentLostByTheQueueFailsTheStop) {
  // The queue kept segment 000 and failed: the later ones cannot follow.
  Rig rig("rollover");
  rig.queue->enqueue_loses_file_once = true;
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(testing::eventually([&] { return !rig.queue->enqueue_loses_file_once; }));
  auto stopped = rig.stop();
  ASSERT_FALSE(stopped) << *stopped;
  EXPECT_EQ(stopped.error(),
            "Recording stopped. It is kept on this computer and will be queued for upload the "
            "next time Quorvel starts.");
  EXPECT_TRUE(std::filesystem::exists(segment_mkv_path(session_of(*started), 1)));
}

std::filesystem::path note_of(const Rig&, std::uint64_t session) {
  return recording_note_path(session);
}

// A stop whose final scan cannot queue a segment says what was saved; the
// rest waits beside the recording's note and comes back at the next start as
// segments of the same recording.
TEST(SegmentHandOver, AFailedFinalScanLeavesTheRestToTheNextStartAsSegmentsOfItsRecording) {
  Rig rig("rollover");
  rig.queue->enqueue_fails_from_segment = 1;
  StartRecordingArgs args;
  args.shift_id = "shift-7";
  args.server_recording_id = "rec-9";
  args.started_at_ms = 1700000000000;
  auto started = rig.start(args);
  ASSERT_TRUE(started) << started.error();
  const auto session = session_of(*started);
  EXPECT_TRUE(std::filesystem::exists(note_of(rig, session)));
  auto stopped = rig.stop();
  ASSERT_FALSE(stopped) << *stopped;
  EXPECT_EQ(stopped.error(),
            "Recording stopped. 1 part was saved and queued for upload; the rest is kept on this "
            "computer and will be queued the next time Quorvel starts.");
  ASSERT_EQ(rig.queue->requests().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(note_of(rig, session)));

  rig.queue->enqueue_fails_from_segment = -1;
  LeftoverScan scan;
  scan.before_ms = unix_now_ms() + 1;
  scan.settle = std::chrono::milliseconds(0);
  ASSERT_EQ(recover_leftover_segments(scan, *rig.queue).size(), 2u);
  auto requests = rig.queue->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(requests[k].recording.segmentIndex, k);
    EXPECT_EQ(requests[k].recording.shiftId, "shift-7");
    EXPECT_EQ(requests[k].recording.recordingId,
              k == 0 ? std::optional<std::string>("rec-9") : std::nullopt);
    EXPECT_EQ(requests[k].recording.startedAt,
              format_local_timestamp(1700000000000 + Millis{k} * 3600000));
  }
  EXPECT_FALSE(std::filesystem::exists(note_of(rig, session))) << "its last segment is queued";
  EXPECT_EQ(rig.tmp.count_files(".mkv") + rig.tmp.count_files(".mp4"), 0u);
}

// However small, a segment with a frame is recorded video: the stop hands it
// over and the recording's note goes with its last segment.
TEST(SegmentHandOver, ASmallSegmentWithAFrameIsHandedOver) {
  Rig rig("one-frame");
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error();
  const auto session = session_of(*started);
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":1)"));
  ASSERT_EQ(rig.queue->requests().size(), 1u);
  EXPECT_EQ(rig.tmp.count_files(".mkv") + rig.tmp.count_files(".mp4"), 0u);
  EXPECT_FALSE(std::filesystem::exists(note_of(rig, session)));
}

// A segment without a whole frame, however large, holds nothing: it goes as
// soon as it is complete, and the next one is handed over after it.
TEST(SegmentHandOver, ASegmentCutOffBeforeItsFirstFrameGoesAtOnce) {
  Rig rig("cut-off-then-segment");
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error();
  const auto session = session_of(*started);
  ASSERT_TRUE(
      testing::eventually([&] { return !std::filesystem::exists(segment_mkv_path(session, 0)); }));
  EXPECT_TRUE(rig.queue->requests().empty()) << "001 is still being written";
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  auto requests = rig.queue->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].recording.segmentIndex, 1u);
  EXPECT_EQ(rig.tmp.count_files(".mkv") + rig.tmp.count_files(".mp4"), 0u);
}

TEST(SegmentHandOver, ARawSegmentWithoutAFrameGoesWithItsFfmpeg) {
  Rig rig("tiny");
  auto started = rig.start();
  ASSERT_TRUE(started) << started.error();
  const auto mkv = segment_mkv_path(session_of(*started), 0);
  EXPECT_TRUE(std::filesystem::exists(mkv)) << "kept while FFmpeg may still write it";
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":0)"));
  EXPECT_FALSE(std::filesystem::exists(mkv));
  EXPECT_TRUE(rig.queue->requests().empty());
}

// A stop that ends in the kill: the segment lasts what its video holds (the
// two seconds of the stand-in's segment), not the minute the clock says.
TEST(StartStop, StopOfAnFfmpegIgnoringQuit) {
  Rig rig("ignore-q");
  StartRecordingArgs args;
  args.started_at_ms = unix_now_ms() - 60'000;
  ASSERT_TRUE(rig.start(args));
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":1)"));
  EXPECT_TRUE(rig.live_ffmpegs().empty());
  auto jobs = rig.queue->requests();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].recording.durationSeconds, 2u);
  EXPECT_EQ(jobs[0].recording.endedAt, format_local_timestamp(*args.started_at_ms + 2000));
  auto queued = rig.backend->events_named("recording://segment-queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].json()["durationSeconds"], 2);
}

TEST(StartStop, TwoStartsAtOnceLeaveOneRecording) {
  Rig rig("");
  auto a = std::async(std::launch::async, [&] { return rig.start(); });
  auto b = std::async(std::launch::async, [&] { return rig.start(); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_NE(ra.ok(), rb.ok()) << (ra ? *ra : ra.error()) << " / " << (rb ? *rb : rb.error());
  auto& loser = ra ? rb : ra;
  auto& winner = ra ? ra : rb;
  EXPECT_EQ(loser.error(), "A recording is already in progress.");
  EXPECT_EQ(rig.log_lines_with("segment_format"), 2u) << "both passed the first check";
  EXPECT_EQ(rig.live_ffmpegs().size(), 1u);
  EXPECT_TRUE(*is_native_recording_active(*rig.state));
  // The loser's first segment went with its FFmpeg; only the winner's is handed over.
  auto stopped = rig.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":1)"));
  EXPECT_EQ(rig.tmp.count_files(".mkv"), 0u);
  EXPECT_EQ(rig.queue->requests().size(), 1u);
  // The next start finds nothing of the race to queue again.
  LeftoverScan next_start;
  next_start.before_ms = unix_now_ms() + 1;
  next_start.settle = std::chrono::milliseconds(0);
  EXPECT_TRUE(recover_leftover_segments(next_start, *rig.queue).empty());
  EXPECT_EQ(rig.queue->requests().size(), 1u);
  EXPECT_TRUE(rig.backend->events_named("recording://stopped").empty());
  EXPECT_FALSE(std::filesystem::exists(segment_mkv_path(session_of(*winner), 0)));
  EXPECT_TRUE(rig.live_ffmpegs().empty());
}

}  // namespace
}  // namespace quorvel::recorder
