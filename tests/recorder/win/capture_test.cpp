// The Windows capture: FFmpeg's Windows names, the choice of the desktop
// input, the command lines, the stop that has to force, and a real recording
// of a moving Wine window with the Windows FFmpeg.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/os_capture.hpp"
#include "recorder/ffmpeg/remux.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"
#include "wine_recording.hpp"

namespace quorvel::recorder {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ScopedEnv;

using testing::wine_path;

// Tests the Windows side of the recorder: how find_ffmpeg picks between two executable names
// beside the test program, how choose_capture_backend uses QUORVEL_CAPTURE_BACKEND or an FFmpeg
// "-formats" listing, the gdigrab and ddagrab argument lists, stop_ffmpeg against a process that
// never quits, and a real Wine recording. kFakeFfmpeg appends each run's arguments as one line to
// the file named by FAKE_FFMPEG_LOG. fresh_log deletes that file and runs_with counts matching
// lines, so a test can tell whether and how the program ran. ScopedEnv puts back every variable a
// test changes.
const std::string kFakeFfmpeg = wine_path(QUORVEL_FAKE_FFMPEG);

// A log that was never written, because nothing ran, opens as a failed stream and yields no lines,
// so runs_with then gives 0.
std::vector<std::string> log_lines(const std::filesystem::path& log) {
  std::vector<std::string> lines;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::size_t runs_with(const std::filesystem::path& log, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : log_lines(log))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// The log is appended to, so a leftover from an earlier case or run would raise the counts; remove
// on a missing file just returns false.
std::filesystem::path fresh_log(const std::string& name) {
  auto log = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove(log);
  return log;
}

TEST(FindFfmpeg, WindowsNamesBesideTheProgram) {
  ScopedEnv env;
  // Cleared so that no value from the environment can decide the result; only the files beside the
  // program may.
  env.unset("QUORVEL_FFMPEG");
  const auto dir = std::filesystem::path(*platform::current_executable()).parent_path();
  const auto target = dir / "ffmpeg-x86_64-pc-windows-msvc.exe";
  const auto plain = dir / "ffmpeg.exe";
  std::ofstream(plain) << "MZ";
  auto alone = find_ffmpeg();
  std::ofstream(target) << "MZ";
  auto both = find_ffmpeg();
  // The files are removed before any ASSERT, because a failing ASSERT returns from the test and
  // would leave them beside the program.
  std::filesystem::remove(target);
  std::filesystem::remove(plain);
  ASSERT_TRUE(alone) << alone.error();
  EXPECT_EQ(*alone, plain.string());
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, target.string());
}

TEST(CaptureBackend, VariableOrTheFormatsListing) {
  struct Case {
    const char* variable;
    const char* formats;
    bool ffmpeg_exists;
    CaptureBackend chosen;
    bool listed;  // the -formats run happened
  };
  // Traced: "  GDIGRAB " is trimmed and case-folded and wins over a listing that offers only
  // ddagrab, with no listing run; "dxgi" is not recognised, so the listing runs and its ddagrab
  // line gives Ddagrab; an empty variable with only gdigrab listed gives Gdigrab; a missing FFmpeg
  // gives Gdigrab with nothing logged.
  for (const Case& c : {
           Case{"  GDIGRAB ", " D  ddagrab  Desktop Duplication", true, CaptureBackend::Gdigrab,
                false},
           Case{"ddagrab", " D  gdigrab  GDI API", true, CaptureBackend::Ddagrab, false},
           Case{"dxgi", " D  ddagrab  Desktop Duplication", true, CaptureBackend::Ddagrab, true},
           Case{"", " D  gdigrab  GDI API Windows frame grabber", true, CaptureBackend::Gdigrab,
                true},
           Case{"", "", false, CaptureBackend::Gdigrab, false},
       }) {
    SCOPED_TRACE(std::string("'") + c.variable + "' " + c.formats);
    ScopedEnv env;
    const auto log = fresh_log("capture-backend.log");
    env.set("FAKE_FFMPEG_LOG", log.string());
    env.set("FAKE_FFMPEG_FORMATS", c.formats);
    env.set("QUORVEL_CAPTURE_BACKEND", c.variable);
    // No program exists at this path, so the listing cannot run and the log stays absent.
    const std::string ffmpeg = c.ffmpeg_exists ? kFakeFfmpeg : "C:\\windows\\no-ffmpeg.exe";
    EXPECT_EQ(choose_capture_backend(ffmpeg), c.chosen);
    EXPECT_EQ(runs_with(log, "-hide_banner -formats"), c.listed ? 1u : 0u);
  }
}

TEST(CaptureBackend, InputArguments) {
  // 29.6 frames per second is rounded to "30"; only gdigrab gets the offset pair.
  EXPECT_THAT(capture_input_args(CaptureBackend::Gdigrab, 29.6),
              ElementsAreArray({"-f", "gdigrab", "-framerate", "30", "-draw_mouse", "1",
                                "-offset_x", "0", "-offset_y", "0", "-i", "desktop"}));
  EXPECT_THAT(
      capture_input_args(CaptureBackend::Ddagrab, 5),
      ElementsAreArray({"-f", "ddagrab", "-framerate", "5", "-draw_mouse", "1", "-i", "desktop"}));
  // Asks for a single gdigrab frame within 0.2 seconds, without the mouse, and discards it through
  // the null muxer.
  EXPECT_THAT(capture_probe_args(),
              ElementsAreArray({"-hide_banner", "-loglevel", "error", "-f", "gdigrab", "-framerate",
                                "1", "-draw_mouse", "0", "-t", "0.2", "-i", "desktop", "-frames:v",
                                "1", "-f", "null", "-"}));
}

// An FFmpeg that takes no notice of "q" is ended by force once its time is
// up; until then it ran in the program's job object.
TEST(StopFfmpeg, ForcesAnFfmpegThatIgnoresTheQuitCommand) {
  ScopedEnv env;
  const auto log = fresh_log("stop-ffmpeg.log");
  env.set("FAKE_FFMPEG_LOG", log.string());
  // kFakeFfmpeg writes segments 000 and 001, reads standard input and then sleeps forever, so it
  // ends only by force.
  auto recorder =
      spawn_segment_recorder(kFakeFfmpeg, capture_input_args(CaptureBackend::Gdigrab, 5),
                             {5.0, 1280, 720, 28}, VideoEncoder::Libx264);
  ASSERT_TRUE(recorder) << recorder.error();

  // PROCESS_QUERY_INFORMATION is the access IsProcessInJob needs; a null job handle asks about any
  // job.
  HANDLE process =
      ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(recorder->child.pid()));
  ASSERT_NE(process, nullptr);
  BOOL in_job = FALSE;
  EXPECT_TRUE(::IsProcessInJob(process, nullptr, &in_job)) << ::GetLastError();
  EXPECT_TRUE(in_job) << "the recording FFmpeg is not in the job object";
  ::CloseHandle(process);

  auto stopped = stop_ffmpeg(*recorder, StopWaits{.quiet_ms = 300, .longest_ms = 600});
  ASSERT_TRUE(stopped) << stopped.error();
  // Cut is the outcome of a forced end, as opposed to Finished.
  EXPECT_EQ(*stopped, FfmpegEnd::Cut);
  // Exactly one "quit asked" shows that "q" was written before the process was forced.
  EXPECT_EQ(runs_with(log, "quit asked"), 1u) << "the quit command did not arrive first";
  auto again = stop_ffmpeg(*recorder);
  EXPECT_TRUE(again) << "a second stop finds it ended";
  // Deletes the two segments kFakeFfmpeg made under this session's pattern.
  remove_segments(recorder->session_ms);
}

// The Windows FFmpeg records the Wine desktop with a window moving on it,
// stops on "q" and gives an MP4 as long as the recording ran.
TEST(WindowsCapture, RecordsTheWineDesktop) {
  ::testing::internal::CaptureStderr();
  // Standard error is captured here because the chosen backend and encoder are reported on it.
  auto recorded = testing::record_wine_desktop();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_THAT(diagnostics, HasSubstr("Windows capture: gdigrab via libx264\n"))
      << "this FFmpeg lists no ddagrab";
  const double seconds = testing::media_seconds(recorded->mp4.string());
  // For the default 3 seconds, the lower bound is 1.5 seconds and the upper bound is the measured
  // wall time plus 1.0.
  EXPECT_GE(seconds, recorded->least_seconds);
  EXPECT_LE(seconds, recorded->most_seconds);
  std::filesystem::remove(recorded->mp4);
}

}  // namespace
}  // namespace quorvel::recorder
