// Starts and stops while normal-priority programs keep every core busy: 1, 2
// and 4 busy processes per core.
//
//   tests/support/with-session build/<preset>/bench/recorder/bench_busy_start [starts] [levels...]
//   tests/support/with-session build/<preset>/bench/recorder/bench_busy_start stop [stops] [seconds] [levels...]
//
// Starts: how many succeed, the recorder as built next to a baseline whose
// FFmpeg runs below normal from its first instant; 10 starts at each level by
// turns by default. Stops: the seconds of video a stop keeps of a recording
// of `seconds` (default 6), the stop as built (FFmpeg back at normal priority
// for its quit) next to the earlier stop (quit below normal), by turns; 3
// stops of each at each level by default. Seconds are counted from the
// frames in the segment, at the recording's 5 frames a second.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/encoder.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"

using namespace quorvel;
using clock_type = std::chrono::steady_clock;

namespace {

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// `count` processes that spin at this program's own (normal) priority.
std::vector<pid_t> start_busy(int count) {
  std::vector<pid_t> pids;
  for (int i = 0; i < count; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      volatile unsigned long n = 0;
      for (;;) n = n + 1UL;
    }
    if (pid > 0) pids.push_back(pid);
  }
  return pids;
}

void stop_busy(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

struct Outcome {
  int started = 0;
  std::vector<double> seconds;      // of the successful starts
  std::vector<double> all_seconds;  // of every start, failed ones too
  std::map<std::string, int> failures;
};

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A start as the start command runs it: the capture probe beside the
// backend choice and the recording FFmpeg up to its first segment.
void run_start(Outcome& outcome) {
  const auto t0 = clock_type::now();
  recorder::CaptureProbe probe;
  auto started = recorder::start_capture({5.0, 1280, 720, 28}, probe.verdict());
  const bool capture_ok = probe.result();
  outcome.all_seconds.push_back(seconds_since(t0));
  if (!capture_ok) {
    if (started) {
      recorder::force_kill_ffmpeg(started->child);
      recorder::remove_segments(started->session_ms);
    }
    ++outcome.failures["capture probe failed"];
    return;
  }
  if (!started) {
    ++outcome.failures[started.error().substr(0, 60)];
    return;
  }
  outcome.seconds.push_back(seconds_since(t0));
  ++outcome.started;
  // Only the start is measured: a kill ends it sooner than the quit command
  // would under this load.
  recorder::force_kill_ffmpeg(started->child);
  recorder::remove_segments(started->session_ms);
}

// The stop as it was: the quit command to an FFmpeg still below normal.
void earlier_stop(recorder::FfmpegRecorder& rec) {
  if (platform::FileHandle in = rec.child.take_stdin()) (void)platform::write_all(in, "q\n");
  if (recorder::wait_for_exit(rec.child, recorder::kStopWaitMs)) return;
  recorder::force_kill_ffmpeg(rec.child);
  (void)recorder::wait_for_exit(rec.child, recorder::kKillWaitMs);
}

// Frames in a segment, as FFmpeg's own reader counts them.
int frames_in(const std::filesystem::path& file) {
  const std::string cmd =
      "ffprobe -v error -count_packets -select_streams v:0 -show_entries "
      "stream=nb_read_packets -of csv=p=0 '" +
      file.string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return std::atoi(out.c_str());
}

struct StopOutcome {
  std::vector<double> kept;  // seconds of video
  std::vector<double> stop_seconds;
  int killed = 0;  // stops that ended in the forced kill
  int failed_starts = 0;
};

void run_stop(StopOutcome& outcome, int seconds, bool as_built) {
  auto started = recorder::start_capture({5.0, 1280, 720, 28});
  if (!started) {
    ++outcome.failed_starts;
    return;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto t0 = clock_type::now();
  if (as_built)
    (void)recorder::stop_ffmpeg(*started);
  else
    earlier_stop(*started);
  outcome.stop_seconds.push_back(seconds_since(t0));
  auto status = started->child.try_wait();
  if (status && *status && (*status)->signaled) ++outcome.killed;
  outcome.kept.push_back(frames_in(recorder::segment_mkv_path(started->session_ms, 0)) / 5.0);
  recorder::remove_segments(started->session_ms);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const bool stops = argc > 1 && std::string(argv[1]) == "stop";
  const int first = stops ? 2 : 1;
  const int starts = argc > first ? std::max(1, std::atoi(argv[first])) : (stops ? 3 : 10);
  const int seconds = stops && argc > first + 1 ? std::max(1, std::atoi(argv[first + 1])) : 6;
  std::vector<int> levels;
  for (int i = first + (stops ? 2 : 1); i < argc; ++i)
    levels.push_back(std::max(1, std::atoi(argv[i])));
  if (levels.empty()) levels = {1, 2, 4};
  if (!std::getenv("QUORVEL_FFMPEG")) ::setenv("QUORVEL_FFMPEG", "/usr/bin/ffmpeg", 1);
  auto ffmpeg = recorder::find_ffmpeg();
  if (!ffmpeg || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs FFmpeg and a display: %s\n", ffmpeg ? "" : ffmpeg.error().c_str());
    return 1;
  }
  char dir[] = "/tmp/quorvel-bench-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(dir);
  ::setenv("TMPDIR", folder.c_str(), 1);
  // The baseline: the same FFmpeg, every run but the one-frame capture probe
  // below normal from its first instant, as the recorder ran it before.
  const auto lowered = folder / "ffmpeg-below-normal";
  std::ofstream(lowered) << "#!/bin/sh\ncase \" $* \" in *' -frames:v 1 -f null '*) exec '"
                         << *ffmpeg << "' \"$@\" ;; esac\nexec nice -n 10 '" << *ffmpeg
                         << "' \"$@\"\n";
  std::filesystem::permissions(lowered, std::filesystem::perms::owner_all);

  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::printf("%d cores, %d starts per figure, load average before: %s\n", cores, starts,
              load_average().c_str());
  // The encoder is chosen once per process, at the first start: not under load.
  (void)recorder::choose_encoder(*ffmpeg);
  if (stops) {
    std::printf("stops of a %d s recording at 5 fps\n", seconds);
    for (int level : levels) {
      StopOutcome earlier, built;
      const auto busy = start_busy(level * cores);
      for (int i = 0; i < starts; ++i) {
        run_stop(earlier, seconds, false);
        run_stop(built, seconds, true);
      }
      const std::string load = load_average();
      stop_busy(busy);
      for (const auto* outcome : {&earlier, &built}) {
        std::printf(
            "%d busy per core, %-36s kept median %.1f s (min %.1f) of %d s; stop median %.1f s; "
            "%d of %zu killed; %d starts failed (load %s)\n",
            level, outcome == &earlier ? "earlier stop (quit below normal):" : "stop as built:",
            median(outcome->kept),
            outcome->kept.empty() ? 0.0
                                  : *std::min_element(outcome->kept.begin(), outcome->kept.end()),
            seconds, median(outcome->stop_seconds), outcome->killed, outcome->kept.size(),
            outcome->failed_starts, load.c_str());
      }
      std::fflush(stdout);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
  }
  for (int level : levels) {
    // Baseline and recorder start by turns, so both meet the same load.
    Outcome baseline, built;
    const auto busy = start_busy(level * cores);
    for (int i = 0; i < starts; ++i) {
      ::setenv("QUORVEL_FFMPEG", lowered.c_str(), 1);
      run_start(baseline);
      ::setenv("QUORVEL_FFMPEG", ffmpeg->c_str(), 1);
      run_start(built);
    }
    const std::string load = load_average();
    stop_busy(busy);
    for (const auto* outcome : {&baseline, &built}) {
      std::printf(
          "%d busy per core, %-38s %2d of %d started; medians: started %.1f s, every start "
          "%.1f s (load %s)\n",
          level,
          outcome == &baseline ? "baseline (FFmpeg below normal at once):" : "recorder as built:",
          outcome->started, starts, median(outcome->seconds), median(outcome->all_seconds),
          load.c_str());
      for (const auto& [reason, count] : outcome->failures)
        std::printf("    %d x %s\n", count, reason.c_str());
    }
    std::fflush(stdout);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
