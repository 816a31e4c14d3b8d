// What recording costs this program next to what it costs FFmpeg, and how
// long a start takes next to FFmpeg alone producing its first segment.
//
//   tests/support/with-session build/<preset>/bench/recorder/bench_recorder [seconds]
//
// Both figures are ratios against a baseline measured in the same run.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "null_shell.hpp"
#include "platform/process.hpp"
#include "program/process_tree.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"
#include "recorder/recording_commands.hpp"
#include "recorder/recording_state.hpp"
#include "recorder/upload_queue.hpp"
#include "shell/app_handle.hpp"

using namespace quorvel;
using bench::DiscardQueue;
using bench::NullBackend;
using clock_type = std::chrono::steady_clock;

namespace {

double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// FFmpeg started by hand with the recorder's own command line, until segment 000 exists.
double bare_ffmpeg_first_segment_ms(const std::string& ffmpeg) {
  const std::uint64_t session = recorder::next_session_ms();
  auto args = recorder::recorder_args(
      recorder::capture_input_args(recorder::CaptureBackend::X11grab, 5), {5.0, 1280, 720, 28},
      recorder::VideoEncoder::Libx264, recorder::segment_output_pattern(session).value().string());
  platform::SpawnOptions o;
  o.in = platform::StdStream::Pipe;
  const auto t0 = clock_type::now();
  auto child = platform::spawn_process(ffmpeg, args, o);
  if (!child) return -1;
  const auto first = recorder::segment_mkv_path(session, 0);
  while (!std::filesystem::exists(first)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double ms = ms_since(t0);
  recorder::FfmpegRecorder rec{std::move(*child), session, nullptr};
  (void)recorder::stop_ffmpeg(rec);
  std::error_code ec;
  std::filesystem::remove(first, ec);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  // Beside the bench there is no FFmpeg; the system's is what the build links.
  if (!std::getenv("QUORVEL_FFMPEG")) ::setenv("QUORVEL_FFMPEG", "/usr/bin/ffmpeg", 1);
  auto ffmpeg = recorder::find_ffmpeg();
  if (!ffmpeg || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs FFmpeg and a display: %s\n", ffmpeg ? "" : ffmpeg.error().c_str());
    return 1;
  }
  char dir[] = "/tmp/quorvel-bench-XXXXXX";
  ::setenv("TMPDIR", ::mkdtemp(dir), 1);

  shell::AppHandle app(std::make_shared<NullBackend>(), std::make_shared<shell::StateRegistry>());
  auto state = std::make_shared<recorder::RecordingState>();
  app.manage<recorder::RecordingState>(state);
  auto queue = std::make_shared<DiscardQueue>();
  recorder::StartRecordingArgs args;
  // The idle watcher's polls are part of the cost unless "allow-idle" is given.
  args.allow_idle_recording = argc > 2 && std::string(argv[2]) == "allow-idle";
  args.preset = recorder::RecordingPresetInput{1280, 720, 5, 28};
  const auto run = recorder::run_on_own_thread();

  // Start latency: the first start also chooses the encoder for the process.
  std::vector<double> start_ms, bare_ms;
  for (int i = 0; i < 4; ++i) {
    const auto t0 = clock_type::now();
    auto started = recorder::start_native_recording(app, *state, queue, args, run);
    const double ms = ms_since(t0);
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
      return 1;
    }
    if (i == 0) {
      std::printf("first start (with encoder choice): %8.1f ms\n", ms);
    } else {
      start_ms.push_back(ms);
    }
    (void)recorder::stop_native_recording(app, *state, run);
    bare_ms.push_back(bare_ffmpeg_first_segment_ms(*ffmpeg));
  }
  const double start_median = median(start_ms), bare_median = median(bare_ms);
  std::printf("start_native_recording, median:    %8.1f ms\n", start_median);
  std::printf("FFmpeg alone to segment 000:       %8.1f ms\n", median(bare_ms));
  std::printf("start latency ratio (start/FFmpeg): %7.2f\n", start_median / bare_median);
  // Where a start's time goes: the capture probe runs below normal beside
  // FFmpeg up to its first segment, and a recording that came up waits for
  // no answer from it. The probe alone is shown too.
  std::vector<double> probe_ms, capture_ms;
  for (int i = 0; i < 3; ++i) {
    auto t0 = clock_type::now();
    (void)recorder::probe_screen_capture();
    probe_ms.push_back(ms_since(t0));
    t0 = clock_type::now();
    std::optional<Result<recorder::FfmpegRecorder>> rec;
    {
      recorder::CaptureProbe probe;
      rec.emplace(recorder::start_capture({5.0, 1280, 720, 28}, probe.verdict()));
      if (!*rec) (void)probe.result();
    }
    capture_ms.push_back(ms_since(t0));
    if (*rec) {
      (void)recorder::stop_ffmpeg(**rec);
      recorder::remove_segments((*rec)->session_ms);
    }
  }
  std::printf("  step: probe beside FFmpeg to its first segment, median: %8.1f ms\n",
              median(capture_ms));
  std::printf("  step: the rest of the start, median:           %8.1f ms\n",
              std::max(0.0, start_median - median(capture_ms)));
  std::printf("    capture probe alone, median:  %8.1f ms\n\n", median(probe_ms));

  // CPU during a recording: this process (watchers, reader) against FFmpeg.
  auto started = recorder::start_native_recording(app, *state, queue, args, run);
  if (!started) return 1;
  pid_t ffmpeg_pid = 0, keeper_pid = 0;
  {
    auto guard = state->active.lock();
    auto rec = (**guard)->recorder->lock();
    // The handle is FFmpeg's keeper process; FFmpeg is its one child.
    const pid_t keeper = keeper_pid = (*rec)->child.pid();
    std::ifstream("/proc/" + std::to_string(keeper) + "/task/" + std::to_string(keeper) +
                  "/children") >>
        ffmpeg_pid;
  }
  const double self0 = self_cpu_seconds(), ff0 = bench::cpu_seconds(ffmpeg_pid),
               keeper0 = bench::cpu_seconds(keeper_pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double self1 = self_cpu_seconds(), ff1 = bench::cpu_seconds(ffmpeg_pid),
               keeper1 = bench::cpu_seconds(keeper_pid);
  (void)recorder::stop_native_recording(app, *state, run);
  const double per_minute = 60.0 / seconds;
  const double ours = (self1 - self0) * per_minute, theirs = (ff1 - ff0) * per_minute;
  std::printf("recording 1280x720 at 5 fps for %d s, idle watcher %s (figures per minute):\n",
              seconds, *args.allow_idle_recording ? "off" : "on");
  std::printf("  CPU of this program: %8.3f s\n", ours);
  std::printf("  CPU of FFmpeg:       %8.3f s\n", theirs);
  std::printf("  CPU of FFmpeg's keeper process: %.3f s\n", (keeper1 - keeper0) * per_minute);
  std::printf("  ratio (program/FFmpeg): %.4f\n", theirs > 0 ? ours / theirs : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
