// FFmpeg control against the stand-in script: location, command line,
// start failures, stop, remux and the error-output tail.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/encoder.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/remux.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"
#include "recorder_test_support.hpp"

namespace quorvel::recorder {
namespace {

using testing::FakeFfmpeg;
using testing::ScopedEnv;
using testing::TempFolder;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const char* kMissing =
    "Screen recording could not start because a required component is missing. Reinstall Quorvel "
    "or contact your administrator.";

TEST(FindFfmpeg, EnvironmentValueIsTrimmedAndAloneDecides) {
  TempFolder tmp;
  ScopedEnv env;
  env.set("QUORVEL_FFMPEG", "  " + testing::fake_ffmpeg_path() + "\t");
  auto found = find_ffmpeg();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, testing::fake_ffmpeg_path());

  for (std::string value : {tmp.path().string(), std::string(""), std::string("  /no/such  ")}) {
    env.set("QUORVEL_FFMPEG", value);
    auto missing = find_ffmpeg();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "QUORVEL_FFMPEG is set but not a file: " + text::trim_white_space(value));
  }
}

TEST(FindFfmpeg, BesideTheProgramTargetNameFirst) {
  ScopedEnv env;
  env.unset("QUORVEL_FFMPEG");
  auto dir = std::filesystem::path(*platform::current_executable()).parent_path();
  auto target = dir / "ffmpeg-x86_64-unknown-linux-gnu";
  auto plain = dir / "ffmpeg";
  std::ofstream(target) << "#!/bin/sh\n";
  std::ofstream(plain) << "#!/bin/sh\n";
  auto first = find_ffmpeg();
  std::filesystem::remove(target);
  auto second = find_ffmpeg();
  std::filesystem::remove(plain);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, target.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, plain.string());
  // Nothing beside the test program and nothing in binaries/ of the sources.
  auto none = find_ffmpeg();
  if (!std::filesystem::exists(std::string(QUORVEL_SOURCE_DIR) +
                               "/binaries/ffmpeg-x86_64-unknown-linux-gnu")) {
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kMissing);
  }
}

TEST(RecorderArgs, DefaultPresetCommandLine) {
  ::setenv("DISPLAY", ":7", 1);
  auto input = capture_input_args(CaptureBackend::X11grab, 5.0);
  auto args = recorder_args(input, {5.0, 1280, 720, 28}, VideoEncoder::Libx264, "/t/q-%03d.mkv");
  std::vector<std::string> expected = {
      "-hide_banner",
      "-loglevel",
      "error",
      "-y",
      "-f",
      "x11grab",
      "-framerate",
      "5",
      "-draw_mouse",
      "1",
      "-i",
      ":7",
      "-vf",
      "fps=5.000000,scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:"
      "(oh-ih)/2,setsar=1",
      "-c:v",
      "libx264",
      "-preset",
      "veryfast",
      "-tune",
      "zerolatency",
      "-crf",
      "28",
      "-threads",
      "2",
      "-pix_fmt",
      "yuv420p",
      "-g",
      "10",
      "-keyint_min",
      "10",
      "-bf",
      "3",
      "-an",
      "-f",
      "segment",
      "-segment_time",
      "3600",
      "-reset_timestamps",
      "1",
      "-segment_format",
      "matroska",
      "-segment_format_options",
      "flush_packets=1:cluster_time_limit=1000",
      "/t/q-%03d.mkv"};
  EXPECT_THAT(args, ElementsAreArray(expected));
}

TEST(RecorderArgs, FrameRatesAndClamping) {
  struct Case {
    double fps;
    const char* rate;
    const char* filter_start;
    std::uint32_t gop;
  };
  for (const Case& c :
       {Case{0.25, "1", "fps=0.250000:round=up,", 1}, Case{30, "30", "fps=30.000000,", 60},
        Case{1.0 / 600, "1", "fps=0.001667:round=up,", 1}, Case{29.6, "30", "fps=29.600000,", 59},
        Case{1.0, "1", "fps=1.000000,", 2}, Case{2.5, "3", "fps=2.500000,", 5},
        Case{60, "60", "fps=30.000000,", 60}}) {
    SCOPED_TRACE(c.fps);
    EXPECT_EQ(capture_rate_text(c.fps), c.rate);
    auto clamped = clamp_settings({c.fps, 1280, 720, 28});
    EXPECT_THAT(video_filter_text(clamped), ::testing::StartsWith(c.filter_start));
    EXPECT_EQ(keyframe_interval(clamped.fps), c.gop);
  }
  auto clamped = clamp_settings({5, 100, 5000, 99});
  EXPECT_EQ(clamped.width, 640u);
  EXPECT_EQ(clamped.height, 2160u);
  EXPECT_EQ(clamped.quality, 40u);
  EXPECT_EQ(clamp_settings({5, 1280, 720, 0}).quality, 18u);
}

TEST(Encoder, ListedHardwareEncoderMustAlsoProbe) {
  FakeFfmpeg fake("");
  fake.env.set("FAKE_FFMPEG_ENCODERS", " V....D h264_nvenc\n V..... h264_qsv\n V....D libx264");
  fake.env.set("FAKE_FFMPEG_PROBE_OK", "h264_qsv");
  EXPECT_EQ(detect_encoder(testing::fake_ffmpeg_path()), VideoEncoder::H264Qsv);
  fake.env.set("FAKE_FFMPEG_PROBE_OK", "h264_amf");  // probes fine but is not listed
  EXPECT_EQ(detect_encoder(testing::fake_ffmpeg_path()), VideoEncoder::Libx264);
  EXPECT_EQ(detect_encoder("/no/such/ffmpeg"), VideoEncoder::Libx264);
  EXPECT_EQ(list_encoders("/no/such/ffmpeg"), "");
}

std::size_t lines_with(const std::filesystem::path& log, const std::string& text) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// This build has one capture device: the `-formats` listing could not change
// the input, so it never runs, whatever the variable says.
TEST(CaptureBackend, ChosenWithoutTheFormatsListing) {
  TempFolder tmp;
  FakeFfmpeg fake("");
  auto log = tmp.path() / "ffmpeg.log";
  fake.env.set("FAKE_FFMPEG_LOG", log.string());
  for (const char* value : {"  X11GRAB ", "dxgi", ""}) {
    fake.env.set("QUORVEL_CAPTURE_BACKEND", value);
    EXPECT_EQ(choose_capture_backend(testing::fake_ffmpeg_path()), CaptureBackend::X11grab)
        << value;
  }
  EXPECT_EQ(lines_with(log, "-formats"), 0u);
}

// The only test here that starts a capture: the encoder is chosen once per process.
TEST(StartCapture, FailingHardwareEncoderFallsBackToLibx264) {
  struct Case {
    bool after_segment;  // the hardware run makes segment 000 before it dies
    const char* error_line;
  };
  for (const Case& c : {Case{false, "encoder unavailable"}, Case{true, "first frame failed"}}) {
    SCOPED_TRACE(c.error_line);
    TempFolder tmp;
    FakeFfmpeg fake("");
    auto log = tmp.path() / "ffmpeg.log";
    fake.env.set("FAKE_FFMPEG_LOG", log.string());
    fake.env.set("FAKE_FFMPEG_ENCODERS", " V..... h264_qsv\n V....D libx264");
    fake.env.set("FAKE_FFMPEG_PROBE_OK", "h264_qsv");
    fake.env.set("FAKE_FFMPEG_FAIL_ENCODER", "h264_qsv");
    if (c.after_segment) fake.env.set("FAKE_FFMPEG_FAIL_AFTER_SEGMENT", "1");
    ::testing::internal::CaptureStderr();
    auto started = start_capture({5.0, 1280, 720, 28});
    const std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started) << started.error();
    EXPECT_THAT(diagnostics, HasSubstr("Windows capture: x11grab via h264_qsv\n"));
    EXPECT_THAT(diagnostics,
                HasSubstr(std::string("h264_qsv encoding failed (FFmpeg exited immediately during "
                                      "Windows screen capture (exit code: 1). ") +
                          c.error_line + "); falling back to libx264.\n"));
    EXPECT_EQ(lines_with(log, "-segment_format"), 2u);
    EXPECT_EQ(lines_with(log, "-c:v libx264 -preset veryfast -tune zerolatency -crf 28 -threads 2"),
              1u);
    EXPECT_TRUE(stop_ffmpeg(*started));
    // The process-wide choice stays the hardware encoder.
    EXPECT_EQ(choose_encoder(testing::fake_ffmpeg_path()), VideoEncoder::H264Qsv);
  }
}

TEST(SegmentPaths, IndexHasAtLeastThreeDigits) {
  TempFolder tmp;
  const auto own = tmp.path() / ("quorvel-" + std::to_string(::geteuid()));
  EXPECT_EQ(segment_mkv_path(42, 7), own / "quorvel-42-007.mkv");
  EXPECT_EQ(segment_mp4_path(42, 1234), own / "quorvel-42-1234.mp4");
  auto pattern = segment_output_pattern(42);
  ASSERT_TRUE(pattern) << pattern.error();
  EXPECT_EQ(*pattern, own / "quorvel-42-%03d.mkv");
}

TEST(SessionMs, NeverRepeatsWithinTheProcess) {
  std::uint64_t last = next_session_ms();
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t next = next_session_ms();
    ASSERT_GT(next, last);
    last = next;
  }
}

Result<FfmpegRecorder> spawn_fake() {
  return spawn_segment_recorder(testing::fake_ffmpeg_path(),
                                capture_input_args(CaptureBackend::X11grab, 5), {},
                                VideoEncoder::Libx264);
}

TEST(SpawnSegmentRecorder, ExitAtOnceReportsStatusAndErrorLine) {
  TempFolder tmp;
  FakeFfmpeg fake("exit-at-once");
  auto started = spawn_fake();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "FFmpeg exited immediately during Windows screen capture (exit code: 1). [x11grab] "
            "Cannot open display");
}

// FFmpeg makes segment 000 and dies at once: a failed start every time,
// however the exit falls between the looks at the folder and at the process,
// and nothing of it is left behind to be queued later.
TEST(SpawnSegmentRecorder, ExitJustAfterFirstSegmentFailsEveryStart) {
  TempFolder tmp;
  FakeFfmpeg fake("segment-then-exit");
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto started = spawn_fake();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "FFmpeg exited immediately during Windows screen capture (exit code: 1). first "
              "frame failed");
  }
  EXPECT_EQ(tmp.count_files(".mkv"), 0u);
}

// The end-to-end stand-in makes a segment 000 without a frame and exits a
// second later: on a machine kept busy by normal-priority programs, where
// any wait by the clock runs out before FFmpeg gets on, every start fails.
TEST(SpawnSegmentRecorder, ExitSoonAfterFirstSegmentFailsUnderLoad) {
  TempFolder tmp;
  ScopedEnv env;
  const std::string stand_in = std::string(QUORVEL_SOURCE_DIR) + "/tests/e2e/stand-in-ffmpeg";
  env.set("QUORVEL_FFMPEG", stand_in);
  env.set("E2E_SEGMENT", testing::fixture_segment());
  env.set("E2E_EXIT_AFTER_SEGMENT", "1");
  testing::BusyLoops busy(2);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto started = spawn_segment_recorder(stand_in, capture_input_args(CaptureBackend::X11grab, 5),
                                          {}, VideoEncoder::Libx264);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "FFmpeg exited immediately during Windows screen capture (exit code: 1). first "
              "frame failed");
  }
  EXPECT_EQ(tmp.count_files(".mkv"), 0u);
}

// Segment 000 without a frame: an FFmpeg that rests, wakes to work and
// rests again is recording, however little CPU each wake takes; one that
// wakes once after its rest, works and exits is not, whatever that work
// costs. The same on a machine kept busy.
TEST(SpawnSegmentRecorder, FramelessSegmentStartsOnceFfmpegRestsAgainAfterWork) {
  struct Case {
    const char* mode;
    bool starts;
  };
  for (int busy_per_core : {0, 2}) {
    SCOPED_TRACE(busy_per_core);
    std::optional<testing::BusyLoops> busy;
    if (busy_per_core > 0) busy.emplace(busy_per_core);
    for (const Case& c : {Case{"frameless-loop", true}, Case{"frameless-wake-then-rest", true},
                          Case{"frameless-wake-then-exit", false}}) {
      SCOPED_TRACE(c.mode);
      TempFolder tmp;
      FakeFfmpeg fake(c.mode);
      auto started = spawn_fake();
      if (c.starts) {
        ASSERT_TRUE(started) << started.error();
        EXPECT_TRUE(stop_ffmpeg(*started));
      } else {
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(),
                  "FFmpeg exited immediately during Windows screen capture (exit code: 1). first "
                  "frame failed");
        EXPECT_EQ(tmp.count_files(".mkv"), 0u);
      }
    }
  }
}

// An FFmpeg that a busy machine keeps waiting for a CPU past the 8 s, with
// little of its own time spent, is starved, not failing: the start waits.
TEST(SpawnSegmentRecorder, StarvedFirstSegmentStillStarts) {
  TempFolder tmp;
  FakeFfmpeg fake("starved-start");
  const int cpu = testing::first_usable_cpu();
  fake.env.set("FAKE_FFMPEG_STARVE_CPU", std::to_string(cpu));
  testing::BusyLoops busy(2, cpu);
  auto started = spawn_fake();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(stop_ffmpeg(*started));
}

// Normal priority while FFmpeg starts and while it stops, below normal
// while it records.
TEST(SpawnSegmentRecorder, StartsAtNormalPriorityThenRunsBelowNormal) {
  TempFolder tmp;
  FakeFfmpeg fake("");
  auto nice_log = tmp.path() / "nice", quit_nice_log = tmp.path() / "quit-nice";
  fake.env.set("FAKE_FFMPEG_NICE_LOG", nice_log.string());
  fake.env.set("FAKE_FFMPEG_QUIT_NICE_LOG", quit_nice_log.string());
  auto started = spawn_fake();
  ASSERT_TRUE(started) << started.error();
  int nice_at_start = -100;
  std::ifstream(nice_log) >> nice_at_start;
  EXPECT_EQ(nice_at_start, ::getpriority(PRIO_PROCESS, 0));
  auto nices = testing::group_thread_nices(started->child.pid());
  EXPECT_GE(nices.size(), 2u);  // the keeper and the stand-in
  EXPECT_THAT(nices, ::testing::Each(testing::below_normal_nice()));
  EXPECT_TRUE(stop_ffmpeg(*started));
  int nice_at_quit = -100;
  std::ifstream(quit_nice_log) >> nice_at_quit;
  EXPECT_EQ(nice_at_quit, ::getpriority(PRIO_PROCESS, 0));
}

TEST(SpawnSegmentRecorder, NoFirstSegmentKillsTheTree) {
  TempFolder tmp;
  FakeFfmpeg fake("no-segment");
  auto pid_file = tmp.path() / "child.pid";
  fake.env.set("FAKE_FFMPEG_CHILD_PID", pid_file.string());
  auto t0 = std::chrono::steady_clock::now();
  auto started = spawn_fake();
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Screen capture failed. Ensure no other app is blocking desktop capture. Try closing "
            "exclusive fullscreen apps and record again.");
  EXPECT_GE(waited, std::chrono::milliseconds(7900));
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // The grandchild is not ours to reap; once killed it is gone or a zombie.
  EXPECT_TRUE(testing::eventually([&] {
    std::string state = testing::shell_output("ps -o stat= -p " + std::to_string(grandchild));
    return state.empty() || state[0] == 'Z';
  }));
}

TEST(StopFfmpeg, QuitCommandThenSecondStopIsImmediate) {
  TempFolder tmp;
  FakeFfmpeg fake("");
  auto started = spawn_fake();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(std::filesystem::exists(segment_mkv_path(started->session_ms, 0)));
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = stop_ffmpeg(*started);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, FfmpegEnd::Finished);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_FALSE(started->child.has_stdin());
  ASSERT_TRUE(stop_ffmpeg(*started));
  auto status = started->child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
}

TEST(StopFfmpeg, IgnoredQuitEndsInForcedKill) {
  TempFolder tmp;
  FakeFfmpeg fake("ignore-q");
  auto started = spawn_fake();
  ASSERT_TRUE(started) << started.error();
  auto t0 = std::chrono::steady_clock::now();
  auto stopped = stop_ffmpeg(*started);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, FfmpegEnd::Cut);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3900));
  auto status = started->child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->signaled);
  EXPECT_EQ((*status)->signal, SIGKILL);
}

// Past the quiet wait, an FFmpeg that is still at work after the quit is
// given until the longest wait: one finishing slowly ends by itself, one that
// never ends is killed then.
TEST(StopFfmpeg, WorkAfterTheQuitIsWaitedForWithinABound) {
  struct Case {
    const char* mode;
    FfmpegEnd end;
  };
  for (const Case& c :
       {Case{"slow-quit", FfmpegEnd::Finished}, Case{"busy-ignore-q", FfmpegEnd::Cut}}) {
    SCOPED_TRACE(c.mode);
    TempFolder tmp;
    FakeFfmpeg fake(c.mode);
    fake.env.set("FAKE_FFMPEG_QUIT_SECS", "3");
    auto started = spawn_fake();
    ASSERT_TRUE(started) << started.error();
    auto stopped = stop_ffmpeg(*started, {.quiet_ms = 500, .longest_ms = 8000});
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, c.end);
    auto status = started->child.try_wait();
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->signaled, c.end == FfmpegEnd::Cut);
  }
}

// Busy loops at normal priority, all on one CPU.
class BusyOnCpu {
 public:
  BusyOnCpu(int cpu, int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        (void)::sched_setaffinity(0, sizeof set, &set);
        volatile unsigned long n = 0;
        for (;;) n = n + 1UL;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyOnCpu() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  BusyOnCpu(const BusyOnCpu&) = delete;
  BusyOnCpu& operator=(const BusyOnCpu&) = delete;

 private:
  std::vector<pid_t> pids_;
};

int last_usable_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = CPU_SETSIZE - 1; cpu > 0; --cpu)
    if (CPU_ISSET(cpu, &set)) return cpu;
  return 0;
}

// An FFmpeg that gets no CPU for seconds on end after the quit (below
// normal beside busy programs, as an ordinary user cannot raise it again)
// is waiting for a CPU, not stuck: it is let finish its segment.
TEST(StopFfmpeg, StarvedFfmpegIsLetFinish) {
  TempFolder tmp;
  FakeFfmpeg fake("starved-quit");
  const int cpu = last_usable_cpu();
  fake.env.set("FAKE_FFMPEG_STARVED_CPU", std::to_string(cpu));
  auto started = spawn_fake();
  ASSERT_TRUE(started) << started.error();
  BusyOnCpu busy(cpu, 6);
  auto stopped = stop_ffmpeg(*started);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, FfmpegEnd::Finished) << "the stop ended a starved FFmpeg in the kill";
  auto status = started->child.try_wait();
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success());
}

TEST(StopFfmpeg, QuitToAnExitedProcessFailsQuietly) {
  TempFolder tmp;
  FakeFfmpeg fake("self-exit");
  fake.env.set("FAKE_FFMPEG_RUN_SECS", "0.5");
  auto started = spawn_fake();
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(wait_for_exit(started->child, 5000));
  // Writing "q" meets a closed pipe: EPIPE, not the end of this program.
  EXPECT_TRUE(stop_ffmpeg(*started));
}

TEST(StderrTail, KeepsLastBytesOnCharacterBoundary) {
  std::string tail;
  text::append_bounded(tail, std::string(10'000, 'x'), STDERR_TAIL_BYTES);
  EXPECT_EQ(tail.size(), STDERR_TAIL_BYTES);
  tail = "\xC3\xA9";  // é: two bytes; the limit cuts through it
  text::append_bounded(tail, std::string(STDERR_TAIL_BYTES - 1, 'y'), STDERR_TAIL_BYTES);
  EXPECT_EQ(tail, std::string(STDERR_TAIL_BYTES - 1, 'y'));
}

TEST(StderrTail, ReaderKeepsTheTailOfTheOutput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto tail = std::make_shared<StderrTail>();
  std::thread reader(read_ffmpeg_output, tail, platform::FileHandle(fds[0]));
  std::string data = std::string(6000, 'a') + std::string(4000, 'b') + "\xff" + "end";
  ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(tail->text.size(), STDERR_TAIL_BYTES);
  EXPECT_THAT(tail->text, ::testing::EndsWith("b\xEF\xBF\xBD"
                                              "end"));
}

TEST(Remux, PlainCopyAndFailureText) {
  TempFolder tmp;
  const std::string ffmpeg = "/usr/bin/ffmpeg";
  auto mp4 = tmp.path() / "out.mp4";
  ASSERT_TRUE(remux_segment(ffmpeg, testing::fixture_segment(), mp4));
  EXPECT_NEAR(testing::probe_duration(mp4), 2.0, 0.5);

  auto junk = tmp.path() / "junk.mkv";
  std::ofstream(junk) << std::string(2000, 'j');
  auto failed = remux_segment(ffmpeg, junk, tmp.path() / "junk.mp4");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("MP4 remux failed: "));
  EXPECT_THAT(failed.error(), HasSubstr("junk.mkv"));
  auto missing = remux_to_mp4("/no/such/ffmpeg", junk.string(), "x.mp4", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unable to remux recording: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quorvel::recorder
