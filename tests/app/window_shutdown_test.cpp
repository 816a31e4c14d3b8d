// The automatic exit and the shutdown path; quit_requested is set once per
// process, so these run in a binary of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/exit.hpp"
#include "app/flags.hpp"
#include "app/tray.hpp"
#include "recorder/recording_state.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"

namespace quorvel::app {
namespace {

using testing::make_fake_app;

void shut_down_after_the_loop_ended() {
  auto [app, backend] = make_fake_app();
  backend->end_loop();
  shutdown_and_exit(app);
  std::_Exit(3);  // not reached
}

TEST(ShutdownDeathTest, EndsTheProcessWithCodeZeroWhenTheLoopIsGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shut_down_after_the_loop_ended(), ::testing::ExitedWithCode(0), "");
}

// A page stop may wait a minute for FFmpeg before it kills it, and then
// remuxes and queues: the shutdown waits for all of it.
TEST(Shutdown, WaitsForAStopThatIsStillQueueingItsLastSegments) {
  auto [app, backend] = make_fake_app();
  auto state = std::make_shared<recorder::RecordingState>();
  app.manage(state);
  install_work_sources();

  auto stop = std::make_unique<recorder::FinishingStop>();
  stop->begin(*state);  // a page stop in its final scan
  std::atomic<bool> returned{false};
  std::thread shutdown([&, a = app] {
    EXPECT_EQ(work_sources().finalize_for_shutdown(a), std::nullopt);
    returned = true;
  });
  // Past FFmpeg's longest wait, the kill and its wait: the stop is queueing.
  const auto queueing = std::chrono::milliseconds(recorder::kStopBoundMs + 1000);
  EXPECT_FALSE(testing::eventually([&] { return returned.load(); }, queueing,
                                   std::chrono::milliseconds(100)))
      << "nothing may end the program while a stop is queueing";
  stop.reset();
  shutdown.join();
  EXPECT_TRUE(returned.load());
}

TEST(Shutdown, AutomaticExitFinalizesFirstThenDestroysEveryWindowOnce) {
  auto [app, backend] = make_fake_app();
  backend->add_window("main");
  backend->add_window("recording-frame-0");

  std::mutex mutex;
  int finalize_calls = 0;
  std::vector<std::string> ops_at_finalize;
  std::optional<std::uint64_t> pending = 3;
  auto& sources = work_sources();
  sources.recording_status = [](const shell::AppHandle&) { return RecordingStatus::Idle; };
  sources.is_recording_active = [](const shell::AppHandle&) { return false; };
  sources.pending_jobs = [&](const shell::AppHandle&) {
    std::lock_guard lock(mutex);
    return pending;
  };
  sources.finalize_for_shutdown = [&, b = backend](const shell::AppHandle&) {
    std::lock_guard lock(mutex);
    ++finalize_calls;
    ops_at_finalize = b->window_ops();
    return std::optional<std::string>("the last segment could not be remuxed");
  };

  hidden_to_tray.exchange(true);
  exit_when_idle.exchange(true);
  exit_if_work_done(app);  // three uploads still pending
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(quit_requested.load());

  {
    std::lock_guard lock(mutex);
    pending = 0;
  }
  ::testing::internal::CaptureStderr();
  exit_if_work_done(app);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (backend->exit_requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  backend->drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to finalize recording on shutdown: the last segment could not be remuxed\n");
  EXPECT_EQ(backend->exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(quit_requested.load());
  EXPECT_TRUE(ops_at_finalize.empty()) << "no window is touched before the finalization";
  EXPECT_EQ(backend->window_ops(),
            (std::vector<std::string>{"close:recording-frame-0", "destroy:main"}));

  // A second exit, manual or automatic, does nothing.
  request_exit(app);
  exit_if_work_done(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(backend->exit_requests().size(), 1u);
  EXPECT_EQ(finalize_calls, 1);
  work_sources() = {};
}

}  // namespace
}  // namespace quorvel::app
