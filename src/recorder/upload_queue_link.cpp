#include "recorder/upload_queue.hpp"

namespace quorvel::recorder {

namespace {

// Until the upload side's state exists, segments stay in the temporary folder.
class NoUploadQueue : public UploadQueue {
 public:
  bool auto_upload() override { return true; }
  Result<QueuedSegmentJob> enqueue(const SegmentJobRequest&) override {
    return err("The upload queue is not available.");
  }
  std::optional<Result<QueuedSegmentJob>> register_segment(const QueuedSegmentJob&, std::uint32_t,
                                                           const std::optional<std::string>&,
                                                           const shell::AppHandle&) override {
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<UploadQueue> upload_queue_for(const shell::AppHandle&) {
  return std::make_shared<NoUploadQueue>();
}

}  // namespace quorvel::recorder
