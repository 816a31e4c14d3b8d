// The fake backend with a real GTK main loop on its "main" thread, for tests
// of the tray and the frame strips. Window operations stay recorded fakes.
#pragma once

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <thread>

#include "support/fake_backend.hpp"

namespace quorvel::testing {

class GtkLoopBackend : public FakeBackend {
 public:
  GtkLoopBackend() {
    std::promise<void> ready;
    auto started = ready.get_future();
    ui_ = std::thread([this, &ready] {
      gtk_init(nullptr, nullptr);
      ready.set_value();
      gtk_main();
    });
    ui_id_ = ui_.get_id();
    started.wait();
  }
  ~GtkLoopBackend() override {
    ended_ = true;
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    ui_.join();
  }

  bool post_to_main(std::function<void()> task) override {
    if (on_main_thread()) {
      task();
      return true;
    }
    if (ended_) return false;
    using Task = std::function<void()>;
    // Always queued, in order, even before the loop runs.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Task*>(data))();
          return G_SOURCE_REMOVE;
        },
        new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
    return true;
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == ui_id_; }

  // Runs `fn` on the GTK thread and waits for its result.
  template <class F>
  auto on_ui(F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    post_to_main([&task] { task(); });
    return result.get();
  }

 private:
  std::thread ui_;
  std::thread::id ui_id_;
  std::atomic<bool> ended_{false};
};

inline std::pair<shell::AppHandle, std::shared_ptr<GtkLoopBackend>> make_gtk_app() {
  auto backend = std::make_shared<GtkLoopBackend>();
  return {shell::AppHandle(backend, std::make_shared<shell::StateRegistry>()), backend};
}

}  // namespace quorvel::testing
