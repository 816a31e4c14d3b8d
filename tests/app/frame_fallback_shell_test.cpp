// The fallback frame on the GTK shell: when the strips cannot be drawn, one
// web-view window per display shows the indicator page, and removing the
// frame closes them (the close is not turned into hiding) and nothing else.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/frame.hpp"
#include "app/window_events.hpp"
#include "config/app_context.hpp"
#include "shell/shell.hpp"

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;

// The shell's backend with displays that leave the strips no area.
class ZeroAreaDisplays : public shell::Backend {
 public:
  // Holds a reference and owns nothing, so the real backend must outlive this wrapper. Every call
  // except monitors goes straight to it, so the frame's fallback windows are real shell windows.
  explicit ZeroAreaDisplays(shell::Backend& real) : real_(real) {}
  void emit(const std::string& e, const std::string& p) override { real_.emit(e, p); }
  bool post_to_main(std::function<void()> task) override {
    return real_.post_to_main(std::move(task));
  }
  bool on_main_thread() const override { return real_.on_main_thread(); }
  void request_exit(int code) override { real_.request_exit(code); }
  bool window_exists(const std::string& l) override { return real_.window_exists(l); }
  std::vector<std::string> window_labels() override { return real_.window_labels(); }
  Status show_window(const std::string& l) override { return real_.show_window(l); }
  Status hide_window(const std::string& l) override { return real_.hide_window(l); }
  Status unminimize_window(const std::string& l) override { return real_.unminimize_window(l); }
  Status focus_window(const std::string& l) override { return real_.focus_window(l); }
  Status set_skip_taskbar(const std::string& l, bool s) override {
    return real_.set_skip_taskbar(l, s);
  }
  Status set_click_through(const std::string& l, bool t) override {
    return real_.set_click_through(l, t);
  }
  Status set_always_on_top(const std::string& l, bool on) override {
    return real_.set_always_on_top(l, on);
  }
  Status set_visible_on_all_workspaces(const std::string& l, bool on) override {
    return real_.set_visible_on_all_workspaces(l, on);
  }
  Status close_window(const std::string& l) override { return real_.close_window(l); }
  Status destroy_window(const std::string& l) override { return real_.destroy_window(l); }
  Status create_window(const shell::WebviewWindowOptions& o) override {
    return real_.create_window(o);
  }
  // Two displays of zero width and height leave the strips no drawable area. The frame therefore
  // falls back to one window per entry, named recording-frame-0 and recording-frame-1.
  std::vector<shell::Monitor> monitors() override {
    return {{"empty-0", 0, 0, 0, 0, 1.0}, {"empty-1", 0, 0, 0, 0, 1.0}};
  }

 private:
  shell::Backend& real_;
};

// Posts the label read to the main thread and blocks the caller on the promise until that task has
// run. When the post is refused, it returns an empty list without waiting.
std::vector<std::string> labels_on_main(const shell::AppHandle& app) {
  std::promise<std::vector<std::string>> labels;
  auto result = labels.get_future();
  if (!app.post_to_main([&] { labels.set_value(app.backend().window_labels()); })) return {};
  return result.get();
}

// Polls up to 200 times, 50 ms apart (about ten seconds), then asks once more. The callers ignore
// the answer and let the later expectations report a timeout.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(FrameFallbackOnTheShell, OneIndicatorWindowPerDisplayClosedWithTheFrame) {
  std::vector<std::string> while_shown, after_removal;
  std::string diagnostics;
  std::thread driver;

  shell::Builder builder;
  // The driver thread makes every frame call from outside the main loop, so labels_on_main can
  // block on tasks that the loop itself must run.
  builder.on_window_event(handle_window_event).setup([&](const shell::AppHandle& real) -> Status {
    // The handle is copied into the thread, and the other captures are references. Those stay
    // valid because the test joins the driver before any of its locals go.
    driver = std::thread([&, real] {
      shell::AppHandle app(std::make_shared<ZeroAreaDisplays>(real.backend()),
                           std::make_shared<shell::StateRegistry>());
      ::testing::internal::CaptureStderr();
      show_recording_indicator_with_app(app);
      eventually([&] {
        while_shown = labels_on_main(app);
        // Three labels means the main window plus one frame window for each of the two zero-area
        // displays.
        return while_shown.size() == 3;
      });
      diagnostics = ::testing::internal::GetCapturedStderr();
      // Removing the frame has to close its windows for real, because a window that was only
      // hidden would still appear in the labels read below.
      hide_recording_indicator(app);
      close_overlay_windows(app);
      eventually([&] {
        after_removal = labels_on_main(app);
        // One label left means the frame windows are gone and the main window survived their
        // removal.
        return after_removal.size() == 1;
      });
      // Lets run return with 0 on the main thread; only then can the test reach the join.
      real.backend().request_exit(0);
    });
    return {};
  });
  auto app = builder.build(config::build_app_context());
  ASSERT_TRUE(app.ok()) << app.error();
  int code = (*app)->run([](const shell::AppHandle&, shell::RunEvent&) {});
  driver.join();

  EXPECT_EQ(code, 0);
  EXPECT_NE(diagnostics.find("Native recording frame unavailable (Recording frame has no drawable "
                             "area.); using overlay windows.\n"),
            std::string::npos)
      << diagnostics;
  // Sorted because the backend's label order is not relied on.
  std::sort(while_shown.begin(), while_shown.end());
  EXPECT_EQ(while_shown,
            (std::vector<std::string>{"main", "recording-frame-0", "recording-frame-1"}));
  EXPECT_EQ(after_removal, std::vector<std::string>{"main"});
}

}  // namespace
}  // namespace quorvel::app
