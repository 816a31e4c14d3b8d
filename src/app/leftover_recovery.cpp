#include "app/leftover_recovery.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "platform/thread.hpp"
#include "recorder/leftover_segments.hpp"
#include "shell/app_hooks.hpp"
#include "upload/pending_store.hpp"

namespace quorvel::app {

namespace {

void announce(const shell::AppHandle& app, const upload::UploadJob& job,
              std::optional<std::uint32_t> segment_index) {
  app.emit("recording://segment-queued",
           {{"durationSeconds", job.durationSeconds},
            {"jobId", job.id},
            {"segmentIndex", segment_index ? nlohmann::json(*segment_index) : nlohmann::json()}});
}

// Counts as work for the exit rule from construction to destruction.
class Recovering {
 public:
  explicit Recovering(std::shared_ptr<recorder::RecordingState> state) : state_(std::move(state)) {
    state_->recovering.fetch_add(1);
  }
  ~Recovering() { state_->recovering.fetch_sub(1); }
  Recovering(const Recovering&) = delete;
  Recovering& operator=(const Recovering&) = delete;

 private:
  std::shared_ptr<recorder::RecordingState> state_;
};

}  // namespace

void recover_leftover_recordings(const shell::AppHandle& app, std::uint64_t started_ms,
                                 const std::shared_ptr<recorder::RecordingState>& recording,
                                 const upload::UploadState& upload_state) {
  auto busy = std::make_unique<Recovering>(recording);
  auto queue = recorder::upload_queue_for(upload_state);
  auto started = platform::start_thread(
      "leftover-scan", [app, started_ms, upload_state, queue, busy = std::move(busy)]() mutable {
        // The job folders first: a copying move cut off after its job file was
        // written still has its source in the temporary folder, which the scan
        // below would otherwise queue a second time.
        auto adopted = upload::adopt_orphaned_recordings(
            upload_state.app_data_dir, started_ms, queue->auto_upload(), upload_state.wake_sender);
        if (!adopted)
          log::error("Failed to queue left-over recordings: " + adopted.error());
        else
          for (const auto& job : *adopted) announce(app, job, std::nullopt);

        recorder::LeftoverScan scan;
        scan.before_ms = started_ms;
        const auto recovered = recorder::recover_leftover_segments(scan, *queue);
        for (const auto& r : recovered) announce(app, r.job, r.segment_index);
        call_hook(app_hooks().refresh_tray_tooltip, app);
        busy.reset();
        // Ending now is the rule's call, as after any hand-over.
        call_hook(app_hooks().exit_if_work_done, app);
      });
  if (started) started->detach();
}

}  // namespace quorvel::app
