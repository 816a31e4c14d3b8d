// Starts and stops while normal-priority programs keep every core busy.
//
//   tests/support/with-session build/<preset>/bench/recorder/bench_busy_start [starts] [levels...]
//   tests/support/with-session build/<preset>/bench/recorder/bench_busy_start latency [starts] [levels...]
//   tests/support/with-session build/<preset>/bench/recorder/bench_busy_start stop [stops] [seconds] [levels...]
//
// Levels are busy processes per usable core (1, 2 and 4 by default; 0 is
// idle). Starts: how many succeed, the recorder as built next to a baseline
// whose FFmpeg runs below normal from its first instant; 10 starts at each
// level by turns by default. Latency: the start as the command runs it next
// to FFmpeg alone with the recorder's command line until segment 000 exists,
// and the earlier start (the capture probe at normal priority and the
// `-formats` listing beside the recording, all three waited for), by turns;
// 5 of each at levels 0 and 2 by default. Stops (run as root): as root and
// as an ordinary user (uid 65534, RLIMIT_NICE 0: FFmpeg cannot be raised
// again) at each level, the seconds of video a stop keeps of a recording of
// `seconds` (default 6) against the seconds FFmpeg had encoded when the stop
// began (its own progress report), as a ratio, the stop as built next to the
// earlier one (the quit, then a kill after any 2 s without CPU time), by
// turns; 3 stops of each at each level by default. Seconds are counted from
// the frames in the segment, at the recording's 5 frames a second.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "recorder/ffmpeg/capture.hpp"
#include "recorder/ffmpeg/encoder.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"
#include "support/ffmpeg_progress.hpp"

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

// A start as the start command runs it: the capture probe below normal
// beside the recording FFmpeg up to its first segment, waited for only when
// the recording did not come up.
void run_start(Outcome& outcome) {
  const auto t0 = clock_type::now();
  std::optional<Result<recorder::FfmpegRecorder>> started;
  bool capture_ok = true;
  {
    recorder::CaptureProbe probe;
    started.emplace(recorder::start_capture({5.0, 1280, 720, 28}, probe.verdict()));
    capture_ok = *started ? probe.verdict()() != false : probe.result();
  }
  outcome.all_seconds.push_back(seconds_since(t0));
  if (!capture_ok) {
    if (*started) {
      recorder::force_kill_ffmpeg((*started)->child);
      recorder::remove_segments((*started)->session_ms);
    }
    ++outcome.failures["capture probe failed"];
    return;
  }
  if (!*started) {
    ++outcome.failures[started->error().substr(0, 60)];
    return;
  }
  outcome.seconds.push_back(seconds_since(t0));
  ++outcome.started;
  // Only the start is measured: a kill ends it sooner than the quit command
  // would under this load.
  recorder::force_kill_ffmpeg((*started)->child);
  recorder::remove_segments((*started)->session_ms);
}

// FFmpeg as the start runs it, without the probe: until the start's own
// rule finds it recording (past segment 000, its first rest and some CPU
// time more, or a frame written).
double spawn_alone_seconds(const std::string& ffmpeg) {
  const auto t0 = clock_type::now();
  auto started = recorder::spawn_segment_recorder(
      ffmpeg, recorder::capture_input_args(recorder::CaptureBackend::X11grab, 5),
      {5.0, 1280, 720, 28}, recorder::choose_encoder(ffmpeg));
  const double seconds = seconds_since(t0);
  if (!started) return -1;
  recorder::force_kill_ffmpeg(started->child);
  recorder::remove_segments(started->session_ms);
  return seconds;
}

// The start as it was: the capture probe at normal priority and the
// `-formats` listing, each on a thread beside the recording, all waited for.
double earlier_start_seconds(const std::string& ffmpeg) {
  const auto t0 = clock_type::now();
  std::mutex mutex;
  std::optional<bool> probed;
  std::thread probe([&] {
    const bool ok = recorder::probe_screen_capture();
    std::lock_guard lock(mutex);
    probed = ok;
  });
  std::thread listing([&] {
    platform::SpawnOptions o;
    o.out = platform::StdStream::Pipe;
    o.err = platform::StdStream::Pipe;
    (void)platform::run_to_completion(ffmpeg, {"-hide_banner", "-formats"}, o);
  });
  auto started = recorder::start_capture({5.0, 1280, 720, 28}, [&]() -> std::optional<bool> {
    std::lock_guard lock(mutex);
    return probed;
  });
  listing.join();
  probe.join();
  const double seconds = seconds_since(t0);
  if (!started) return -1;
  recorder::force_kill_ffmpeg(started->child);
  recorder::remove_segments(started->session_ms);
  return seconds;
}

// FFmpeg alone, started with the recorder's own command line at normal
// priority, until segment 000 exists.
double bare_first_segment_seconds(const std::string& ffmpeg) {
  const std::uint64_t session = recorder::next_session_ms();
  auto pattern = recorder::segment_output_pattern(session);
  if (!pattern) return -1;
  const auto args = recorder::recorder_args(
      recorder::capture_input_args(recorder::CaptureBackend::X11grab, 5), {5.0, 1280, 720, 28},
      recorder::choose_encoder(ffmpeg), pattern->string());
  platform::SpawnOptions o;
  o.in = platform::StdStream::Pipe;
  o.tied_to_program = true;
  const auto t0 = clock_type::now();
  auto child = platform::spawn_process(ffmpeg, args, o);
  if (!child) return -1;
  const auto first = recorder::segment_mkv_path(session, 0);
  for (;;) {
    if (std::filesystem::exists(first)) break;
    if (auto exited = child->try_wait(); !exited || *exited) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = seconds_since(t0);
  recorder::force_kill_ffmpeg(*child);
  recorder::remove_segments(session);
  return seconds;
}

// The stop as it was: FFmpeg back at normal where that is allowed, the
// quit, 4 s, and from then on the kill after any 2 s in which it gained no
// CPU time and wrote nothing, whether it waited for a CPU or not.
void earlier_stop(recorder::FfmpegRecorder& rec) {
  if (platform::FileHandle in = rec.child.take_stdin()) {
    (void)rec.child.set_nice(platform::program_nice());
    (void)platform::write_all(in, "q\n");
  }
  const auto asked = clock_type::now();
  auto worked = asked;
  auto ran = rec.child.run_time_ns();
  // No reading is kUnread (a sentinel, not an optional: GCC 12's release
  // build takes the optional for uninitialised).
  constexpr std::uint64_t kUnread = ~std::uint64_t{0};
  std::uint64_t last = ran ? *ran : kUnread;
  while (clock_type::now() - asked < std::chrono::seconds(60)) {
    if (recorder::wait_for_exit(rec.child, recorder::kStopLookMs)) return;
    auto now_ran = rec.child.run_time_ns();
    const std::uint64_t now_last = now_ran ? *now_ran : kUnread;
    const auto now = clock_type::now();
    if (now_last == kUnread || now_last != last) worked = now;
    last = now_last;
    if (now - asked >= std::chrono::milliseconds(recorder::kStopWaitMs) &&
        now - worked >= std::chrono::milliseconds(recorder::kStopStallMs))
      break;
  }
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
  std::vector<double> kept;      // seconds of video
  std::vector<double> captured;  // seconds FFmpeg had encoded when the stop began
  std::vector<double> ratios;    // kept over encoded, stop by stop
  std::vector<double> stop_seconds;
  int killed = 0;  // stops that ended in the forced kill
  int failed_starts = 0;
};

void run_stop(StopOutcome& outcome, const std::string& ffmpeg, int seconds, bool as_built) {
  const auto progress = std::filesystem::path(std::getenv("TMPDIR")) / "progress";
  std::error_code ec;
  std::filesystem::remove(progress, ec);
  // The recorder's command line with FFmpeg's progress report (a global
  // option, so it may stand among the input's).
  auto input = recorder::capture_input_args(recorder::CaptureBackend::X11grab, 5);
  input.insert(input.begin(), {"-progress", "file:" + progress.string()});
  // With the probe beside it, as the start command runs it: under this load
  // FFmpeg's own start takes longer than the 8 s.
  std::optional<Result<recorder::FfmpegRecorder>> started;
  {
    recorder::CaptureProbe probe;
    started.emplace(recorder::spawn_segment_recorder(
        ffmpeg, input, {5.0, 1280, 720, 28}, recorder::choose_encoder(ffmpeg), probe.verdict()));
  }
  if (!*started) {
    std::fprintf(stderr, "start failed: %s\n", started->error().c_str());
    ++outcome.failed_starts;
    return;
  }
  auto& rec = **started;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  outcome.captured.push_back(testing::frames_reported(progress) / 5.0);
  const auto t0 = clock_type::now();
  if (as_built) {
    auto stopped = recorder::stop_ffmpeg(rec);
    if (!stopped || *stopped != recorder::FfmpegEnd::Finished) ++outcome.killed;
  } else {
    earlier_stop(rec);
    auto status = rec.child.try_wait();
    if (status && *status && (*status)->signaled) ++outcome.killed;
  }
  outcome.stop_seconds.push_back(seconds_since(t0));
  outcome.kept.push_back(frames_in(recorder::segment_mkv_path(rec.session_ms, 0)) / 5.0);
  if (outcome.captured.back() > 0)
    outcome.ratios.push_back(outcome.kept.back() / outcome.captured.back());
  recorder::remove_segments(rec.session_ms);
}

// As uid 65534 with RLIMIT_NICE 0, as a worker runs the program.
bool become_ordinary_user() {
  if (::geteuid() == 0) {
    const gid_t gid = 65534;
    const uid_t uid = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      return false;
  }
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_NICE, &none) == 0;
}

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::max(1, CPU_COUNT(&set));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool stops = mode == "stop", latency = mode == "latency";
  const int first = stops || latency ? 2 : 1;
  const int starts = argc > first ? std::max(1, std::atoi(argv[first]))
                                  : (stops     ? 3
                                     : latency ? 5
                                               : 10);
  const int seconds = stops && argc > first + 1 ? std::max(1, std::atoi(argv[first + 1])) : 6;
  std::vector<int> levels;
  for (int i = first + (stops ? 2 : 1); i < argc; ++i)
    levels.push_back(std::max(0, std::atoi(argv[i])));
  if (levels.empty()) levels = latency ? std::vector<int>{0, 2} : std::vector<int>{1, 2, 4};
  if (stops && ::geteuid() != 0) {
    std::fprintf(stderr, "the stops run as root and as uid 65534: run as root\n");
    return 1;
  }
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

  const int cores = usable_cores();
  std::printf("%d usable cores, %d runs per figure, load average before: %s\n", cores, starts,
              load_average().c_str());
  // The encoder is chosen once per process, at the first start: not under load.
  (void)recorder::choose_encoder(*ffmpeg);
  if (stops) {
    std::printf("stops of a %d s recording at 5 fps, as root and as uid 65534 (RLIMIT_NICE 0)\n",
                seconds);
    std::fflush(stdout);
    for (int level : levels) {
      double ordinary_ratio = 0, root_ratio = 0;
      for (const bool ordinary : {false, true}) {
        // In a child of its own: an ordinary user cannot become root again.
        int report[2];
        if (::pipe(report) != 0) return 1;
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::close(report[0]);
          // The ordinary user's own folder, beside this one (0700, root's).
          char own_dir[] = "/tmp/quorvel-bench-own-XXXXXX";
          const std::filesystem::path own = ordinary ? ::mkdtemp(own_dir) : folder / "root";
          std::error_code made;
          std::filesystem::create_directory(own, made);
          if (ordinary && ::chown(own.c_str(), 65534, 65534) != 0) std::_Exit(1);
          ::setenv("TMPDIR", own.c_str(), 1);
          if (ordinary && !become_ordinary_user()) std::_Exit(1);
          StopOutcome earlier, built;
          const auto busy = start_busy(level * cores);
          for (int i = 0; i < starts; ++i) {
            run_stop(earlier, *ffmpeg, seconds, false);
            run_stop(built, *ffmpeg, seconds, true);
          }
          const std::string load = load_average();
          stop_busy(busy);
          for (const auto* outcome : {&earlier, &built}) {
            std::printf(
                "%d busy per core, uid %-5d %-22s kept over encoded median %.2f (min %.2f); "
                "kept median %.1f s of %d s, encoded before the stop %.1f s; stop median %.1f s; "
                "%d of %zu killed; %d starts failed (load %s)\n",
                level, static_cast<int>(::geteuid()),
                outcome == &earlier ? "earlier stop:" : "stop as built:", median(outcome->ratios),
                outcome->ratios.empty()
                    ? 0.0
                    : *std::min_element(outcome->ratios.begin(), outcome->ratios.end()),
                median(outcome->kept), seconds, median(outcome->captured),
                median(outcome->stop_seconds), outcome->killed, outcome->kept.size(),
                outcome->failed_starts, load.c_str());
          }
          std::fflush(stdout);
          std::error_code removed;
          std::filesystem::remove_all(own, removed);
          const double ratio = median(built.ratios);
          (void)!::write(report[1], &ratio, sizeof ratio);
          std::_Exit(0);
        }
        ::close(report[1]);
        double ratio = 0;
        if (pid > 0 && ::read(report[0], &ratio, sizeof ratio) != sizeof ratio) ratio = 0;
        ::close(report[0]);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        (ordinary ? ordinary_ratio : root_ratio) = ratio;
      }
      std::printf(
          "%d busy per core: the stop as built keeps as uid 65534 %.2f of what it keeps "
          "as root\n",
          level, root_ratio > 0 ? ordinary_ratio / root_ratio : 0.0);
      std::fflush(stdout);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return 0;
  }
  if (latency) {
    for (int level : levels) {
      Outcome built;
      std::vector<double> bare, spawned, earlier;
      const auto busy = start_busy(level * cores);
      for (int i = 0; i < starts; ++i) {
        bare.push_back(bare_first_segment_seconds(*ffmpeg));
        run_start(built);
        earlier.push_back(earlier_start_seconds(*ffmpeg));
        spawned.push_back(spawn_alone_seconds(*ffmpeg));
      }
      const std::string load = load_average();
      stop_busy(busy);
      const double alone = median(bare);
      std::printf(
          "%d busy per core: FFmpeg alone to segment 000 median %.2f s; start as built %.2f s "
          "(ratio %.2f, %d of %d started); earlier start %.2f s (ratio %.2f); FFmpeg alone to "
          "the start's recording rule %.2f s (ratio %.2f) (load %s)\n",
          level, alone, median(built.all_seconds), median(built.all_seconds) / alone, built.started,
          starts, median(earlier), median(earlier) / alone, median(spawned),
          median(spawned) / alone, load.c_str());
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
