#include "recorder/segment_watcher.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/test_points.hpp"
#include "json/text_file.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "platform/temp_dir.hpp"
#include "recorder/raw_segment.hpp"
#include "recorder/recording_note.hpp"
#include "shell/app_hooks.hpp"
#include "upload/mp4_duration.hpp"

namespace quorvel::recorder {

namespace {

// The one test of a file the recorder takes for one of its own.
constexpr auto& is_own_file = platform::is_own_regular_file;

constexpr Millis kSegmentMs = static_cast<Millis>(SEGMENT_DURATION_SECONDS) * 1000;

void emit(const shell::AppHandle& app, const char* event, const nlohmann::json& payload) {
  if (app) app.emit(event, payload);
}

}  // namespace

std::string format_local_timestamp(Millis ms) {
  const Millis seconds = ms / 1000;
  if (seconds > static_cast<Millis>(std::numeric_limits<std::int64_t>::max() / 2))
    return millis_text(ms);
  auto local = platform::local_time_at(ms);
  if (!local) return millis_text(ms);
  return platform::date_time_text(*local);
}

Result<std::uint32_t> queue_completed_segments(const SegmentScanContext& ctx, Millis now,
                                               bool final_scan, bool length_of_video) {
  if (auto own = platform::own_temp_dir(); !own) return std::move(own).take_error();
  std::optional<std::string> ffmpeg;
  std::uint32_t count = 0;
  const std::int32_t last = ctx.last_queued_index->load();
  for (std::int64_t k64 = static_cast<std::int64_t>(last) + 1;; ++k64) {
    const auto k = static_cast<std::uint32_t>(k64);
    const auto mkv = segment_mkv_path(ctx.recorder_session_ms, k);
    const auto mp4 = segment_mp4_path(ctx.recorder_session_ms, k);
    const auto next = segment_mkv_path(ctx.recorder_session_ms, k + 1);
    // A segment's steps from its Matroska file to its job, and what a kill
    // leaves of them: upload/hand_over.hpp. One whose queueing failed is
    // back as its MP4 for the next scan.
    // The last segment handed over: nothing of the recording waits any more.
    auto finished = [&]() -> Result<std::uint32_t> {
      if (final_scan) remove_recording_note(ctx.recorder_session_ms);
      return count;
    };
    // A final scan that stops while a later segment waits must not pass for
    // a whole hand-over: the stop answers with an error, not a short count.
    auto stop_here = [&]() -> Result<std::uint32_t> {
      if (!final_scan) return count;
      if (!(is_own_file(next) || is_own_file(segment_mp4_path(ctx.recorder_session_ms, k + 1))))
        return finished();
      return err("Segment " + std::to_string(k) + " could not be queued for upload.");
    };
    // Only a regular file of the user's own counts, the next segment's
    // included: a name of any other kind was made by neither FFmpeg nor the
    // remux.
    const bool remuxed_before = !is_own_file(mkv) && is_own_file(mp4);
    if (!remuxed_before) {
      if (!is_own_file(mkv)) return stop_here();
      std::error_code ec;
      (void)std::filesystem::file_size(mkv, ec);
      if (ec) return err(json::os_error_text(ec.value()));
      if (!is_own_file(next) && (!final_scan || ctx.recording_active->load())) return count;

      auto made =
          raw_segment_to_mp4(mkv, mp4, k, ffmpeg, [&] { test_point("segment-remuxed", mp4); });
      if (!made) return std::move(made).take_error();
      if (*made == RawSegment::NoFrame) {
        if (!is_own_file(next)) return finished();
        ctx.last_queued_index->store(static_cast<std::int32_t>(k));
        continue;
      }
    }
    const bool is_last = final_scan && !is_own_file(next);

    const Millis start = ctx.started_at_ms + static_cast<Millis>(k) * kSegmentMs;
    Millis end = start + kSegmentMs;
    std::uint64_t duration = SEGMENT_DURATION_SECONDS;
    const auto video_ms = is_last && length_of_video ? upload::mp4_duration_ms(mp4) : std::nullopt;
    if (video_ms) {
      duration = std::clamp<std::uint64_t>((*video_ms + 500) / 1000, 1, SEGMENT_DURATION_SECONDS);
      end = start + static_cast<Millis>(duration) * 1000;
    } else if (is_last && start < now) {
      end = now;
      Millis d = (now - start) / 1000;
      duration = static_cast<std::uint64_t>(
          std::min<Millis>(std::max<Millis>(d, 1), SEGMENT_DURATION_SECONDS));
    }

    const SegmentJobRequest request{
        .mp4 = mp4,
        .recording = {.durationSeconds = duration,
                      .startedAt = format_local_timestamp(start),
                      .endedAt = format_local_timestamp(end),
                      .shiftId = ctx.shift_id,
                      .recordingId = k == 0 ? ctx.server_recording_id : std::nullopt,
                      .segmentIndex = k,
                      .autoUpload = ctx.upload_state->auto_upload(),
                      .owner = ctx.owner},
    };
    auto job = ctx.upload_state->enqueue(request);
    if (!job) return std::move(job).take_error();

    if (auto registered =
            ctx.upload_state->register_segment(*job, k, request.recording.recordingId, ctx.app)) {
      if (*registered) {
        job = std::move(**registered);
        emit(ctx.app, "recording://segment-registered",
             {{"durationSeconds", duration},
              {"jobId", job->id},
              {"recordingId",
               job->recordingId ? nlohmann::json(*job->recordingId) : nlohmann::json(nullptr)},
              {"segmentIndex", k}});
      } else {
        emit(ctx.app, "recording://segment-register-failed",
             {{"error", registered->error()}, {"jobId", job->id}, {"segmentIndex", k}});
      }
    }
    emit(ctx.app, "recording://segment-queued",
         {{"durationSeconds", duration}, {"jobId", job->id}, {"segmentIndex", k}});

    ctx.last_queued_index->store(static_cast<std::int32_t>(k));
    ++count;
  }
}

void segment_watch_loop(const SegmentScanContext& ctx, const StopReceiver& stop) {
  for (;;) {
    if (stop.stop_requested()) return;
    if (ctx.recording_active->load()) {
      auto guard = ctx.recorder->lock();
      if (guard) {
        auto exited = (*guard)->child.try_wait();
        // A stop that cleared the flag while this round waited for the
        // recorder ended FFmpeg itself: that is not FFmpeg ending by itself.
        if (exited && *exited && ctx.recording_active->exchange(false)) {
          // Queue what is left and tell the page, holding the recorder so a
          // stop waits until this is done.
          (void)queue_completed_segments(ctx, unix_now_ms(), true, /*length_of_video=*/true);
          call_hook(app_hooks().hide_recording_indicator, ctx.app);
          call_hook(app_hooks().close_overlay_windows, ctx.app);
          if (ctx.app) ctx.app.emit("recording://stopped", std::string("null"));
          return;
        }
      }
    }
    (void)queue_completed_segments(ctx, 0, false);
    if (stop.wait_for_stop(std::chrono::seconds(SEGMENT_WATCH_PERIOD_SECS))) return;
  }
}

}  // namespace quorvel::recorder
