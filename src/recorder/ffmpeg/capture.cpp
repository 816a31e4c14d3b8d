#include "recorder/ffmpeg/capture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/file_watch.hpp"
#include "platform/sched_stats.hpp"
#include "platform/thread.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"
#include "recorder/matroska_frames.hpp"

namespace quorvel::recorder {

std::uint64_t next_session_ms() {
  static std::mutex mutex;
  static std::uint64_t last = 0;
  std::lock_guard lock(mutex);
  std::uint64_t now = unix_now_ms();
  last = now > last ? now : last + 1;
  return last;
}

std::string capture_rate_text(double fps) {
  return std::to_string(static_cast<long long>(std::round(std::max(fps, 1.0))));
}

CaptureSettings clamp_settings(const CaptureSettings& s) {
  CaptureSettings c;
  c.width = std::clamp<std::uint32_t>(s.width, 640, 3840);
  c.height = std::clamp<std::uint32_t>(s.height, 360, 2160);
  c.fps = std::min(std::max(kMinFps, s.fps), kMaxFps);
  c.quality = std::clamp<std::uint32_t>(s.quality, 18, 40);
  return c;
}

std::string video_filter_text(const CaptureSettings& c) {
  char fps[64];
  std::snprintf(fps, sizeof fps, "%.6f", c.fps);
  const std::string w = std::to_string(c.width), h = std::to_string(c.height);
  // Below one frame a second the filter's default rounding holds the first
  // frame back for half an interval (five minutes at the slowest rate), far
  // past the first-segment wait; rounding up lets it through at once.
  const char* rounding = c.fps < 1.0 ? ":round=up" : "";
  return std::string("fps=") + fps + rounding + ",scale=" + w + ":" + h +
         ":force_original_aspect_ratio=decrease,pad=" + w + ":" + h +
         ":(ow-iw)/2:(oh-ih)/2,setsar=1";
}

std::uint32_t keyframe_interval(double fps) {
  double g = std::round(2.0 * fps);
  if (!(g >= 1.0)) return 1;
  if (g >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(g);
}

std::vector<std::string> recorder_args(const std::vector<std::string>& input_args,
                                       const CaptureSettings& settings, VideoEncoder encoder,
                                       const std::string& output_pattern) {
  const CaptureSettings c = clamp_settings(settings);
  const std::string g = std::to_string(keyframe_interval(c.fps));
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
  args.insert(args.end(), input_args.begin(), input_args.end());
  args.push_back("-vf");
  args.push_back(video_filter_text(c));
  auto enc = encoder_args(encoder, c.quality);
  args.insert(args.end(), enc.begin(), enc.end());
  for (const char* a : {"-pix_fmt", "yuv420p", "-g"}) args.push_back(a);
  args.push_back(g);
  args.push_back("-keyint_min");
  args.push_back(g);
  for (const char* a : {"-bf", "3", "-an", "-f", "segment", "-segment_time"}) args.push_back(a);
  args.push_back(std::to_string(SEGMENT_DURATION_SECONDS));
  // A kill must keep all but the last seconds: Matroska holds a cluster in
  // memory until it closes (5 s by default) and the file's write buffer then
  // holds 32 KiB, minutes of a still screen. One cluster a second, written
  // out as it closes, costs about one write a second.
  for (const char* a : {"-reset_timestamps", "1", "-segment_format", "matroska",
                        "-segment_format_options", "flush_packets=1:cluster_time_limit=1000"})
    args.push_back(a);
  args.push_back(output_pattern);
  return args;
}

Result<FfmpegRecorder> start_capture(const CaptureSettings& settings,
                                     const CaptureVerdict& capture_works) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return std::move(ffmpeg).take_error();
  const CaptureBackend backend = choose_capture_backend(*ffmpeg);
  const auto input = capture_input_args(backend, settings.fps);
  const VideoEncoder encoder = choose_encoder(*ffmpeg);
  log::info(std::string("Windows capture: ") + backend_name(backend) + " via " +
            encoder_name(encoder));
  auto started = spawn_segment_recorder(*ffmpeg, input, settings, encoder, capture_works);
  if (started || encoder == VideoEncoder::Libx264 || started.error() == kCaptureRequiredText)
    return started;
  log::warning(std::string(encoder_name(encoder)) + " encoding failed (" + started.error() +
               "); falling back to libx264.");
  return spawn_segment_recorder(*ffmpeg, input, settings, VideoEncoder::Libx264, capture_works);
}

void remove_segments(std::uint64_t session_ms) {
  // FFmpeg numbers its segments without gaps.
  for (std::uint32_t index = 0;; ++index) {
    std::error_code ec;
    if (!std::filesystem::remove(segment_mkv_path(session_ms, index), ec)) return;
  }
}

namespace {

// What the looks at FFmpeg's CPU times past segment 000 have seen.
class StartProgress {
 public:
  void look(const platform::RunTimes& now) {
    if (last_) {
      const bool ran = now.ran_ns != last_->ran_ns;
      // A look with no CPU time that ends with a thread ready to run is a
      // wait for a CPU, no rest; where that is not told, any such look is.
      if (!ran && now.asleep.value_or(true)) {
        if (!ran_at_rest_) ran_at_rest_ = now.ran_ns;
        if (!resting_) ++rests_;
        resting_ = true;
      } else if (ran) {
        resting_ = false;
      }
    }
    last_ = now;
  }
  bool under_way() const {
    if (!ran_at_rest_ || !last_) return false;
    if (last_->asleep) return rests_ >= kUnderWayRests;
    return last_->ran_ns >= *ran_at_rest_ + kUnderWayRunTimeNs;
  }

 private:
  std::optional<platform::RunTimes> last_;
  std::optional<std::uint64_t> ran_at_rest_;  // at its first rest
  bool resting_ = false;
  int rests_ = 0;  // rests begun, each after work but the first
};

// Past segment 000: FFmpeg has gone on running and writing, measured by its
// own progress rather than by the clock.
bool recording_under_way(std::uint64_t session_ms, const StartProgress& progress) {
  if (progress.under_way()) return true;
  if (matroska_holds_frame(segment_mkv_path(session_ms, 0)) == FrameCheck::HoldsFrame) return true;
  std::error_code ec;
  return std::filesystem::exists(segment_mkv_path(session_ms, 1), ec);
}

}  // namespace

Result<FfmpegRecorder> spawn_segment_recorder(const std::string& ffmpeg,
                                              const std::vector<std::string>& input_args,
                                              const CaptureSettings& settings, VideoEncoder encoder,
                                              const CaptureVerdict& capture_works) {
  const std::uint64_t session_ms = next_session_ms();
  auto output = segment_output_pattern(session_ms);
  if (!output) return std::move(output).take_error();
  const std::string pattern = output->string();
  if (!text::is_valid_utf8(pattern)) return err("Invalid segment output path");
  const auto args = recorder_args(input_args, settings, encoder, pattern);

  platform::SpawnOptions o;
  o.in = platform::StdStream::Pipe;
  o.out = platform::StdStream::Null;
  o.err = platform::StdStream::Pipe;
  o.below_normal = ffmpeg_priorities().recorder;
  o.tied_to_program = true;  // ends with the program, and the forced kill reaches its tree
  auto spawned = platform::spawn_process(ffmpeg, args, o);
  if (!spawned) return err("Unable to start FFmpeg: " + spawned.error());
  platform::ChildProcess child = std::move(*spawned);

  const auto first_segment = segment_mkv_path(session_ms, 0);
  // Segment 000 is seen the moment FFmpeg makes it. An FFmpeg that opens its
  // output and then fails on the first frame ends within moments of its own
  // running, however long a busy machine makes those moments: the start
  // succeeds only once FFmpeg is still running after it has got on with
  // recording (recording_under_way). FFmpeg's exit is looked at first on
  // every round.
  platform::FileAppearance appearance(first_segment);
  const auto started_at = std::chrono::steady_clock::now();
  const auto deadline = started_at + std::chrono::milliseconds(kFirstSegmentWaitMs);
  const auto longest = started_at + std::chrono::milliseconds(kFirstSegmentLongestWaitMs);
  auto fail = [&](std::string text) -> Result<FfmpegRecorder> {
    force_kill_ffmpeg(child);
    (void)wait_for_exit(child, kKillWaitMs);
    remove_segments(session_ms);
    return err(std::move(text));
  };
  const std::string capture_failed =
      "Screen capture failed. Ensure no other app is blocking desktop capture. Try closing "
      "exclusive fullscreen apps and record again.";
  bool segment_seen = false;
  StartProgress progress;
  // The waits count FFmpeg's own time: what a busy machine held it back
  // (ready to run, waiting for a CPU) is added to them, up to the hard limit.
  std::chrono::nanoseconds held_back{0};
  const auto hardest = started_at + std::chrono::milliseconds(kFirstSegmentHardLimitMs);
  for (;;) {
    if (auto exited = child.try_wait(); exited && *exited) {
      platform::FileHandle pipe = child.take_stderr();
      std::string output = pipe ? platform::read_all(pipe) : std::string();
      if (!text::is_valid_utf8(output)) output.clear();
      remove_segments(session_ms);
      return err("FFmpeg exited immediately during Windows screen capture (" + (*exited)->text() +
                 "). " + text::trim_white_space(output));
    }
    const bool segment_there = segment_seen || appearance.wait(0);
    // Times are read only while FFmpeg has not begun to exit.
    const auto times = child.run_times();
    if (times && times->waited_ns)
      held_back = std::max(held_back, std::chrono::nanoseconds(*times->waited_ns));
    if (segment_there) {
      if (times) {
        segment_seen = true;
        progress.look(*times);
      }
      if (segment_seen && recording_under_way(session_ms, progress)) break;
    }
    const std::optional<bool> verdict = capture_works ? capture_works() : std::nullopt;
    if (verdict == false) return fail(kCaptureRequiredText);
    const auto now = std::chrono::steady_clock::now();
    if (now >= hardest || now >= longest + held_back) return fail(capture_failed);
    if (!segment_seen && now >= deadline + held_back && !capture_works) return fail(capture_failed);
    if (segment_seen) {
      // Ends early when FFmpeg exits.
      (void)child.wait_for(10);
    } else {
      (void)appearance.wait(kFirstSegmentPollMs);
    }
  }
  // Recording from here on: below normal, so that it never takes the
  // worker's CPU. FFmpeg's threads exist by now and are lowered with it.
  if (ffmpeg_priorities().lowered_when_recording)
    (void)child.set_nice(platform::below_normal_nice());

  auto tail = std::make_shared<StderrTail>();
  auto reader =
      platform::start_thread("ffmpeg-output", read_ffmpeg_output, tail, child.take_stderr());
  if (!reader) {
    // Nobody would drain FFmpeg's output, and a full pipe stalls the recording.
    force_kill_ffmpeg(child);
    (void)wait_for_exit(child, kKillWaitMs);
    remove_segments(session_ms);
    return std::move(reader).take_error();
  }
  reader->detach();
  return FfmpegRecorder{std::move(child), session_ms, std::move(tail)};
}

void read_ffmpeg_output(const std::shared_ptr<StderrTail>& tail, platform::FileHandle pipe) {
  char buf[STDERR_TAIL_BYTES];
  std::error_code ec;
  while (std::size_t n = platform::read_some(pipe, buf, sizeof buf, ec)) {
    std::lock_guard lock(tail->mutex);
    text::append_bounded(tail->text, text::lossy_utf8(std::string_view(buf, n)), STDERR_TAIL_BYTES);
  }
}

bool wait_for_exit(platform::ChildProcess& child, std::uint32_t timeout_ms) {
  auto done = child.wait_for(timeout_ms);
  return done && done->has_value();
}

void force_kill_ffmpeg(platform::ChildProcess& child) {
  child.kill_tree();
  // A killed process is gone in moments; the bound keeps a process stuck in
  // the kernel from holding the caller for ever.
  (void)child.wait_for(kForceKillWaitMs);
}

namespace {

// Bytes of every segment file of the recording so far.
std::uintmax_t segment_bytes(std::uint64_t session_ms) {
  std::uintmax_t total = 0;
  for (std::uint32_t index = 0;; ++index) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(segment_mkv_path(session_ms, index), ec);
    if (ec) return total;
    total += size;
  }
}

std::optional<platform::SchedStats> sched_stats_of(const platform::ChildProcess& child) {
  auto stats = platform::sched_stats(child.pid());
  return stats ? std::optional<platform::SchedStats>(*stats) : std::nullopt;
}

// What one look at FFmpeg's scheduler statistics found since the last.
struct StopLook {
  bool worked = false;   // CPU time or segment bytes gained, or an exit begun
  bool starved = false;  // waiting for a CPU: ready to run, not stuck
};

StopLook look_between(const std::optional<platform::SchedStats>& before,
                      const std::optional<platform::SchedStats>& now, bool bytes_changed) {
  StopLook look;
  // Threads that end take their time out of the sum: any change is work,
  // and so is a process that has begun to exit (its time is not told).
  look.worked = bytes_changed || !now || now->exiting || !before || before->exiting ||
                now->ran_ns != before->ran_ns;
  if (!now) return look;
  // The kernel counts a wait for a CPU once it ends; a thread still
  // waiting shows as ready to run.
  const bool wait_ended =
      before && now->waited_ns && before->waited_ns && *now->waited_ns != *before->waited_ns;
  look.starved = wait_ended || now->ready_threads.value_or(0) > 0;
  return look;
}

}  // namespace

Result<FfmpegEnd> stop_ffmpeg(FfmpegRecorder& recorder, const StopWaits& waits) {
  if (platform::FileHandle in = recorder.child.take_stdin()) {
    // Where the system lets the program raise a priority again, FFmpeg
    // finishes at normal priority, as it started. Elsewhere (an ordinary
    // user may only lower one) it finishes below normal, and the wait below
    // follows its progress rather than the clock.
    if (ffmpeg_priorities().lowered_when_recording)
      (void)recorder.child.set_nice(platform::program_nice());
    // FFmpeg's interactive quit command; it may have exited already (EPIPE).
    (void)platform::write_all(in, "q\n");
  }
  using clock = std::chrono::steady_clock;
  const auto asked = clock::now();
  const auto quiet_until = asked + std::chrono::milliseconds(waits.quiet_ms);
  const auto longest =
      asked + std::chrono::milliseconds(std::max(waits.quiet_ms, waits.longest_ms));
  std::optional<platform::SchedStats> stats = sched_stats_of(recorder.child);
  std::uintmax_t bytes = segment_bytes(recorder.session_ms);
  auto alive = asked;  // the last look that found FFmpeg at work or waiting for a CPU
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(longest - clock::now());
    const auto look = std::clamp<std::int64_t>(left.count(), 0, kStopLookMs);
    auto done = recorder.child.wait_for(static_cast<std::uint32_t>(look));
    if (!done) break;
    if (*done) return (*done)->success() ? FfmpegEnd::Finished : FfmpegEnd::Cut;
    const auto now = clock::now();
    if (now >= longest) break;
    // Killing an FFmpeg that is still closing its segment loses the
    // encoder's last seconds, or the whole of a short recording. Below
    // normal beside busy programs FFmpeg may get no CPU for seconds on end
    // (an ordinary user cannot raise it again): that is a wait for a CPU,
    // and only an FFmpeg that neither works nor waits for one is stuck.
    const auto stats_now = sched_stats_of(recorder.child);
    const std::uintmax_t bytes_now = segment_bytes(recorder.session_ms);
    const StopLook seen = look_between(stats, stats_now, bytes_now != bytes);
    stats = stats_now;
    bytes = bytes_now;
    if (seen.worked || seen.starved) alive = now;
    if (now >= quiet_until && now - alive >= std::chrono::milliseconds(kStopStallMs)) break;
  }
  force_kill_ffmpeg(recorder.child);
  if (wait_for_exit(recorder.child, kKillWaitMs)) return FfmpegEnd::Cut;
  return err(
      "FFmpeg did not exit. Close the app and end any stuck ffmpeg.exe process in Task Manager.");
}

bool probe_screen_capture() {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) return false;
  platform::SpawnOptions o;  // stdin empty: an inherited terminal would be taken over
  o.out = platform::StdStream::Null;
  o.err = platform::StdStream::Null;
  auto run = platform::run_to_completion(*ffmpeg, capture_probe_args(), o);
  return run && run->status.success();
}

struct CaptureProbe::Shared {
  std::mutex mutex;
  std::optional<platform::ChildProcess> child;
  std::optional<bool> answer;

  // Under the mutex.
  std::optional<bool> look() {
    if (answer || !child) return answer;
    auto exited = child->try_wait();
    if (!exited)
      answer = false;
    else if (*exited)
      answer = (*exited)->success();
    return answer;
  }
};

CaptureProbe::CaptureProbe() : shared_(std::make_shared<Shared>()) {
  auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) {
    shared_->answer = false;
    return;
  }
  platform::SpawnOptions o;
  o.out = platform::StdStream::Null;
  o.err = platform::StdStream::Null;
  o.below_normal = ffmpeg_priorities().capture_probe;
  auto spawned = platform::spawn_process(*ffmpeg, capture_probe_args(), o);
  if (spawned)
    shared_->child = std::move(*spawned);
  else
    shared_->answer = false;
}

CaptureProbe::~CaptureProbe() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->look() || !shared_->child) return;
  shared_->child->kill_tree();
  (void)shared_->child->wait_for(kKillWaitMs);
}

CaptureVerdict CaptureProbe::verdict() const {
  return [shared = shared_]() -> std::optional<bool> {
    std::lock_guard lock(shared->mutex);
    return shared->look();
  };
}

bool CaptureProbe::result() { return *result_by(std::chrono::steady_clock::time_point::max()); }

std::optional<bool> CaptureProbe::result_by(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (auto answer = shared_->look()) return answer;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace quorvel::recorder
