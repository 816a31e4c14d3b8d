// A shell backend without windows: records events and runs posted tasks in
// order on a thread of its own, standing in for the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"

namespace quorvel::testing {

// One emit call as received: `payload` keeps the exact text passed in, and json() parses it again
// on each call, so a payload that is not JSON throws only when read.
struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text as emitted
  nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

class FakeBackend : public shell::Backend {
 public:
  // `main_` is the last member declared, so it is built after the mutex, queue and flags exist,
  // and the loop thread may use them as soon as it starts.
  FakeBackend() : main_([this] { loop(); }) {}
  ~FakeBackend() override {
    {
      std::lock_guard lock(mutex_);
      // `stopping_` is set under the lock so the loop's wait sees it. The loop still runs every
      // queued task before it returns, so join waits for those too.
      stopping_ = true;
    }
    cv_.notify_all();
    main_.join();
  }

  // The notify wakes wait_for callers, which wait on the same `cv_`.
  void emit(const std::string& event, const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    events_.push_back({event, payload_json});
    cv_.notify_all();
  }
  bool post_to_main(std::function<void()> task) override {
    // A task posted from the loop thread runs at once, ahead of anything still queued.
    if (on_main_thread()) {
      task();
      return true;
    }
    std::lock_guard lock(mutex_);
    // After end_loop or once destruction has begun, the task is dropped unrun and the caller gets
    // false.
    if (stopping_ || loop_ended_) return false;
    tasks_.push_back(std::move(task));
    cv_.notify_all();
    return true;
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_.get_id(); }
  // Only recorded; nothing stops.
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
  }

  // `windows_` holds labels from create_window and add_window, minus those closed or destroyed.
  bool window_exists(const std::string& label) override { return windows_.count(label) > 0; }
  std::vector<std::string> window_labels() override { return {windows_.begin(), windows_.end()}; }
  // Each window operation appends "what:label" to the log and reports success, e.g.
  // hide_window("main") logs "hide:main".
  Status show_window(const std::string& l) override { return op("show", l); }
  Status hide_window(const std::string& l) override { return op("hide", l); }
  Status unminimize_window(const std::string& l) override { return op("unminimize", l); }
  Status focus_window(const std::string& l) override { return op("focus", l); }
  // The flag picks the logged name: set_skip_taskbar("x", true) logs "skip_taskbar_on:x".
  Status set_skip_taskbar(const std::string& l, bool s) override {
    return op(s ? "skip_taskbar_on" : "skip_taskbar_off", l);
  }
  Status set_click_through(const std::string& l, bool t) override {
    return op(t ? "click_through_on" : "click_through_off", l);
  }
  Status set_always_on_top(const std::string& l, bool on) override {
    return op(on ? "always_on_top_on" : "always_on_top_off", l);
  }
  Status set_visible_on_all_workspaces(const std::string& l, bool on) override {
    return op(on ? "all_workspaces_on" : "all_workspaces_off", l);
  }
  // The label is dropped even if it was never created; the operation is logged either way.
  Status close_window(const std::string& l) override {
    windows_.erase(l);
    return op("close", l);
  }
  Status destroy_window(const std::string& l) override {
    windows_.erase(l);
    return op("destroy", l);
  }
  // A repeated label stays once in the set but is logged as "create" each time.
  Status create_window(const shell::WebviewWindowOptions& o) override {
    windows_.insert(o.label);
    return op("create", o.label);
  }
  std::vector<shell::Monitor> monitors() override { return monitors_; }

  // Test side.
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(const std::string& name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until `pred(events)` holds or the time runs out.
  bool wait_for(const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    // The predicate runs with `mutex_` held, first at once and then after each notify. It must not
    // call events() or any other locking member, or it deadlocks. Returns false only when the
    // limit passes with it still false.
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  std::vector<std::string> window_ops() const {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  std::vector<int> exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
  }
  void add_window(const std::string& label) { windows_.insert(label); }
  void set_monitors(std::vector<shell::Monitor> m) { monitors_ = std::move(m); }
  // Makes post_to_main fail from now on, as after the event loop ended.
  void end_loop() {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
  }
  // Waits until every task posted so far has run.
  void drain() {
    // Tasks run in order, so when this sentinel has run, so has everything posted before it.
    // Called from the loop thread, the sentinel runs inline and drain returns without waiting for
    // the queue. If posting is refused, it returns at once.
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    if (!post_to_main([&] {
          std::lock_guard l(m);
          done = true;
          done_cv.notify_all();
        }))
      return;
    std::unique_lock l(m);
    done_cv.wait(l, [&] { return done; });
  }

 private:
  Status op(const char* what, const std::string& label) {
    std::lock_guard lock(mutex_);
    ops_.push_back(std::string(what) + ":" + label);
    return {};
  }
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty() && stopping_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // Unlocked while the task runs, so the task can emit, post or log without deadlocking on
      // `mutex_`.
      lock.unlock();
      task();
      lock.lock();
    }
  }

  // mutable so the const readers can lock.
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> ops_;
  std::vector<int> exit_requests_;
  std::set<std::string> windows_;
  std::vector<shell::Monitor> monitors_{{"fake-0", 0, 0, 1280, 720, 1.0}};
  bool stopping_ = false;
  bool loop_ended_ = false;
  std::thread main_;
};

// The same backend is returned twice: once inside the handle and once for the test to inspect.
// Each call makes a fresh state registry.
inline std::pair<shell::AppHandle, std::shared_ptr<FakeBackend>> make_fake_app() {
  auto backend = std::make_shared<FakeBackend>();
  return {shell::AppHandle(backend, std::make_shared<shell::StateRegistry>()), backend};
}

}  // namespace quorvel::testing
