// The start command next to FFmpeg alone, by turns in one run, and where
// the start's time goes past FFmpeg's own.
//
//   tests/support/with-session build/<preset>/bench/recorder/bench_start [starts]
//
// Baseline: FFmpeg started by hand with the recorder's command line, as the
// recorder starts it, until segment 000 exists. Measured: start_native_recording
// until it answers (the capture probe beside it, the recording rule past
// segment 000, the watchers and the state), stopped after each start. The
// first start also chooses the encoder and is not counted. Also shown: when
// segment 000 appeared within the start, so that the rest is the start's own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "null_shell.hpp"
#include "platform/process.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/encoder.hpp"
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

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const recorder::CaptureSettings kSettings{5.0, 1280, 720, 28};

// FFmpeg as the recorder starts it (normal priority, in its own group under
// the keeper), until segment 000 exists.
double ffmpeg_alone_ms(const std::string& ffmpeg) {
  const std::uint64_t session = recorder::next_session_ms();
  auto pattern = recorder::segment_output_pattern(session);
  if (!pattern) return -1;
  const auto args = recorder::recorder_args(
      recorder::capture_input_args(recorder::CaptureBackend::X11grab, kSettings.fps), kSettings,
      recorder::choose_encoder(ffmpeg), pattern->string());
  platform::SpawnOptions o;
  o.in = platform::StdStream::Pipe;
  o.err = platform::StdStream::Pipe;
  o.tied_to_program = true;
  const auto t0 = clock_type::now();
  auto child = platform::spawn_process(ffmpeg, args, o);
  if (!child) return -1;
  const auto first = recorder::segment_mkv_path(session, 0);
  double ms = -1;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(first, ec)) {
      ms = ms_since(t0);
      break;
    }
    if (auto exited = child->try_wait(); !exited || *exited) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  recorder::force_kill_ffmpeg(*child);
  recorder::remove_segments(session);
  return ms;
}

// When a file named as a recording's segment 000 first appears in `folder`.
class FirstSegmentWatch {
 public:
  explicit FirstSegmentWatch(std::filesystem::path folder)
      : folder_(std::move(folder)), t0_(clock_type::now()), thread_([this] { run(); }) {}
  ~FirstSegmentWatch() {
    done_ = true;
    thread_.join();
  }
  std::optional<double> seen_ms() const {
    const double ms = seen_ms_.load();
    return ms < 0 ? std::nullopt : std::optional<double>(ms);
  }

 private:
  void run() {
    while (!done_ && seen_ms_.load() < 0) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(folder_, ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, "-000.mkv") == 0) {
          seen_ms_ = ms_since(t0_);
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::filesystem::path folder_;
  clock_type::time_point t0_;
  std::atomic<bool> done_{false};
  std::atomic<double> seen_ms_{-1};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  if (!std::getenv("QUORVEL_FFMPEG")) ::setenv("QUORVEL_FFMPEG", "/usr/bin/ffmpeg", 1);
  auto ffmpeg = recorder::find_ffmpeg();
  if (!ffmpeg || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs FFmpeg and a display: %s\n", ffmpeg ? "" : ffmpeg.error().c_str());
    return 1;
  }
  char dir[] = "/tmp/quorvel-bench-start-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(dir);
  ::setenv("TMPDIR", folder.c_str(), 1);

  shell::AppHandle app(std::make_shared<NullBackend>(), std::make_shared<shell::StateRegistry>());
  auto state = std::make_shared<recorder::RecordingState>();
  app.manage<recorder::RecordingState>(state);
  auto queue = std::make_shared<DiscardQueue>();
  recorder::StartRecordingArgs args;
  args.allow_idle_recording = true;
  args.preset = recorder::RecordingPresetInput{kSettings.width, kSettings.height, kSettings.fps,
                                               kSettings.quality};
  const auto run = recorder::run_on_own_thread();

  std::vector<double> alone, start, to_segment, past_segment;
  for (int i = 0; i <= starts; ++i) {
    alone.push_back(ffmpeg_alone_ms(*ffmpeg));
    std::optional<double> seen;
    double ms = 0;
    {
      FirstSegmentWatch watch(recorder::segment_mkv_path(0, 0).parent_path());
      const auto t0 = clock_type::now();
      auto started = recorder::start_native_recording(app, *state, queue, args, run);
      ms = ms_since(t0);
      seen = watch.seen_ms();
      if (!started) {
        std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
        return 1;
      }
    }
    (void)recorder::stop_native_recording(app, *state, run);
    if (i == 0) continue;  // the encoder choice
    start.push_back(ms);
    if (seen) {
      to_segment.push_back(*seen);
      past_segment.push_back(ms - *seen);
    }
  }
  alone.erase(alone.begin());
  const double base = median(alone), built = median(start);
  std::printf("%d starts by turns with FFmpeg alone (medians)\n", starts);
  std::printf("FFmpeg alone to segment 000:         %8.1f ms\n", base);
  std::printf("start_native_recording:              %8.1f ms\n", built);
  std::printf("start latency ratio (start/FFmpeg):  %8.2f\n", built / base);
  std::printf("  within the start, to segment 000:  %8.1f ms\n", median(to_segment));
  std::printf("  within the start, past segment 000:%8.1f ms\n", median(past_segment));
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
