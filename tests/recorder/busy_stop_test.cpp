// A stop as the people who run the program meet it: an ordinary user (who
// may lower FFmpeg's priority and never raise it again), a real FFmpeg
// recording the private X server below normal, and normal-priority programs
// keeping every core busy.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/encoder.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"
#include "recorder_test_support.hpp"
#include "support/ffmpeg_progress.hpp"
#include "support/other_user.hpp"

namespace quorvel::recorder {
namespace {

constexpr const char* kOutVariable = "QUORVEL_BUSY_STOP_OUT";
// Frames FFmpeg is to have captured before the stop: 3 s at 5 a second.
constexpr int kFramesBeforeStop = 15;

int frames_in(const std::filesystem::path& segment) {
  return std::atoi(testing::shell_output("ffprobe -v error -count_packets -select_streams v:0 "
                                         "-show_entries stream=nb_read_packets -of csv=p=0 '" +
                                         segment.string() + "' 2>/dev/null")
                       .c_str());
}

// The stops, as an ordinary user; what each kept is appended to `out`.
void stop_on_a_busy_machine(const std::string& out) {
  ASSERT_NE(::geteuid(), 0u);
  const rlimit none{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_NICE, &none), 0);
  // What the test is about: the program cannot take FFmpeg back to normal.
  ASSERT_NE(::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0) - 1), 0);
  auto ffmpeg = find_ffmpeg();
  ASSERT_TRUE(ffmpeg) << ffmpeg.error();
  const VideoEncoder encoder = choose_encoder(*ffmpeg);  // before the load
  const std::filesystem::path folder = std::getenv("TMPDIR");
  for (int per_core : {1, 2, 4}) {
    SCOPED_TRACE(std::to_string(per_core) + " busy per core");
    // What FFmpeg captured, in its own words: the recorder's command line
    // with a progress report (a global option, so it may stand anywhere).
    const auto progress = folder / ("progress-" + std::to_string(per_core));
    auto input = capture_input_args(CaptureBackend::X11grab, 5.0);
    input.insert(input.begin(), {"-progress", "file:" + progress.string()});
    CaptureProbe probe;
    auto started =
        spawn_segment_recorder(*ffmpeg, input, {5.0, 1280, 720, 28}, encoder, probe.verdict());
    ASSERT_TRUE(started) << started.error();
    testing::BusyLoops busy(per_core);
    // However long the load makes it take FFmpeg, below normal, to get there.
    ASSERT_TRUE(
        testing::eventually([&] { return testing::frames_reported(progress) >= kFramesBeforeStop; },
                            std::chrono::seconds(150), std::chrono::milliseconds(100)))
        << "FFmpeg captured " << testing::frames_reported(progress) << " frames";
    const int captured = testing::frames_reported(progress);
    const auto asked = std::chrono::steady_clock::now();
    auto stopped = stop_ffmpeg(*started);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(*stopped, FfmpegEnd::Finished) << "the stop ended FFmpeg in the kill";
    // A stop that lets FFmpeg finish keeps every frame it had encoded; the
    // kill loses those the encoder and the open cluster still held.
    const int kept = frames_in(segment_mkv_path(started->session_ms, 0));
    std::ofstream(out, std::ios::app)
        << per_core << " busy per core: kept " << kept << " of " << captured
        << " frames captured before the stop, in a " << took << " s stop\n";
    EXPECT_GE(kept, captured);
    remove_segments(started->session_ms);
  }
  std::ofstream(out, std::ios::app) << "done\n";
}

// Run by the test below as the ordinary user.
TEST(OrdinaryUserStop, Child) {
  const char* out = std::getenv(kOutVariable);
  if (!out) GTEST_SKIP() << "only as the child of OrdinaryUserStop.BusyMachineKeepsTheRecording";
  stop_on_a_busy_machine(out);
}

TEST(OrdinaryUserStop, BusyMachineKeepsTheRecording) {
  const bool root = ::geteuid() == 0;
  if (root && (!testing::can_act_as_other_user() || ::access("/usr/bin/prlimit", X_OK) != 0))
    GTEST_SKIP() << "needs setpriv and prlimit";
  // The ordinary user's own temporary folder.
  testing::TempFolder tmp;
  if (root) {
    ASSERT_EQ(::chown(tmp.path().c_str(), testing::kOtherUid, testing::kOtherUid), 0);
  }
  const auto out = tmp.path() / "outcome";
  testing::ScopedEnv env;
  env.set(kOutVariable, out.string());
  env.set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg");
  if (!root) {
    stop_on_a_busy_machine(out.string());
    return;
  }
  auto self = platform::current_executable();
  ASSERT_TRUE(self);
  // The build folder may be one the ordinary user cannot enter (a clone in
  // root's home, a 0700 temporary folder): the child runs from a copy here.
  const auto child = tmp.path() / "busy-stop-child";
  std::error_code copied;
  std::filesystem::copy_file(*self, child, copied);
  ASSERT_FALSE(copied) << copied.message();
  std::filesystem::permissions(child, std::filesystem::perms(0755));
  const int code =
      testing::run_as_other_user({child.string(), "--gtest_filter=OrdinaryUserStop.Child"});
  std::ifstream in(out);
  const std::string outcome((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(code, 0) << outcome;
  EXPECT_NE(outcome.find("done\n"), std::string::npos) << "the child did not run to its end";
  std::cout << outcome;
}

}  // namespace
}  // namespace quorvel::recorder
