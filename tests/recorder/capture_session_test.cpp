// The recorder on a real display: real FFmpeg capturing the private X
// server, the idle watcher against fake lock services, a real desktop screen
// saver and the X screen saver, and FFmpeg's fate when the program is killed
// mid-recording.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/display_state.hpp"
#include "platform/fake_dbus_service.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/remux.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"
#include "recorder/recording_commands.hpp"
#include "recorder/recording_state.hpp"
#include "recorder_fakes.hpp"
#include "recorder_test_support.hpp"
#include "support/fake_backend.hpp"
#include "support/mate_screen_saver.hpp"

namespace quorvel::recorder {
namespace {

using ::testing::HasSubstr;
using testing::FakeDbusService;
using testing::ScopedEnv;
using testing::TempFolder;

constexpr const char* kScreenSaverXml = R"(<node><interface name="org.freedesktop.ScreenSaver">
  <method name="GetActive"><arg type="b" direction="out"/></method></interface></node>)";
constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
  <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
  <arg type="u" direction="out"/></method></interface></node>)";

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with-session";
    // Keep the host's logind out of the lock check.
    if (const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

struct Session {
  Session() {
    env.set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg");
    auto [a, b] = testing::make_fake_app();
    app = a;
    backend = b;
    state = std::make_shared<RecordingState>();
    app.manage<RecordingState>(state);
    queue = std::make_shared<testing::FakeUploadQueue>(tmp.path() / "jobs");
  }
  Result<std::string> start(StartRecordingArgs args) {
    return start_native_recording(app, *state, queue, args, run_on_own_thread());
  }
  Result<std::string> stop() { return stop_native_recording(app, *state, run_on_own_thread()); }

  TempFolder tmp;
  ScopedEnv env;
  testing::RecordedHooks hooks;
  shell::AppHandle app;
  std::shared_ptr<testing::FakeBackend> backend;
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<testing::FakeUploadQueue> queue;
};

// The idle watcher's stop event reaches the page, within a failsafe limit.
bool idle_stop_arrives(Session& s) {
  return s.backend->wait_for(
      [](auto& events) {
        for (auto& e : events)
          if (e.name == "recording://idle-stop") return true;
        return false;
      },
      std::chrono::seconds(60));
}

TEST(RealCapture, ProbeSeesTheDisplay) {
  ScopedEnv env;
  env.set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg");
  EXPECT_TRUE(check_screen_permission());
  auto requested = request_screen_permission(run_on_own_thread());
  ASSERT_TRUE(requested);
  EXPECT_TRUE(*requested);
  env.set("DISPLAY", ":999");
  EXPECT_FALSE(probe_screen_capture());
}

TEST(RealCapture, SlowestPresetsStartAndQueue) {
  // One frame every 20 s and every ten minutes: the first segment must still
  // appear within the start's 8-second wait.
  for (double fps : {0.05, 1.0 / 600}) {
    SCOPED_TRACE(fps);
    TempFolder tmp;
    ScopedEnv env;
    env.set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg");
    auto [app, backend] = testing::make_fake_app();
    auto state = std::make_shared<RecordingState>();
    app.manage<RecordingState>(state);
    auto queue = std::make_shared<testing::FakeUploadQueue>(tmp.path() / "jobs");
    StartRecordingArgs args;
    args.allow_idle_recording = true;
    args.preset = RecordingPresetInput{1280, 720, fps, 28};
    const auto before_start = std::chrono::steady_clock::now();
    auto started = start_native_recording(app, *state, queue, args, run_on_own_thread());
    ASSERT_TRUE(started) << started.error();
    // The first segment is on disk once FFmpeg has its first frame; the stop flushes it.
    auto stopped = stop_native_recording(app, *state, run_on_own_thread());
    ASSERT_TRUE(stopped) << stopped.error();
    const double recorded =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - before_start).count();
    EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":1)"));
    auto jobs = queue->requests();
    ASSERT_EQ(jobs.size(), 1u);
    // The first frame, and one more for each whole frame interval that the
    // start and the stop took between them (none on a machine that is not slow).
    const int frames = std::atoi(
        testing::shell_output("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                              "stream=nb_read_frames -of csv=p=0 '" +
                              jobs[0].mp4.string() + "'")
            .c_str());
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 1 + static_cast<int>(recorded * fps)) << "recorded " << recorded << " s";
  }
}

TEST(RealCapture, RecordsBelowNormalEveryThread) {
  TempFolder tmp;
  ScopedEnv env;
  env.set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg");
  auto started = start_capture({5.0, 1280, 720, 28});
  ASSERT_TRUE(started) << started.error();
  // The keeper, FFmpeg's main thread and the threads it made at its start.
  auto nices = testing::group_thread_nices(started->child.pid());
  EXPECT_GT(nices.size(), 3u);
  EXPECT_THAT(nices, ::testing::Each(testing::below_normal_nice()));
  EXPECT_TRUE(stop_ffmpeg(*started));
}

// FFmpeg killed outright mid-recording: the segment keeps what FFmpeg had
// written, and writes it as it goes (a still screen's clusters too).
struct KillCase {
  const char* name;
  bool moving;  // the whole screen changes colour five times a second
  friend std::ostream& operator<<(std::ostream& out, const KillCase& c) { return out << c.name; }
};

class KilledFfmpeg : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledFfmpeg, SegmentKeepsAllButTheLastSeconds) {
  TempFolder tmp;
  ScopedEnv env;
  env.set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg");
  std::atomic<bool> done{false};
  std::thread mover;
  if (GetParam().moving) {
    mover = std::thread([&] {
      for (unsigned i = 0; !done; ++i) {
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, "xsetroot -solid '#%06x'", (i * 0x2f6b1du) & 0xffffffu);
        if (std::system(cmd) != 0) ADD_FAILURE() << cmd;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  auto started = start_capture({5.0, 1280, 720, 28});
  if (!started) {
    done = true;
    if (mover.joinable()) mover.join();
    FAIL() << started.error();
  }
  const auto mkv = segment_mkv_path(started->session_ms, 0);
  // Twelve seconds of video written, however long FFmpeg takes to write them.
  const double written = testing::wait_for_video_on_disk(mkv, 12, 5);
  started->child.kill_tree();
  EXPECT_TRUE(wait_for_exit(started->child, kKillWaitMs));
  done = true;
  if (mover.joinable()) mover.join();
  ASSERT_GT(written, 0) << "FFmpeg wrote no twelve seconds of video";
  const auto mp4 = tmp.path() / "kept.mp4";
  auto ffmpeg = find_ffmpeg();
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  auto remuxed = remux_segment(*ffmpeg, mkv, mp4);
  ASSERT_TRUE(remuxed) << remuxed.error() << " (" << std::filesystem::file_size(mkv) << " bytes)";
  // What was on disk stays readable: the kill loses at most the cluster
  // that was open.
  const double kept = testing::probe_duration(mp4);
  EXPECT_GE(kept, written - 1.0) << "written " << written << " s";
}

INSTANTIATE_TEST_SUITE_P(Screens, KilledFfmpeg,
                         ::testing::Values(KillCase{"still", false}, KillCase{"moving", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// FFmpeg killed during a recording: the watcher hands its segment over with
// the length its video holds, not the time the recording ran (the kill loses
// the encoder's last frames, and the watcher notices the end a round later).
TEST(RealCapture, FfmpegKilledMidRecordingGivesTheVideosLength) {
  Session s;
  StartRecordingArgs args;
  args.allow_idle_recording = true;
  auto started = s.start(args);
  ASSERT_TRUE(started) << started.error();
  const auto first = std::filesystem::path(nlohmann::json::parse(*started).get<std::string>());
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto packets = testing::shell_output(
            "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
            "stream=nb_read_packets -of csv=p=0 '" +
            first.string() + "' 2>/dev/null");
        return std::atoi(packets.c_str()) > 15;  // 3 s at 5 fps
      },
      std::chrono::seconds(120), std::chrono::milliseconds(250)))
      << "FFmpeg wrote no three seconds of video";
  {
    auto active = s.state->active.lock();
    ASSERT_TRUE(active);
    auto recorder = (**active)->recorder->lock();
    ASSERT_TRUE(recorder);
    (*recorder)->child.kill_tree();
  }
  ASSERT_TRUE(s.backend->wait_for(
      [](auto& events) {
        for (auto& e : events)
          if (e.name == "recording://stopped") return true;
        return false;
      },
      std::chrono::seconds(60)));
  auto jobs = s.queue->requests();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& recording = jobs[0].recording;
  const double video = testing::probe_duration(jobs[0].mp4);
  EXPECT_NEAR(static_cast<double>(recording.durationSeconds), video, 1.0);
  // The page hears the same length.
  const auto queued = s.backend->events_named("recording://segment-queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].json()["durationSeconds"], recording.durationSeconds);
  auto stopped = s.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":1)"));
}

// The screen as a clock: the root window takes a new colour every 200 ms
// (512 colours far enough apart to survive the encoder), and the moment
// before each change is kept. A frame's colour then tells, to within a
// step, when it was captured.
class ScreenClock {
 public:
  using Time = std::chrono::steady_clock::time_point;
  ScreenClock() : thread_([this] { run(); }) {}
  ~ScreenClock() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The earliest moment at which a frame of colour `rgb` can have been
  // captured: the latest step of that colour shown before `until`.
  std::optional<Time> shown_from(const unsigned char* rgb, Time until) const {
    int code = 0;
    for (int c = 0; c < 3; ++c)
      code = code * kLevels + std::clamp((rgb[c] + kStep / 2) / kStep, 0, kLevels - 1);
    std::lock_guard lock(mutex_);
    for (std::size_t i = shown_.size(); i-- > 0;)
      if (static_cast<int>(i % kCodes) == code && shown_[i] <= until) return shown_[i];
    return std::nullopt;
  }

 private:
  static constexpr int kLevels = 8, kStep = 255 / (kLevels - 1),
                       kCodes = kLevels * kLevels * kLevels;
  void run() {
    for (int i = 0; !done_; ++i) {
      const int code = i % kCodes;
      char cmd[64];
      std::snprintf(cmd, sizeof cmd, "xsetroot -solid '#%02x%02x%02x'",
                    code / (kLevels * kLevels) * kStep, code / kLevels % kLevels * kStep,
                    code % kLevels * kStep);
      {
        std::lock_guard lock(mutex_);
        shown_.push_back(std::chrono::steady_clock::now());
      }
      if (std::system(cmd) != 0) ADD_FAILURE() << cmd;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<Time> shown_;  // by step
  std::thread thread_;
};

// Each frame of a video as its mean colour, three bytes a frame.
std::string frame_colours(const std::filesystem::path& video) {
  return testing::shell_output("ffmpeg -v error -i '" + video.string() +
                               "' -vf scale=1:1:flags=area -f rawvideo -pix_fmt rgb24 - "
                               "2>/dev/null");
}

// FFmpeg killed outright in the middle of a recording, as the program meets
// it: what the watcher queues holds the recording up to its last few
// seconds, at the page's frame rate. (At slower rates the frames the encoder
// and the rate filter must hold, about six, plus what a below-normal FFmpeg
// falls behind on a busy machine, come near those seconds on their own.)
class KilledMidRecording : public ::testing::TestWithParam<double> {};

TEST_P(KilledMidRecording, QueuesAllButTheLastFiveSeconds) {
  Session s;
  ScreenClock clock;
  StartRecordingArgs args;
  args.allow_idle_recording = true;
  args.preset = RecordingPresetInput{1280, 720, GetParam(), 28};
  auto started = s.start(args);
  ASSERT_TRUE(started) << started.error();
  // The length of the recording is what is measured here.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  {
    auto active = s.state->active.lock();
    ASSERT_TRUE(active);
    auto recorder = (**active)->recorder->lock();
    ASSERT_TRUE(recorder);
    (*recorder)->child.kill_tree();
  }
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.backend->wait_for(
      [](auto& events) {
        for (auto& e : events)
          if (e.name == "recording://stopped") return true;
        return false;
      },
      std::chrono::seconds(60)));
  clock.stop();
  auto jobs = s.queue->requests();
  ASSERT_EQ(jobs.size(), 1u);
  const std::string frames = frame_colours(jobs[0].mp4);
  ASSERT_GE(frames.size(), 3u);
  const auto* first = reinterpret_cast<const unsigned char*>(frames.data());
  const auto first_shown = clock.shown_from(first, killed);
  const auto last_shown = clock.shown_from(first + frames.size() - 3, killed);
  ASSERT_TRUE(first_shown && last_shown);
  const double lost = std::chrono::duration<double>(killed - *last_shown).count();
  const double recorded = std::chrono::duration<double>(killed - *first_shown).count();
  const double kept = testing::probe_duration(jobs[0].mp4);
  EXPECT_LE(lost, 5.0) << "the last kept frame was captured " << lost << " s before the kill";
  EXPECT_GE(kept, recorded - 5.0) << "kept " << kept << " s of " << recorded << " s";
  EXPECT_TRUE(s.stop());
}

INSTANTIATE_TEST_SUITE_P(FrameRates, KilledMidRecording, ::testing::Values(5.0),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param)) + "fps";
                         });

// The stand-in for a user who walks away while recording.
struct IdleCase {
  const char* reason;
  const char* body;
};

class IdleStop : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleStop, StopsQueuesAndNotifies) {
  const IdleCase c = GetParam();
  Session s;
  testing::FakeFfmpeg fake("");
  std::vector<std::string> notes;
  std::mutex notes_mutex;
  FakeDbusService notifications("org.freedesktop.Notifications", {"/org/freedesktop/Notifications"},
                                kNotificationsXml, [&](const testing::DbusCall& call) -> GVariant* {
                                  GVariant* params = call.args;
                                  const gchar *summary = nullptr, *body = nullptr;
                                  g_variant_get_child(params, 3, "&s", &summary);
                                  g_variant_get_child(params, 4, "&s", &body);
                                  std::lock_guard lock(notes_mutex);
                                  notes.push_back(std::string(summary) + "|" + body);
                                  return g_variant_new("(u)", 1u);
                                });
  ASSERT_TRUE(notifications.owned());
  std::atomic<bool> locked{false};
  FakeDbusService screensaver(
      "org.freedesktop.ScreenSaver", {"/org/freedesktop/ScreenSaver"}, kScreenSaverXml,
      [&](const testing::DbusCall&) -> GVariant* { return g_variant_new("(b)", locked.load()); });
  ASSERT_TRUE(screensaver.owned());
  std::system("xset s reset");

  StartRecordingArgs args;  // idle recording not allowed
  ASSERT_TRUE(s.start(args));
  // A second look at the lock means the first poll (lock and display) is done.
  ASSERT_TRUE(screensaver.wait_for_calls(2, std::chrono::seconds(60)));
  EXPECT_TRUE(*is_native_recording_active(*s.state)) << "nobody is idle yet";
  s.hooks.clear();

  if (std::string(c.reason) == "screen_locked") {
    locked = true;
  } else {
    ASSERT_EQ(std::system("xset s activate"), 0);
  }
  ASSERT_TRUE(idle_stop_arrives(s));
  std::system("xset s reset");
  EXPECT_EQ(s.backend->events_named("recording://idle-stop")[0].payload,
            std::string(R"({"reason":")") + c.reason + R"(","segmentsQueued":1})");
  EXPECT_FALSE(*is_native_recording_active(*s.state));
  EXPECT_EQ(s.queue->requests().size(), 1u);
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(notes_mutex);
    return !notes.empty();
  }));
  EXPECT_EQ(notes[0], std::string("Recording stopped|") + c.body);
  EXPECT_THAT(s.hooks.calls(),
              ::testing::ElementsAre("hide_recording_indicator", "close_overlay_windows"));
  EXPECT_EQ(s.stop().error(), "No recording is in progress.");
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, IdleStop,
    ::testing::Values(
        IdleCase{
            "screen_locked",
            "Screen locked \u2014 you appear idle. Your recording was saved and queued for upload."},
        IdleCase{"display_off",
                 "Display turned off \u2014 you appear idle. Your recording was saved and queued "
                 "for upload."}),
    [](const auto& info) { return std::string(info.param.reason); });

TEST(IdleStop, AllowedIdleRecordingKeepsRecordingWhileLocked) {
  Session s;
  testing::FakeFfmpeg fake("");
  FakeDbusService screensaver(
      "org.freedesktop.ScreenSaver", {"/org/freedesktop/ScreenSaver"}, kScreenSaverXml,
      [&](const testing::DbusCall&) -> GVariant* { return g_variant_new("(b)", true); });
  ASSERT_TRUE(screensaver.owned());
  StartRecordingArgs args;
  args.allow_idle_recording = true;
  ASSERT_TRUE(s.start(args));
  // Nothing asks whether the screen is locked; a watcher would ask at once.
  EXPECT_FALSE(screensaver.wait_for_calls(1, std::chrono::milliseconds(3500)));
  EXPECT_TRUE(*is_native_recording_active(*s.state));
  EXPECT_TRUE(s.backend->events_named("recording://idle-stop").empty());
  auto stopped = s.stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":1)"));
}

TEST(IdleStop, StartWhileLockedStopsAtOnce) {
  Session s;
  testing::FakeFfmpeg fake("");
  FakeDbusService screensaver(
      "org.freedesktop.ScreenSaver", {"/org/freedesktop/ScreenSaver"}, kScreenSaverXml,
      [&](const testing::DbusCall&) -> GVariant* { return g_variant_new("(b)", true); });
  ASSERT_TRUE(screensaver.owned());
  ASSERT_TRUE(s.start({}));
  ASSERT_TRUE(idle_stop_arrives(s));
  EXPECT_EQ(s.backend->events_named("recording://idle-stop")[0].payload,
            R"({"reason":"screen_locked","segmentsQueued":1})");
}

// An idle stop whose final scan cannot queue every segment tells the page how
// many are queued, so that it keeps the server recording.
TEST(IdleStop, AFailedFinalScanReportsTheSegmentsQueued) {
  Session s;
  testing::FakeFfmpeg fake("rollover");
  s.queue->enqueue_fails_from_segment = 1;
  FakeDbusService screensaver(
      "org.freedesktop.ScreenSaver", {"/org/freedesktop/ScreenSaver"}, kScreenSaverXml,
      [&](const testing::DbusCall&) -> GVariant* { return g_variant_new("(b)", true); });
  ASSERT_TRUE(screensaver.owned());
  ASSERT_TRUE(s.start({}));
  ASSERT_TRUE(idle_stop_arrives(s));
  EXPECT_EQ(s.backend->events_named("recording://idle-stop")[0].payload,
            R"({"error":"Recording stopped. 1 part was saved and queued for upload; the rest is )"
            R"(kept on this computer and will be queued the next time Quorvel starts.",)"
            R"("reason":"screen_locked","segmentsQueued":1})");
  EXPECT_EQ(s.queue->requests().size(), 1u);
}

// The desktop's own screen saver, not a fake: running but not locked, the
// recording goes on; locked through its own command, the recording stops.
TEST(IdleStop, RealMateScreenSaver) {
  if (auto missing = testing::mate_screen_saver_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  Session s;
  testing::FakeFfmpeg fake("");
  std::vector<std::string> notes;
  std::mutex notes_mutex;
  FakeDbusService notifications("org.freedesktop.Notifications", {"/org/freedesktop/Notifications"},
                                kNotificationsXml, [&](const testing::DbusCall& call) -> GVariant* {
                                  const gchar* body = nullptr;
                                  g_variant_get_child(call.args, 4, "&s", &body);
                                  std::lock_guard lock(notes_mutex);
                                  notes.emplace_back(body);
                                  return g_variant_new("(u)", 1u);
                                });
  ASSERT_TRUE(notifications.owned());
  testing::MateScreenSaver saver;
  ASSERT_TRUE(saver.running());
  testing::BusCallCounter asked("org.mate.ScreenSaver", "GetActive");

  ASSERT_TRUE(s.start({}));
  // Three polls have asked the saver, so two have seen its answer.
  ASSERT_TRUE(testing::eventually([&] { return asked.count() >= 3; }, std::chrono::seconds(20)))
      << "the idle watcher never asked the screen saver (" << asked.count() << " calls)";
  EXPECT_TRUE(*is_native_recording_active(*s.state)) << "stopped while not locked";
  EXPECT_TRUE(s.backend->events_named("recording://idle-stop").empty());

  saver.lock();
  ASSERT_TRUE(idle_stop_arrives(s));
  EXPECT_EQ(s.backend->events_named("recording://idle-stop")[0].payload,
            R"({"reason":"screen_locked","segmentsQueued":1})");
  EXPECT_FALSE(*is_native_recording_active(*s.state));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(notes_mutex);
    return !notes.empty();
  }));
  EXPECT_EQ(notes[0],
            "Screen locked \u2014 you appear idle. Your recording was saved and queued for "
            "upload.");
}

// Run as a child of the test below: records until killed.
TEST(ProgramKilled, ChildRecordsUntilKilled) {
  const char* out = std::getenv("QUORVEL_KILL_TEST_OUT");
  if (!out) GTEST_SKIP() << "only as the child of ProgramKilled.FfmpegEndsAndSegmentIsReadable";
  auto started = start_capture({5.0, 1280, 720, 28});
  ASSERT_TRUE(started) << started.error();
  {
    std::ofstream(std::string(out) + ".tmp")
        << started->child.pid() << " " << segment_mkv_path(started->session_ms, 0).string();
  }
  std::filesystem::rename(std::string(out) + ".tmp", out);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST(ProgramKilled, FfmpegEndsAndSegmentIsReadable) {
  TempFolder tmp;
  auto out = tmp.path() / "child.out";
  // FFmpeg, orphaned by the killed program, becomes ours to wait for.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("QUORVEL_KILL_TEST_OUT", out.c_str(), 1);
    ::setenv("QUORVEL_FFMPEG", "/usr/bin/ffmpeg", 1);
    auto self = platform::current_executable();
    ::execl(self->c_str(), self->c_str(), "--gtest_filter=ProgramKilled.ChildRecordsUntilKilled",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(
      testing::eventually([&] { return std::filesystem::exists(out); }, std::chrono::seconds(60)));
  pid_t ffmpeg = 0;
  std::string segment;
  std::ifstream(out) >> ffmpeg >> segment;
  ASSERT_GT(ffmpeg, 0);
  // Eight seconds of video written, however long FFmpeg takes to write them.
  const double written = testing::wait_for_video_on_disk(segment, 8, 5);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Below normal on a busy machine, FFmpeg's own end may take a while.
  ASSERT_TRUE(testing::eventually([&] { return ::waitpid(ffmpeg, &status, WNOHANG) == ffmpeg; },
                                  std::chrono::minutes(5)))
      << "FFmpeg outlived the program";
  ASSERT_GT(written, 0) << "FFmpeg wrote no eight seconds of video";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  // Ended through its own signal handler (exit code 255), not killed outright.
  EXPECT_TRUE(WIFEXITED(status)) << "code " << WEXITSTATUS(status) << " signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_GE(testing::probe_duration(segment), written - 0.5)
      << "written " << written << " s, " << segment << " exit " << WEXITSTATUS(status) << ": "
      << testing::shell_output("ffprobe -v error -show_format -show_streams '" + segment +
                               "' 2>&1; ls -l '" + segment + "'");
}

}  // namespace
}  // namespace quorvel::recorder
