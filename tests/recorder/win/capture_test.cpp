// The Windows capture: FFmpeg's Windows names, the choice of the desktop
// input, the command lines, the stop that has to force, and a real recording
// of a moving Wine window with the Windows FFmpeg.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/os_capture.hpp"
#include "recorder/ffmpeg/remux.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"

namespace quorvel::recorder {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A path of the build machine as Wine names it.
std::string wine_path(std::string unix_path) {
  for (auto& c : unix_path)
    if (c == '/') c = '\\';
  return "Z:" + unix_path;
}

const std::string kFakeFfmpeg = wine_path(QUORVEL_FAKE_FFMPEG);
const std::string kMover = wine_path(QUORVEL_WINE_MOVER);
const std::string kWindowsFfmpeg = wine_path(std::string(QUORVEL_SOURCE_DIR) +
                                             "/tools/windows-ffmpeg/node_modules/@ffmpeg-installer/"
                                             "win32-x64/ffmpeg.exe");

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto& [name, old] : saved_) ::_putenv_s(name.c_str(), old.c_str());
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::_putenv_s(name.c_str(), value.c_str());
  }
  void unset(const std::string& name) { set(name, ""); }

 private:
  void remember(const std::string& name) {
    for (auto& [saved, old] : saved_)
      if (saved == name) return;
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? old : "");
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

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

std::filesystem::path fresh_log(const std::string& name) {
  auto log = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove(log);
  return log;
}

TEST(FindFfmpeg, WindowsNamesBesideTheProgram) {
  ScopedEnv env;
  env.unset("QUORVEL_FFMPEG");
  const auto dir = std::filesystem::path(*platform::current_executable()).parent_path();
  const auto target = dir / "ffmpeg-x86_64-pc-windows-msvc.exe";
  const auto plain = dir / "ffmpeg.exe";
  std::ofstream(plain) << "MZ";
  auto alone = find_ffmpeg();
  std::ofstream(target) << "MZ";
  auto both = find_ffmpeg();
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
    const std::string ffmpeg = c.ffmpeg_exists ? kFakeFfmpeg : "C:\\windows\\no-ffmpeg.exe";
    EXPECT_EQ(choose_capture_backend(ffmpeg), c.chosen);
    EXPECT_EQ(runs_with(log, "-hide_banner -formats"), c.listed ? 1u : 0u);
  }
}

TEST(CaptureBackend, InputArguments) {
  EXPECT_THAT(capture_input_args(CaptureBackend::Gdigrab, 29.6),
              ElementsAreArray({"-f", "gdigrab", "-framerate", "30", "-draw_mouse", "1",
                                "-offset_x", "0", "-offset_y", "0", "-i", "desktop"}));
  EXPECT_THAT(
      capture_input_args(CaptureBackend::Ddagrab, 5),
      ElementsAreArray({"-f", "ddagrab", "-framerate", "5", "-draw_mouse", "1", "-i", "desktop"}));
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
  auto recorder =
      spawn_segment_recorder(kFakeFfmpeg, capture_input_args(CaptureBackend::Gdigrab, 5),
                             {5.0, 1280, 720, 28}, VideoEncoder::Libx264);
  ASSERT_TRUE(recorder) << recorder.error();

  HANDLE process =
      ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(recorder->child.pid()));
  ASSERT_NE(process, nullptr);
  BOOL in_job = FALSE;
  EXPECT_TRUE(::IsProcessInJob(process, nullptr, &in_job)) << ::GetLastError();
  EXPECT_TRUE(in_job) << "the recording FFmpeg is not in the job object";
  ::CloseHandle(process);

  auto stopped = stop_ffmpeg(*recorder, StopWaits{.quiet_ms = 300, .longest_ms = 600});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, FfmpegEnd::Cut);
  EXPECT_EQ(runs_with(log, "quit asked"), 1u) << "the quit command did not arrive first";
  auto again = stop_ffmpeg(*recorder);
  EXPECT_TRUE(again) << "a second stop finds it ended";
  remove_segments(recorder->session_ms);
}

// "Duration: 00:00:03.40" of FFmpeg's description of `file`, in seconds.
double media_seconds(const std::string& ffmpeg, const std::string& file) {
  platform::SpawnOptions o;
  o.out = platform::StdStream::Pipe;
  o.err = platform::StdStream::Pipe;
  auto run = platform::run_to_completion(ffmpeg, {"-hide_banner", "-i", file}, o);
  if (!run) return -1;
  std::smatch m;
  if (!std::regex_search(run->err, m, std::regex(R"(Duration: (\d+):(\d+):(\d+\.\d+))"))) return -1;
  return std::stoi(m[1]) * 3600 + std::stoi(m[2]) * 60 + std::stod(m[3]);
}

// The Windows FFmpeg records the Wine desktop with a window moving on it,
// stops on "q" and gives an MP4 as long as the recording ran.
TEST(WindowsCapture, RecordsTheWineDesktop) {
  ASSERT_TRUE(std::filesystem::exists(kWindowsFfmpeg))
      << kWindowsFfmpeg << " is missing (scripts/install-deps --tests installs it)";
  ScopedEnv env;
  env.set("QUORVEL_FFMPEG", kWindowsFfmpeg);
  env.unset("QUORVEL_CAPTURE_BACKEND");
  auto mover = platform::spawn_process(kMover, {}, platform::SpawnOptions{});
  ASSERT_TRUE(mover) << mover.error();

  using clock = std::chrono::steady_clock;
  const auto asked = clock::now();
  ::testing::internal::CaptureStderr();
  auto recorder = start_capture({5.0, 1280, 720, 28});
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recorder) << recorder.error();
  EXPECT_THAT(diagnostics, HasSubstr("Windows capture: gdigrab via libx264\n"))
      << "this FFmpeg lists no ddagrab";
  const auto started = clock::now();
  // What is measured is the recording's length: three seconds of the desktop.
  std::this_thread::sleep_until(started + std::chrono::seconds(3));
  auto stopped = stop_ffmpeg(*recorder);
  const auto ended = clock::now();
  mover->kill_tree();
  (void)mover->wait();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, FfmpegEnd::Finished) << "FFmpeg did not finish on the quit command";

  const auto mkv = segment_mkv_path(recorder->session_ms, 0);
  const auto mp4 = segment_mp4_path(recorder->session_ms, 0);
  ASSERT_TRUE(remux_segment(kWindowsFfmpeg, mkv, mp4));
  const double seconds = media_seconds(kWindowsFfmpeg, mp4.string());
  // At least most of the three seconds; at most all the time FFmpeg ran.
  const double least = 1.5;
  const double most = std::chrono::duration<double>(ended - asked).count() + 1.0;
  EXPECT_GE(seconds, least);
  EXPECT_LE(seconds, most);
  std::filesystem::remove(mp4);
  remove_segments(recorder->session_ms);
}

}  // namespace
}  // namespace quorvel::recorder
