// What the recorder benches run against: no shell and no queue.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "recorder/upload_queue.hpp"
#include "shell/app_handle.hpp"

namespace quorvel::bench {

// Hands every segment over by deleting it: a bench measures capture, not the queue.
class DiscardQueue : public recorder::UploadQueue {
 public:
  bool auto_upload() override { return true; }
  Result<upload::UploadJob> enqueue(const recorder::SegmentJobRequest& r) override {
    std::error_code ec;
    // Removes the finished segment's mp4 at once, so segments never pile up during a long bench;
    // the error_code overload means a failed remove is silently ignored instead of throwing.
    std::filesystem::remove(r.mp4, ec);
    upload::UploadJob job;
    // Every job gets the same id "bench" and nothing is stored, so any later lookup of it finds
    // nothing.
    job.id = "bench";
    return job;
  }
  std::optional<Result<upload::UploadJob>> register_segment(const upload::UploadJob&, std::uint32_t,
                                                            const std::optional<std::string>&,
                                                            const shell::AppHandle&) override {
    // Returns no result, so no segment is ever registered.
    return std::nullopt;
  }
};

// A backend with no windows: each window call does nothing and returns an empty Status,
// window_exists is false, and the lists are empty.
class NullBackend : public shell::Backend {
 public:
  void emit(const std::string&, const std::string&) override {}
  // Runs the task inline on the caller's thread and reports it posted, which matches
  // on_main_thread always returning true.
  bool post_to_main(std::function<void()> task) override {
    task();
    return true;
  }
  bool on_main_thread() const override { return true; }
  void request_exit(int) override {}
  bool window_exists(const std::string&) override { return false; }
  std::vector<std::string> window_labels() override { return {}; }
  Status show_window(const std::string&) override { return {}; }
  Status hide_window(const std::string&) override { return {}; }
  Status unminimize_window(const std::string&) override { return {}; }
  Status focus_window(const std::string&) override { return {}; }
  Status set_skip_taskbar(const std::string&, bool) override { return {}; }
  Status set_click_through(const std::string&, bool) override { return {}; }
  Status set_always_on_top(const std::string&, bool) override { return {}; }
  Status set_visible_on_all_workspaces(const std::string&, bool) override { return {}; }
  Status close_window(const std::string&) override { return {}; }
  Status destroy_window(const std::string&) override { return {}; }
  Status create_window(const shell::WebviewWindowOptions&) override { return {}; }
  std::vector<shell::Monitor> monitors() override { return {}; }
};

}  // namespace quorvel::bench
