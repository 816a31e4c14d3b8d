// The hide-to-tray rule, showing the window, the window-event hook, the
// tooltip texts, the frame geometry and the fallback frame, against the
// windowless backend.
#include <gtest/gtest.h>

#include <optional>

#include "app/command_table.hpp"
#include "app/exit.hpp"
#include "app/flags.hpp"
#include "app/frame.hpp"
#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "recorder/recording_state.hpp"
#include "shell/window_fit.hpp"
#include "support/fake_backend.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::app {
namespace {

using testing::FakeBackend;
using Ops = std::vector<std::string>;

// Options of every created window, beside the fake's own record.
class RecordingBackend : public FakeBackend {
 public:
  // Each request is recorded before the refusal check, so a window whose creation is refused still
  // appears in created.
  Status create_window(const shell::WebviewWindowOptions& options) override {
    created.push_back(options);
    if (fail_create_label == options.label) return err("window creation refused");
    return FakeBackend::create_window(options);
  }
  // Options of every create_window call, in call order; tests clear it themselves when they show
  // the indicator more than once.
  std::vector<shell::WebviewWindowOptions> created;
  // A window with exactly this label is refused with "window creation refused" instead of being
  // created by the fake.
  std::string fail_create_label;
};

// Answers returned by the work sources that SetUp installs; a test assigns to it to steer what
// hiding and the automatic exit see.
struct Work {
  RecordingStatus status = RecordingStatus::Idle;
  bool active = false;
  // nullopt stands for the upload state not being available; a number is the count of queued jobs.
  std::optional<std::uint64_t> pending;
};

class WindowRules : public ::testing::Test {
 protected:
  // hidden_to_tray and exit_when_idle are process-wide atomics, so each test starts from both
  // false whatever the previous test left.
  void SetUp() override {
    backend = std::make_shared<RecordingBackend>();
    app = shell::AppHandle(backend, std::make_shared<shell::StateRegistry>());
    hidden_to_tray.exchange(false);
    exit_when_idle.exchange(false);
    auto& sources = work_sources();
    // The lambdas read the fixture's work at call time, so changing work later in a test changes
    // what the code under test sees.
    sources.recording_status = [this](const shell::AppHandle&) { return work.status; };
    sources.is_recording_active = [this](const shell::AppHandle&) { return work.active; };
    sources.pending_jobs = [this](const shell::AppHandle&) { return work.pending; };
    // No finalization hook is installed for these tests.
    sources.finalize_for_shutdown = nullptr;
  }
  // The installed lambdas capture this fixture, which is destroyed after the test, so the global
  // sources are reset rather than left pointing at it.
  void TearDown() override { work_sources() = {}; }

  // Main-thread operations run on the fake's main thread, as in the program.
  void on_main(const std::function<void()>& fn) {
    // Posting and then draining means fn has finished on the fake's main thread before on_main
    // returns.
    backend->post_to_main(fn);
    backend->drain();
  }

  // Draining first lets queued main-thread work finish, so the recorded window operations are
  // complete when read.
  Ops ops() {
    backend->drain();
    return backend->window_ops();
  }

  std::shared_ptr<RecordingBackend> backend;
  shell::AppHandle app;
  Work work;
};

TEST_F(WindowRules, CloseRequestHidesToTrayExceptFrameWindows) {
  struct Case {
    std::string label;
    bool prevented;
  };
  // The frame rule is a case-sensitive prefix match: "recording-frame-" with no digits is still a
  // frame window, while "Recording-frame-0" is treated like any other window and hidden.
  for (const Case& c : {Case{"main", true}, Case{"recording", true},
                        Case{"recording-frame-", false}, Case{"recording-frame-0", false},
                        Case{"recording-frame-12", false}, Case{"Recording-frame-0", true}}) {
    shell::WindowEvent event{c.label, shell::WindowEvent::Kind::CloseRequested};
    on_main([&] { handle_window_event(app, event); });
    // close_prevented set to true means the close was turned into a hide to the tray.
    EXPECT_EQ(event.close_prevented, c.prevented) << c.label;
  }
  // Each prevented close yields a hide followed by skip_taskbar_on for that window, in event
  // order; the frame windows add no operations.
  EXPECT_EQ(ops(),
            (Ops{"hide:main", "skip_taskbar_on:main", "hide:recording", "skip_taskbar_on:recording",
                 "hide:Recording-frame-0", "skip_taskbar_on:Recording-frame-0"}));

  shell::WindowEvent focus{"main", shell::WindowEvent::Kind::Focused};
  on_main([&] { handle_window_event(app, focus); });
  EXPECT_FALSE(focus.close_prevented);
  // The six operations are those of the three hidden windows above.
  EXPECT_EQ(ops().size(), 6u) << "other events change nothing";
}

// Whether the program exits later is decided from the work present at the moment of hiding.
TEST_F(WindowRules, HidingFixesWhetherToExitOnceWorkIsDone) {
  struct Case {
    const char* what;
    RecordingStatus status;
    std::optional<std::uint64_t> pending;
    bool exit_when_done;
  };
  // An Unknown recording status counts as busy, while a missing upload state (nullopt) counts as
  // no pending jobs.
  const Case cases[] = {
      {"idle, nothing pending", RecordingStatus::Idle, 0, false},
      {"idle, no upload state", RecordingStatus::Idle, std::nullopt, false},
      {"recording", RecordingStatus::Recording, 0, true},
      {"recording state busy", RecordingStatus::Unknown, std::nullopt, true},
      {"jobs pending", RecordingStatus::Idle, 2, true},
  };
  for (const auto& c : cases) {
    work = {c.status, false, c.pending};
    // The flag is preset to the opposite of the expected value, so each check proves hide_to_tray
    // wrote it rather than leaving it unchanged.
    exit_when_idle.exchange(!c.exit_when_done);
    on_main([&] { hide_to_tray(app, "main"); });
    EXPECT_TRUE(hidden_to_tray.load()) << c.what;
    EXPECT_EQ(exit_when_idle.load(), c.exit_when_done) << c.what;
  }
}

// The recorder's lock held for a moment by another thread's status query, as
// the page's queries at start-up do: the close stays a close to the tray.
TEST_F(WindowRules, AStatusUnknownForAMomentIsNotTakenForARecording) {
  int reads = 0;
  auto& sources = work_sources();
  // Kept so the real source can be put back right after the call; the replacement captures the
  // local reads by reference.
  const auto real = sources.recording_status;
  sources.recording_status = [&reads](const shell::AppHandle&) {
    // Unknown for the first two reads and Idle from the third: exit_when_idle ends false only if
    // hide_to_tray queries again after an Unknown answer, at least three times in all.
    return ++reads <= 2 ? RecordingStatus::Unknown : RecordingStatus::Idle;
  };
  work = {RecordingStatus::Idle, false, 0};
  // Preset to true, so false afterwards proves hiding cleared it.
  exit_when_idle.exchange(true);
  on_main([&] { hide_to_tray(app, "main"); });
  sources.recording_status = real;
  EXPECT_FALSE(exit_when_idle.load());
}

TEST_F(WindowRules, ShowingRestoresTheMainWindowAndCancelsTheAutomaticExit) {
  backend->add_window("main");
  backend->add_window("other");
  hidden_to_tray.exchange(true);
  exit_when_idle.exchange(true);
  show_main_window(app);
  EXPECT_FALSE(hidden_to_tray.load());
  EXPECT_FALSE(exit_when_idle.load());
  // Only "main" is touched, in the order unminimize, show, focus, then taking it back onto the
  // taskbar.
  EXPECT_EQ(ops(), (Ops{"unminimize:main", "show:main", "focus:main", "skip_taskbar_off:main"}));
}

TEST_F(WindowRules, WithoutMainTheFirstNonFrameWindowIsRestored) {
  backend->add_window("recording-frame-0");
  backend->add_window("zeta");
  backend->add_window("side");
  // show_main_window is called off the main thread here; ops() drains whatever it queued.
  show_main_window(app);
  // The fake lists labels in sorted order: "recording-frame-0", "side", "zeta".
  EXPECT_EQ(ops(), (Ops{"unminimize:side", "show:side", "focus:side", "skip_taskbar_off:side"}));
}

TEST_F(WindowRules, WithOnlyFrameWindowsNothingIsRestored) {
  backend->add_window("recording-frame-0");
  show_main_window(app);
  // Frame windows are never restored, so with no other window no operation is recorded.
  EXPECT_TRUE(ops().empty());
}

TEST_F(WindowRules, ShowAppWindowCommandShowsTheWindowAndAnswersNull) {
  CommandList table;
  add_window_commands(table);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].name, "show_app_window");
  EXPECT_EQ(table[0].kind, CommandKind::Sync);
  backend->add_window("main");
  exit_when_idle.exchange(true);
  json::ArgReader args("show_app_window", nlohmann::json::object());
  // The body answers with JSON text, here the literal "null".
  auto answer = table[0].body(CommandContext{app, args});
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, "null");
  EXPECT_FALSE(exit_when_idle.load());
  // The same four operations as a direct show_main_window call.
  EXPECT_EQ(ops().size(), 4u);
}

TEST_F(WindowRules, OnlyALeftReleaseOrDoubleClickOnTheIconOpensTheWindow) {
  using E = TrayIconEvent;
  struct Case {
    E event;
    bool opens;
  };
  // A double click with the left button opens the window even in the Down state, while a single
  // click opens it only on release.
  const Case cases[] = {
      {{E::Kind::Click, E::Button::Left, E::State::Up}, true},
      {{E::Kind::DoubleClick, E::Button::Left, E::State::Down}, true},
      {{E::Kind::Click, E::Button::Left, E::State::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::State::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::State::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Right, E::State::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::State::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::State::Up}, false},
  };
  backend->add_window("main");
  for (const auto& c : cases) {
    hidden_to_tray.exchange(true);
    // Read after ops() drains, so the count includes everything earlier cases queued.
    std::size_t before = ops().size();
    on_tray_icon_event(app, c.event);
    EXPECT_EQ(ops().size() > before, c.opens);
    // hidden_to_tray is cleared only when the window is opened.
    EXPECT_EQ(hidden_to_tray.load(), !c.opens);
  }
}

TEST_F(WindowRules, AutomaticExitWaitsWhileShownOrRecording) {
  work = {RecordingStatus::Idle, false, 0};
  // Not hidden to the tray, so nothing exits.
  exit_if_work_done(app);  // shown
  hidden_to_tray.exchange(true);
  // Hidden, but exit_when_idle was left false because there was no work when the window was
  // hidden.
  exit_if_work_done(app);  // hidden without work at hiding time
  exit_when_idle.exchange(true);
  // With exit_when_idle set, an active recording still holds the exit back.
  work.active = true;
  exit_if_work_done(app);  // still recording
  // The exit may run on another thread, so the pause gives any wrongly started exit time to show
  // up in the flags or the fake.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(quit_requested.load());
  EXPECT_TRUE(backend->exit_requests().empty());
}

// The installed sources read the recorder's state without waiting and the
// queue only while the upload state is registered.
TEST(WorkSources, ReadTheRecorderStateAndTheUploadQueue) {
  // Replaces the work sources with the real ones; this test has no fixture, so it resets them
  // itself at the end.
  install_work_sources();
  auto [app, backend] = testing::make_fake_app();
  // With no recording state registered the status is Unknown, the queue count is nullopt and
  // finalization reports nothing.
  EXPECT_EQ(recording_status(app), RecordingStatus::Unknown) << "no recording state";
  EXPECT_EQ(pending_jobs(app), std::nullopt);
  EXPECT_EQ(work_sources().finalize_for_shutdown(app), std::nullopt);

  auto state = std::make_shared<recorder::RecordingState>();
  app.manage(state);
  EXPECT_EQ(recording_status(app), RecordingStatus::Idle);
  {
    // The recorder's active lock is held here; if the query waited for it, the thread below would
    // block and join would never return.
    auto held = state->active.lock();
    ASSERT_TRUE(held.ok());
    std::thread([&] {
      EXPECT_EQ(recording_status(app), RecordingStatus::Unknown) << "busy counts as unknown";
      EXPECT_TRUE(recording_busy(app));
    }).join();
  }
  // The lock was released at the end of the block above.
  EXPECT_EQ(work_sources().finalize_for_shutdown(app), std::nullopt) << "nothing stored";

  auto upload_state = std::make_shared<upload::UploadState>();
  // Points at a temporary directory with no queue, so the count is 0 rather than nullopt.
  upload_state->app_data_dir = std::filesystem::temp_directory_path() / "quorvel-window-no-queue";
  app.manage(upload_state);
  EXPECT_EQ(pending_jobs(app), std::optional<std::uint64_t>(0));
  // The sources are global and outlive this test, so they are reset here.
  work_sources() = {};
}

TEST(TrayTooltip, TextsFollowRecordingAndPendingUploads) {
  struct Case {
    bool recording;
    std::optional<std::uint64_t> pending;
    const char* text;
  };
  // Recording comes first in the text; pending uploads appear only when the count is above 0, and
  // the largest 64-bit count is printed in full.
  const Case cases[] = {
      {true, 2, "Quorvel \u2014 recording, 2 upload(s) pending"},
      {true, 0, "Quorvel \u2014 recording"},
      {true, std::nullopt, "Quorvel \u2014 recording"},
      {false, 3, "Quorvel \u2014 3 upload(s) pending"},
      {false, 0, "Quorvel"},
      {false, std::nullopt, "Quorvel"},
      {false, 18446744073709551615ull, "Quorvel \u2014 18446744073709551615 upload(s) pending"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip_text(c.recording, c.pending), c.text);
}

TEST(FrameGeometry, StripsAlongTheEdgesOfEachDisplay) {
  using R = std::vector<StripRect>;
  struct Case {
    int x, y, w, h;
    int t;
    R strips;
  };
  // In these cases the thickness t is 5, capped at half the shorter side and never below 1. For
  // 1920x1080 at t 5 the bottom strip starts at y 1080-5 = 1075, the side strips run from y 5 with
  // height 1080-2*5 = 1070, and the right one starts at x 1920-5 = 1915.
  const Case cases[] = {
      {0,
       0,
       1920,
       1080,
       5,
       {{0, 0, 1920, 5}, {0, 1075, 1920, 5}, {0, 5, 5, 1070}, {1915, 5, 5, 1070}}},
      {-1280,
       0,
       1280,
       1024,
       5,
       {{-1280, 0, 1280, 5}, {-1280, 1019, 1280, 5}, {-1280, 5, 5, 1014}, {-5, 5, 5, 1014}}},
      {10, 20, 3, 3, 1, {{10, 20, 3, 1}, {10, 22, 3, 1}, {10, 21, 1, 1}, {12, 21, 1, 1}}},
      {0, 0, 2, 2, 1, {{0, 0, 2, 1}, {0, 1, 2, 1}}},
      {4, 4, 1, 1, 1, {{4, 4, 1, 1}, {4, 4, 1, 1}}},
      {0, 0, 12, 8, 4, {{0, 0, 12, 4}, {0, 4, 12, 4}}},
      {0, 0, 10, 10, 5, {{0, 0, 10, 5}, {0, 5, 10, 5}}},
      {0, 0, 0, 0, 1, {}},
      {0, 0, 0, 1080, 1, {{0, 1, 1, 1078}, {-1, 1, 1, 1078}}},
  };
  // Strips with a zero width or height are left out: at 2x2 the sides would be 0 high, and at
  // 0x1080 the top and bottom would be 0 wide, leaving the sides at x 0 and x 0+0-1 = -1.
  for (const auto& c : cases) {
    EXPECT_EQ(frame_thickness(c.w, c.h), c.t) << c.w << "x" << c.h;
    EXPECT_EQ(frame_strips(c.x, c.y, c.w, c.h), c.strips) << c.w << "x" << c.h;
  }
}

// Only labels starting with "recording-frame-" are kept, in their given order;
// "x-recording-frame-2" contains the prefix but does not start with it.
TEST(FrameLabels, OnlyFallbackFrameWindowsInListedOrder) {
  EXPECT_EQ(
      frame_window_labels({"main", "recording-frame-1", "recording", "recording-frame-0",
                           "recording-frame-", "x-recording-frame-2"}),
      (std::vector<std::string>{"recording-frame-1", "recording-frame-0", "recording-frame-"}));
}

// Without an X display the strips cannot be made, so every show falls back.
TEST_F(WindowRules, FailedNativeFrameFallsBackToOneWebViewWindowPerDisplay) {
  // Display "b" has scale 2.0, so its window is sized in logical units: 2560x1440 becomes 1280x720
  // and x -2560 becomes -1280.
  backend->set_monitors({{"a", 0, 0, 1920, 1080, 1.0}, {"b", -2560, 0, 2560, 1440, 2.0}});
  backend->add_window("main");
  const std::string diagnostic =
      "Native recording frame unavailable (Unable to register the recording frame window "
      "class.); using overlay windows.\n";
  // Both rounds reuse the same labels, which works only because the second show first closes the
  // windows of the first.
  for (int round = 0; round < 2; ++round) {
    // Cleared so each round counts only the windows it created itself.
    backend->created.clear();
    ::testing::internal::CaptureStderr();
    show_recording_indicator_with_app(app);
    // The show queues its work for the main thread, so draining runs it before stderr is read.
    backend->drain();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), diagnostic) << "round " << round;

    // One window per display, numbered in the order the displays were listed.
    ASSERT_EQ(backend->created.size(), 2u);
    const auto& first = backend->created[0];
    EXPECT_EQ(first.label, "recording-frame-0");
    EXPECT_EQ(first.url, "recording-indicator.html");
    EXPECT_EQ(first.title, "");
    EXPECT_EQ(first.width, 1920);
    EXPECT_EQ(first.height, 1080);
    EXPECT_TRUE(first.transparent && first.always_on_top && first.skip_taskbar);
    // Created hidden and unfocusable; the window is shown only in a later setup step.
    EXPECT_FALSE(first.decorations || first.shadow || first.resizable || first.minimizable ||
                 first.maximizable || first.closable || first.visible || first.focused ||
                 first.focusable);
    const auto& second = backend->created[1];
    EXPECT_EQ(second.label, "recording-frame-1");
    EXPECT_EQ(second.x, -1280);
    EXPECT_EQ(second.width, 1280);
    EXPECT_EQ(second.height, 720);
  }
  auto all = ops();
  // The second show first closed the windows of the first.
  EXPECT_NE(std::find(all.begin(), all.end(), "close:recording-frame-0"), all.end());
  // The fallback windows let mouse clicks pass through to what is beneath them.
  EXPECT_NE(std::find(all.begin(), all.end(), "click_through_on:recording-frame-1"), all.end());

  // After both calls only "main" is left, so every frame window was removed.
  hide_recording_indicator(app);
  close_overlay_windows(app);
  backend->drain();
  EXPECT_EQ(backend->window_labels(), (std::vector<std::string>{"main"}));
}

TEST_F(WindowRules, FallbackFailureIsReportedOnStandardError) {
  // Creation of the first frame window is refused, and the error text is passed through in the
  // report.
  backend->fail_create_label = "recording-frame-0";
  ::testing::internal::CaptureStderr();
  show_recording_indicator_with_app(app);
  backend->drain();
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Unable to show recording frame overlay: window creation refused\n"),
            std::string::npos)
      << printed;

  // With no displays at all, the report carries a different reason.
  backend->set_monitors({});
  ::testing::internal::CaptureStderr();
  show_recording_indicator_with_app(app);
  backend->drain();
  printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("Unable to show recording frame overlay: No displays found for recording "
                         "indicator.\n"),
            std::string::npos)
      << printed;
}

// Each fallback window is told, in this order, to stay on top, let clicks
// through, stay on top, show on every workspace, show, and stay on top.
TEST_F(WindowRules, FallbackWindowsAreSetUpInOrder) {
  backend->set_monitors({{"a", 0, 0, 1920, 1080, 1.0}});
  ::testing::internal::CaptureStderr();
  show_recording_indicator_with_app(app);
  backend->drain();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(backend->created.size(), 1u);
  EXPECT_TRUE(backend->created[0].visible_on_all_workspaces);
  auto all = ops();
  // Everything recorded after the window's creation is compared, so the order of the setup steps
  // is fixed.
  const auto created = std::find(all.begin(), all.end(), "create:recording-frame-0");
  ASSERT_NE(created, all.end());
  EXPECT_EQ(Ops(created + 1, all.end()),
            (Ops{"always_on_top_on:recording-frame-0", "click_through_on:recording-frame-0",
                 "always_on_top_on:recording-frame-0", "all_workspaces_on:recording-frame-0",
                 "show:recording-frame-0", "always_on_top_on:recording-frame-0"}));
}

// With the main loop gone the frame's task cannot be queued: the caller opens
// the fallback windows itself, and only their failure is reported.
TEST_F(WindowRules, AFrameThatCannotBeQueuedFallsBackOnTheCallingThread) {
  backend->set_monitors({{"a", 0, 0, 1920, 1080, 1.0}});
  // With the main loop ended, the frame's task cannot be posted to the main thread.
  backend->end_loop();
  ::testing::internal::CaptureStderr();
  show_recording_indicator_with_app(app);
  // Nothing is drained: the fallback ran on this thread, and unlike the queued path it prints no
  // diagnostic about the native frame.
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "");
  ASSERT_EQ(backend->created.size(), 1u);
  EXPECT_EQ(backend->created[0].label, "recording-frame-0");
  auto all = backend->window_ops();
  EXPECT_NE(std::find(all.begin(), all.end(), "show:recording-frame-0"), all.end());

  // A refused creation on this path is still reported on stderr.
  backend->fail_create_label = "recording-frame-0";
  ::testing::internal::CaptureStderr();
  show_recording_indicator_with_app(app);
  printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "Unable to show recording frame overlay: window creation refused\n");
}

TEST(WindowFit, TheMainWindowNeverOpensOrStaysLargerThanTheWorkArea) {
  shell::WindowSettings main;
  main.width = 780;
  main.height = 520;
  main.min_width = 720;
  main.min_height = 480;
  // At 683x356 with no frame the size drops to 683x356 and the minimums drop to match. Less a 2x27
  // frame it becomes 683-2 = 681 by 357-27 = 330. A 0x0 area leaves the configured values
  // unchanged, and at width 760 only the width shrinks, since 720 still fits.
  struct Case {
    int area_width, area_height, frame_width, frame_height;
    int width, height, min_width, min_height;
  } cases[] = {
      {1920, 1040, 0, 0, 780, 520, 720, 480},   // room enough: as configured
      {683, 356, 0, 0, 683, 356, 683, 356},     // 1366 x 768 at 200 %, less a panel
      {683, 357, 2, 27, 681, 330, 681, 330},    // and less the title bar and borders
      {1920, 1040, 2, 27, 780, 520, 720, 480},  // a frame with room enough
      {760, 900, 0, 0, 760, 520, 720, 480},     // narrower than the size, wider than the minimum
      {0, 0, 2, 27, 780, 520, 720, 480},        // no work area known
  };
  for (const auto& c : cases) {
    auto fitted =
        shell::fit_to_work_area(main, c.area_width, c.area_height, c.frame_width, c.frame_height);
    // Labels each failure with the work-area size of its case.
    SCOPED_TRACE(std::to_string(c.area_width) + "x" + std::to_string(c.area_height));
    EXPECT_EQ(fitted.width, c.width);
    EXPECT_EQ(fitted.height, c.height);
    EXPECT_EQ(fitted.min_width, c.min_width);
    EXPECT_EQ(fitted.min_height, c.min_height);
  }
}

}  // namespace
}  // namespace quorvel::app
