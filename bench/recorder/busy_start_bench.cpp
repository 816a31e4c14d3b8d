// How many recording starts succeed while normal-priority programs keep every
// core busy: 1, 2 and 4 busy processes per core, the recorder as built next
// to a baseline whose FFmpeg runs below normal from its first instant.
//
//   tests/support/with-session build/<preset>/bench/recorder/bench_busy_start [starts] [levels...]
//
// Defaults: 10 starts at each of the levels 1 2 4, baseline and recorder by
// turns. A failed start takes 8 s after its probes, so a run lasts about
// starts x levels x 2 x 10 s.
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
  std::vector<double> seconds;  // of the successful starts
  std::vector<double> probe_seconds;
  std::map<std::string, int> failures;
};

double seconds_since(clock_type::time_point t0) {
  return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A start as the start command runs it: the capture probe and backend
// choice, then the recording FFmpeg up to its first segment.
void run_start(Outcome& outcome) {
  const auto t0 = clock_type::now();
  const auto check = recorder::probe_capture_and_choose_backend();
  outcome.probe_seconds.push_back(seconds_since(t0));
  if (!check.capture_ok) {
    ++outcome.failures["capture probe failed"];
    return;
  }
  auto started = recorder::start_capture({5.0, 1280, 720, 28}, check.backend);
  if (!started) {
    ++outcome.failures[started.error().substr(0, 60)];
    return;
  }
  outcome.seconds.push_back(seconds_since(t0));
  ++outcome.started;
  // Only the start is measured: a kill ends it sooner than the quit command
  // would under this load.
  recorder::force_kill_ffmpeg(started->child);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<int> levels;
  for (int i = 2; i < argc; ++i) levels.push_back(std::max(1, std::atoi(argv[i])));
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
          "%d busy per core, %-38s %2d of %d started; medians: start %.1f s, of it the probes "
          "%.1f s (load %s)\n",
          level,
          outcome == &baseline ? "baseline (FFmpeg below normal at once):" : "recorder as built:",
          outcome->started, starts, median(outcome->seconds), median(outcome->probe_seconds),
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
