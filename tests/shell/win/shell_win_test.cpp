// The shell's Windows body on a Wine desktop: the loop and its tasks, the
// windows by label, the tray icon as the desktop shows it, the frame's strips
// on the screen, the session's lock reports and the notifications.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/notifications.hpp"
#include "platform/session_lock.hpp"
#include "shell/frame_strips.hpp"
#include "shell/shell.hpp"
#include "shell/tray_icon.hpp"
#include "win_desktop.hpp"

namespace quorvel::shell {
namespace {

using testing::eventually;
using namespace testing::win;

// The text the main window's static child has to contain; the check is a substring search, so the
// statement can sit inside a longer sentence.
constexpr const char* kStatement = "cannot show its page yet";

// Builds the one-window context every test starts from; the window tests find this window by its
// "QuorvelWindow" class and "Quorvel" title.
AppContext test_context() {
  AppContext context;
  context.identifier = "com.venno.quorvel-desktop";
  WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quorvel";
  // These are checked as the client area's size (780 by 520), not the outer frame's, by the
  // main-window test.
  main.width = 780;
  main.height = 520;
  main.min_width = 720;
  main.min_height = 480;
  main.center = true;
  context.windows.push_back(main);
  return context;
}

// The application runs its loop on this thread, the main one, while the
// test's steps run on a driver thread; the driver ends the loop.
class ShellRun {
 public:
  // The recording hook is installed before build, so every window event from the first one on is
  // logged, whether or not a test sets its own hook.
  explicit ShellRun(Builder builder = Builder()) {
    // The hook runs on the main thread, while events() is read from the driver thread, so the log
    // is written under the mutex.
    builder.on_window_event([this](const AppHandle& app, WindowEvent& event) {
      {
        std::lock_guard lock(mutex_);
        // Each entry is "label:kind" with the kind's enum value as a number; the window tests look
        // for "main:0" (CloseRequested) and "main:1" (Destroyed), so reordering WindowEvent::Kind
        // breaks them.
        events_.push_back(event.label + ":" + std::to_string(int(event.kind)));
      }
      // Window operations of the hook raise events of their own.
      if (on_window_event) on_window_event(app, event);
    });
    auto built = builder.build(test_context());
    if (!built) ADD_FAILURE() << built.error();
    app_ = std::move(*built);
  }

  // Runs `drive` on its own thread once the loop runs; the loop ends when
  // it returns (or earlier, when the program asks). The loop's exit code.
  int run(const std::function<void(const AppHandle&)>& drive) {
    // The handle is taken before the loop starts so the driver thread never touches app_ itself.
    AppHandle app = app_->handle();
    // The driver captures `drive` by reference; this is sound only because run joins the thread
    // before it returns.
    std::thread driver([&, app] {
      // This no-op completes only once the main thread takes tasks, so drive never starts before
      // the loop is up; if posting fails, on_main throws here.
      on_main(app, [] {});  // the loop is up
      drive(app);
      // Asks for exit with code 0 once drive is done; a test that already ended the loop, as the
      // veto test does with 7, keeps its own code.
      app.backend().request_exit(0);
    });
    // Blocks the main thread until the loop ends; run events are logged under the mutex for
    // run_events() and then handed to the test's own hook.
    int code = app_->run([this](const AppHandle&, RunEvent& event) {
      {
        std::lock_guard lock(mutex_);
        run_events_.push_back(event.kind);
      }
      if (on_run_event) on_run_event(event);
    });
    // The driver must be joined before the std::thread is destroyed, and drive's captures must
    // outlive it.
    driver.join();
    return code;
  }

  // Runs `fn` on the main thread and waits for its result.
  template <class Fn>
  static auto on_main(const AppHandle& app, Fn fn) -> decltype(fn()) {
    using T = decltype(fn());
    // The promise is shared with the task so it stays alive for as long as either the task or this
    // caller holds it.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    // Called on the main thread, the task runs before post_to_main returns, as the loop test
    // shows, so result.get() below does not deadlock.
    bool posted = app.post_to_main([done, fn]() mutable {
      if constexpr (std::is_void_v<T>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    });
    // After the loop has ended post_to_main returns false, and the task would never run; throwing
    // here keeps result.get() from waiting forever.
    if (!posted) throw std::runtime_error("the loop has ended");
    return result.get();
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RunEvent::Kind> run_events() {
    std::lock_guard lock(mutex_);
    return run_events_;
  }
  // Still usable after run returns, which the loop test relies on to see a post fail once the loop
  // has ended.
  AppHandle handle() const { return app_->handle(); }

  // Both hooks are read on the main thread while the loop runs, so they must be set before run is
  // called.
  std::function<void(const AppHandle&, WindowEvent&)> on_window_event;
  std::function<void(RunEvent&)> on_run_event;  // main thread

 private:
  // Filled by the constructor even when build fails, because it dereferences the result
  // unconditionally.
  std::unique_ptr<App> app_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<RunEvent::Kind> run_events_;
};

HWND main_window() { return FindWindowW(L"QuorvelWindow", L"Quorvel"); }

std::string statement_of(HWND window) {
  HWND text = FindWindowExW(window, nullptr, L"Static", nullptr);
  return text ? text_of(text) : "";
}

// True only when every bit in `bits` is set, not just any of them.
bool has_ex_style(HWND hwnd, LONG_PTR bits) {
  return (GetWindowLongPtrW(hwnd, GWL_EXSTYLE) & bits) == bits;
}

// Runs 200 posts from the driver thread, then one task that posts from inside the main thread.
TEST(WinShellLoop, TasksRunOnTheMainThreadInPostingOrderAndFailOnceTheLoopHasEnded) {
  ShellRun shell;
  const auto main_id = std::this_thread::get_id();
  std::vector<int> order;
  bool all_on_main = true;
  bool nested_ran_at_once = false;
  int code = shell.run([&](const AppHandle& app) {
    // Every post here is made from the driver thread, so order and all_on_main are only ever
    // written on the main thread.
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(app.post_to_main([&, i] {
        all_on_main = all_on_main && std::this_thread::get_id() == main_id;
        order.push_back(i);
      }));
    }
    // Tasks run in posting order, so once this task has run, all 200 earlier tasks have run too.
    ShellRun::on_main(app, [&] {
      bool ran = false;
      EXPECT_TRUE(app.post_to_main([&] { ran = true; }));
      nested_ran_at_once = ran;
    });
  });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(order[i], i);
  EXPECT_TRUE(all_on_main);
  EXPECT_TRUE(nested_ran_at_once)
      << "a task posted on the main thread runs before the post returns";
  // By now the loop has ended, so a post is refused rather than queued.
  EXPECT_FALSE(shell.handle().post_to_main([] {})) << "the loop has ended";
  // An exit request nobody vetoes produces exactly Ready, ExitRequested and Exit, in that order.
  EXPECT_EQ(shell.run_events(), (std::vector{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested,
                                             RunEvent::Kind::Exit}));
}

TEST(WinShellLoop, AVetoedExitRequestKeepsTheLoopRunningAndTheNextEndsItWithItsCode) {
  ShellRun shell;
  int requests = 0;
  // Vetoes only the first exit request; every later one is let through.
  shell.on_run_event = [&](RunEvent& event) {
    if (event.kind == RunEvent::Kind::ExitRequested && ++requests == 1) event.prevent_exit();
  };
  int code = shell.run([&](const AppHandle& app) {
    app.backend().request_exit(3);
    // requests is written by the run hook on the main thread, so it is read there too, through
    // on_main, while eventually polls.
    ASSERT_TRUE(eventually([&] { return ShellRun::on_main(app, [&] { return requests; }) == 1; }));
    // Still running: the main thread takes tasks.
    EXPECT_TRUE(ShellRun::on_main(app, [] { return true; }));
    // This second request is not vetoed, so the loop ends with 7; posting starts to fail once it
    // has ended.
    app.backend().request_exit(7);
    ASSERT_TRUE(eventually([&] { return !app.post_to_main([] {}); }));
  });
  EXPECT_EQ(code, 7);
}

TEST(WinShellWindows, TheMainWindowSaysPlainlyThatThisBuildCannotShowThePage) {
  ShellRun shell;
  shell.run([&](const AppHandle& app) {
    HWND main = main_window();
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_NE(statement_of(main).find(kStatement), std::string::npos) << statement_of(main);
    RECT client;
    GetClientRect(main, &client);
    EXPECT_EQ(client.right, 780);
    EXPECT_EQ(client.bottom, 520);
    // window_labels is read on the main thread, where backend operations are allowed.
    EXPECT_EQ(ShellRun::on_main(app, [&] { return app.backend().window_labels(); }),
              std::vector<std::string>{"main"});
  });
}

TEST(WinShellWindows, ACloseRequestReachesTheHookWhichHidesTheWindowOffTheTaskbarUntilRestored) {
  ShellRun shell;
  // Runs on the main thread inside the close event: preventing the close keeps the window alive,
  // and hiding it plus skipping the taskbar leave nothing on screen.
  shell.on_window_event = [](const AppHandle& app, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    event.prevent_close();
    EXPECT_TRUE(app.backend().hide_window(event.label));
    EXPECT_TRUE(app.backend().set_skip_taskbar(event.label, true));
  };
  // The steps a tray "open" would take, run together as one main-thread task; unminimize comes
  // first so a minimized window is restored as well as shown.
  auto restore = [](const AppHandle& app) {
    ShellRun::on_main(app, [&] {
      auto& b = app.backend();
      EXPECT_TRUE(b.unminimize_window("main"));
      EXPECT_TRUE(b.show_window("main"));
      EXPECT_TRUE(b.focus_window("main"));
      EXPECT_TRUE(b.set_skip_taskbar("main", false));
    });
  };
  int code = shell.run([&](const AppHandle& app) {
    HWND main = main_window();
    ASSERT_NE(main, nullptr);
    // What the title bar's close button sends.
    PostMessageW(main, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
    // The hook is done once the main thread takes the next task.
    ShellRun::on_main(app, [] {});
    EXPECT_TRUE(IsWindow(main));
    // Skipping the taskbar is seen from outside as the WS_EX_TOOLWINDOW extended style.
    EXPECT_TRUE(has_ex_style(main, WS_EX_TOOLWINDOW)) << "a tool window has no taskbar button";

    restore(app);
    EXPECT_TRUE(IsWindowVisible(main));
    EXPECT_FALSE(has_ex_style(main, WS_EX_TOOLWINDOW));
    // Foreground changes reach the desktop asynchronously, so the check polls.
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == main; }));

    // Minimizing from the driver thread, outside the backend, checks that restore also undoes a
    // minimize it did not make.
    ShowWindow(main, SW_MINIMIZE);
    ASSERT_TRUE(eventually([&] { return IsIconic(main) != FALSE; }));
    restore(app);
    EXPECT_FALSE(IsIconic(main));
    EXPECT_TRUE(IsWindowVisible(main));
  });
  EXPECT_EQ(code, 0);
  auto events = shell.events();
  // The close was reported as CloseRequested but, being prevented, never led to Destroyed.
  EXPECT_NE(std::find(events.begin(), events.end(), "main:0"), events.end()) << "CloseRequested";
  EXPECT_EQ(std::find(events.begin(), events.end(), "main:1"), events.end()) << "not Destroyed";
}

TEST(WinShellWindows, AnUnpreventedCloseDestroysTheWindowAndTheLastWindowsEndAsksToExit) {
  ShellRun shell;
  int code = shell.run([&](const AppHandle& app) {
    // With no hook preventing it, closing the only window destroys it, and that ends the loop with
    // code 0.
    PostMessageW(main_window(), WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !app.post_to_main([] {}); })) << "the loop ends";
  });
  EXPECT_EQ(code, 0);
  auto events = shell.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "main:1"), events.end()) << "Destroyed";
  EXPECT_EQ(main_window(), nullptr);
}

TEST(WinShellWindows, OperationsNameTheWindowTheyMissAndRefuseOtherThreads) {
  ShellRun shell;
  shell.run([&](const AppHandle& app) {
    // Show is asked on the main thread, so the only failure possible is the unknown label, which
    // the error names.
    auto missing = ShellRun::on_main(app, [&] { return app.backend().show_window("nope"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "window not found: nope");
    // Called straight from the driver thread; the backend refuses it, and the window stays
    // visible.
    auto elsewhere = app.backend().hide_window("main");
    ASSERT_FALSE(elsewhere);
    EXPECT_NE(elsewhere.error().find("off the main thread"), std::string::npos);
    EXPECT_TRUE(IsWindowVisible(main_window()));
  });
}

// The tray icon's window as the desktop's notification area shows it.
HWND tray_icon_window() {
  // The icon can belong to any process, so windows of every process are searched, children
  // included.
  for (HWND hwnd : all_windows()) {
    std::wstring name = class_of(hwnd);
    // Matched by the end of the class name, and only while visible, so the icon counts as gone
    // once it is hidden or destroyed.
    if (IsWindowVisible(hwnd) && name.size() >= 9 && name.ends_with(L"tray_icon")) return hwnd;
  }
  return nullptr;
}

POINT tray_icon_point() {
  HWND icon = nullptr;
  // If the icon never shows up, the failure is recorded and r stays zero, so the returned point is
  // (0, 0).
  EXPECT_TRUE(eventually([&] { return (icon = tray_icon_window()) != nullptr; }));
  RECT r{};
  if (icon) GetWindowRect(icon, &r);
  return centre(r);
}

// The tooltip that is up now, whichever process shows it.
std::string tooltip_shown() {
  // The first visible tooltip with any text wins; tooltips with empty text are skipped.
  for (HWND tip : visible_windows_of_class(L"tooltips_class32")) {
    std::string text = text_of(tip);
    if (!text.empty()) return text;
  }
  return {};
}

struct TrayRecord {
  // The menu callback writes items while the driver thread reads taken(), so both go through this
  // mutex.
  std::mutex mutex;
  std::vector<std::string> items;
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return items;
  }
};

// The callback captures `record` by reference, so each test resets the tray on the main thread
// before its record goes out of scope.
std::shared_ptr<TrayIcon> make_tray(const AppHandle& app, TrayRecord& record) {
  return ShellRun::on_main(app, [&] {
    // The fields are positional: an id, the tooltip title "Quorvel", two menu items as id/label
    // pairs, and the id the left-click test expects to receive on a left click.
    TrayIconSpec spec{"quorvel-tray",
                      "Quorvel",
                      {{"tray-open", "Open Quorvel"}, {"tray-exit", "Exit"}},
                      "tray-open",
                      {}};
    auto tray = create_tray_icon(spec, [&](const std::string& id) {
      std::lock_guard lock(record.mutex);
      record.items.push_back(id);
    });
    EXPECT_TRUE(tray) << (tray ? "" : tray.error());
    return tray ? *tray : nullptr;
  });
}

TEST(WinShellTray, TheTooltipIsTheSystemsOwnAndShowsEachTextWholeWithItsDash) {
  ShellRun shell;
  shell.run([&](const AppHandle& app) {
    TrayRecord record;
    auto tray = make_tray(app, record);
    ASSERT_TRUE(tray);
    POINT icon = tray_icon_point();
    // A tooltip comes up when the pointer arrives over the icon.
    ASSERT_TRUE(xdotool("mousemove 640 400"));
    ASSERT_TRUE(xdotool("mousemove " + at(icon)));
    EXPECT_TRUE(eventually([&] { return tooltip_shown() == "Quorvel"; })) << tooltip_shown();
    // Each title carries an em dash (U+2014) as UTF-8; the tooltip must show it whole, not cut
    // short or mangled.
    for (std::string text : {"Quorvel \u2014 recording, 2 upload(s) pending",
                             "Quorvel \u2014 12 upload(s) pending", "Quorvel \u2014 recording"}) {
      ShellRun::on_main(app, [&] { tray->set_title(text); });
      EXPECT_EQ(ShellRun::on_main(app, [&] { return tray->title(); }), text);
      // The tooltip takes the new text when it comes up again.
      ASSERT_TRUE(xdotool("mousemove 640 400"));
      // Waits for the old tooltip to go so the next one is known to carry the new title.
      ASSERT_TRUE(eventually([&] { return tooltip_shown().empty(); }));
      ASSERT_TRUE(xdotool("mousemove " + at(icon)));
      EXPECT_TRUE(eventually([&] { return tooltip_shown() == text; }))
          << "shown: " << tooltip_shown();
    }
    ShellRun::on_main(app, [&] { tray.reset(); });
    // Dropping the last reference removes the icon from the notification area.
    EXPECT_TRUE(eventually([&] { return tray_icon_window() == nullptr; })) << "removed with it";
  });
}

std::vector<std::string> menu_items(HWND menu_window) {
  // MN_GETHMENU asks the menu window for its menu; if that yields null, the loop does not run and
  // the list is empty.
  auto menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
  std::vector<std::string> out;
  for (int i = 0; menu && i < GetMenuItemCount(menu); ++i) {
    wchar_t text[128] = {};
    // Labels longer than 127 characters would come back cut short.
    GetMenuStringW(menu, UINT(i), text, 128, MF_BYPOSITION);
    out.push_back(narrow(text));
  }
  return out;
}

TEST(WinShellTray, ARightClickOpensOneMenuWhoseItemsAnswerTheirIdsAndALeftClickActivates) {
  ShellRun shell;
  shell.run([&](const AppHandle& app) {
    TrayRecord record;
    auto tray = make_tray(app, record);
    ASSERT_TRUE(tray);
    POINT icon = tray_icon_point();

    // "click 3" is the right button.
    ASSERT_TRUE(xdotool("mousemove " + at(icon) + " click 3"));
    HWND menu_window = nullptr;
    ASSERT_TRUE(eventually([&] {
      // The class "#32768" is what this test takes to be an open popup menu.
      auto menus = visible_windows_of_class(L"#32768");
      menu_window = menus.empty() ? nullptr : menus.front();
      return menu_window != nullptr;
    }));
    // The click's other messages are in by the time this task runs (sent
    // ones come first): had one of them opened a menu too, there would be two.
    EXPECT_EQ(ShellRun::on_main(app, [] { return visible_windows_of_class(L"#32768").size(); }), 1u)
        << "one right click, one menu";
    EXPECT_EQ(menu_items(menu_window), (std::vector<std::string>{"Open Quorvel", "Exit"}));
    EXPECT_TRUE(record.taken().empty()) << "the right click opens the menu and nothing else";
    auto menu = reinterpret_cast<HMENU>(SendMessageW(menu_window, MN_GETHMENU, 0, 0));
    RECT exit_item{};
    // The second item, at index 1, is "Exit"; its screen rectangle gives the point to click.
    ASSERT_TRUE(GetMenuItemRect(nullptr, menu, 1, &exit_item));
    ASSERT_TRUE(xdotool("mousemove " + at(centre(exit_item)) + " click 1"));
    ASSERT_TRUE(eventually([&] { return !record.taken().empty(); }));
    // Choosing an item reports only its id, once.
    EXPECT_EQ(record.taken(), std::vector<std::string>{"tray-exit"});
    EXPECT_TRUE(ShellRun::on_main(app, [] { return visible_windows_of_class(L"#32768").empty(); }))
        << "no menu comes after the one chosen from";

    // A plain left click on the icon reports the activation id, "tray-open", so it is appended
    // after "tray-exit".
    ASSERT_TRUE(xdotool("mousemove " + at(icon) + " click 1"));
    ASSERT_TRUE(eventually([&] { return record.taken().size() == 2; }));
    EXPECT_EQ(record.taken(), (std::vector<std::string>{"tray-exit", "tray-open"}));
    EXPECT_TRUE(visible_windows_of_class(L"#32768").empty()) << "a left click opens no menu";
    ShellRun::on_main(app, [&] { tray.reset(); });
  });
}

TEST(WinShellTray, ANotificationIsShownAsTheTrayIconsBalloon) {
  ShellRun shell;
  shell.run([&](const AppHandle& app) {
    const std::string body =
        "Screen locked \u2014 you appear idle. Your recording was saved and queued for upload.";
    // With no tray icon yet there is nowhere to show the balloon, so show_notification returns
    // false.
    EXPECT_FALSE(platform::show_notification("Quorvel", "Recording stopped", body))
        << "no tray icon yet";
    TrayRecord record;
    auto tray = make_tray(app, record);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(platform::notifications_available());
    // From a thread of the program's, as the idle watcher does.
    EXPECT_TRUE(platform::show_notification("Quorvel", "Recording stopped", body));
    // The balloon is found the same way as the tooltip: a visible tooltip window whose text equals
    // the body.
    EXPECT_TRUE(eventually([&] { return tooltip_shown() == body; })) << tooltip_shown();
    ShellRun::on_main(app, [&] { tray.reset(); });
  });
}

// For a monitor at (0,0) of 1280x720 and t=5: top {0,0,1280,5}, bottom {0,715,1280,5}, left
// {0,5,5,710}, right {1275,5,5,710}; the corners belong to top and bottom, so no two strips
// overlap.
std::vector<StripRect> edges_of(const Monitor& m, int t) {
  return {{m.x, m.y, m.width, t},
          {m.x, m.y + m.height - t, m.width, t},
          {m.x, m.y + t, t, m.height - 2 * t},
          {m.x + m.width - t, m.y + t, t, m.height - 2 * t}};
}

// A plain window under the strips that records where it was clicked.
std::atomic<int> target_clicks{0};
// The target is created on the main thread, so its clicks are counted there and read atomically
// from the driver.
LRESULT CALLBACK target_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_LBUTTONDOWN) ++target_clicks;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND make_target(RECT r) {
  WNDCLASSW target_class{};
  target_class.lpfnWndProc = target_proc;
  target_class.hInstance = GetModuleHandleW(nullptr);
  target_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  target_class.lpszClassName = L"QuorvelTestTarget";
  RegisterClassW(&target_class);
  // Sized from the RECT's corners: {0,100,300,300} gives a 300x200 window at (0,100), which takes
  // in the left strip's point (2,200).
  HWND hwnd = CreateWindowExW(0, L"QuorvelTestTarget", L"target", WS_POPUP | WS_VISIBLE, r.left,
                              r.top, r.right - r.left, r.bottom - r.top, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  SetForegroundWindow(hwnd);
  return hwnd;
}

// The strip's colour laid at alpha 235 over what was there, or the colour
// itself where the desktop does not blend layered windows (Wine's virtual
// desktop does not).
bool blended(Screenshot::Pixel before, Screenshot::Pixel after) {
  // A tolerance of 4 per channel allows for rounding in the blend.
  auto close_to = [](int a, int b) { return std::abs(a - b) <= 4; };
  auto laid = [&](int alpha) {
    // Integer blend of the strip's colour over the old pixel; over white at alpha 235, red is
    // (34*235 + 255*20)/255 = 51, green 201, blue 106.
    auto mix = [&](int strip, int under) { return (strip * alpha + under * (255 - alpha)) / 255; };
    return close_to(after.r, mix(34, before.r)) && close_to(after.g, mix(197, before.g)) &&
           close_to(after.b, mix(94, before.b));
  };
  // Alpha 255 leaves just the strip's own colour, (34, 197, 94).
  return laid(235) || laid(255);
}

TEST(WinShellStrips, EveryEdgeOfEveryDisplayIsFramedAndClicksGoThroughToTheWindowUnder) {
  ShellRun shell;
  shell.run([&](const AppHandle& app) {
    constexpr int t = 5;
    // Strips are asked for on every monitor the backend lists, four per monitor.
    auto monitors = ShellRun::on_main(app, [&] { return app.backend().monitors(); });
    ASSERT_FALSE(monitors.empty());
    std::vector<StripRect> rects;
    for (const auto& m : monitors) {
      auto edges = edges_of(m, t);
      rects.insert(rects.end(), edges.begin(), edges.end());
    }
    // The main window out of the way; a plain window where a strip will lie.
    ShellRun::on_main(app, [&] { (void)app.backend().hide_window("main"); });
    // Created through on_main so the target window belongs to the main thread, whose loop delivers
    // its messages.
    HWND target = ShellRun::on_main(app, [] { return make_target({0, 100, 300, 300}); });
    Screenshot before;
    ASSERT_TRUE(eventually([&] {
      before = screenshot();
      // An empty image means import failed or the file had the wrong size, so polling goes on.
      if (before.rgb.empty()) return false;
      auto p = before.at(2, 200);
      // The target's white brush must show at (2,200) before the strips go up, or the
      // before-and-after comparison means nothing.
      return p.r == 255 && p.g == 255 && p.b == 255;
    })) << "the window under the left strip is painted";

    std::unique_ptr<StripSet> strips = ShellRun::on_main(app, [&] {
      auto shown =
          show_strips("QuorvelFrame", rects, {34 / 255.0, 197 / 255.0, 94 / 255.0, 235 / 255.0});
      EXPECT_TRUE(shown) << (shown ? "" : shown.error());
      return shown ? std::move(*shown) : nullptr;
    });
    ASSERT_TRUE(strips);
    auto frames = visible_windows_of_class(L"QuorvelFrame");
    // One window per rectangle.
    EXPECT_EQ(frames.size(), rects.size());
    for (HWND frame : frames) {
      // Only the low 32 bits of the extended style are compared, against a fixed value.
      EXPECT_EQ(GetWindowLongPtrW(frame, GWL_EXSTYLE) & 0xffffffff, 0x080800A8);
      BYTE alpha = 0;
      DWORD flags = 0;
      EXPECT_TRUE(GetLayeredWindowAttributes(frame, nullptr, &alpha, &flags));
      EXPECT_EQ(alpha, 235);
      EXPECT_EQ(flags, DWORD(LWA_ALPHA));
      EXPECT_NE(GetForegroundWindow(), frame) << "a strip never takes the focus";
    }

    // Only each strip's midpoint is sampled, against the same pixel in the earlier screenshot.
    auto framed = [&](const Screenshot& shot, const StripRect& r) {
      POINT mid{r.x + r.width / 2, r.y + r.height / 2};
      return !shot.rgb.empty() && blended(before.at(mid.x, mid.y), shot.at(mid.x, mid.y));
    };
    Screenshot after;
    EXPECT_TRUE(eventually([&] {
      after = screenshot();
      return std::all_of(rects.begin(), rects.end(), [&](auto& r) { return framed(after, r); });
    }));
    for (const auto& r : rects) {
      // Falls back to a zero pixel so the failure message never indexes an empty image.
      auto p =
          after.rgb.empty() ? Screenshot::Pixel{} : after.at(r.x + r.width / 2, r.y + r.height / 2);
      EXPECT_TRUE(framed(after, r)) << "strip at " << r.x << "," << r.y << " " << r.width << "x"
                                    << r.height << " shows " << p.r << "," << p.g << "," << p.b;
    }
    // Just inside the frame nothing changed.
    const auto& m = monitors.front();
    // Each point lies two pixels past the first unframed column or row: m.y+t+2 below the top
    // strip, m.x+t+2 right of the left strip, m.x+m.width-t-3 left of the right strip.
    for (POINT inside :
         {POINT{m.x + m.width / 2, m.y + t + 2}, POINT{m.x + t + 2, m.y + m.height / 2},
          POINT{m.x + m.width - t - 3, m.y + m.height / 2}}) {
      auto a = before.at(inside.x, inside.y), b = after.at(inside.x, inside.y);
      EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b) << inside.x << "," << inside.y;
    }

    // A click on the left strip reaches the window under it.
    ASSERT_TRUE(xdotool("mousemove 2 200 click 1"));
    EXPECT_TRUE(eventually([&] { return target_clicks.load() == 1; }));

    // The target was created on the main thread, and Win32 lets only its creating thread destroy
    // it.
    ShellRun::on_main(app, [&] {
      strips.reset();
      DestroyWindow(target);
    });
    EXPECT_TRUE(visible_windows_of_class(L"QuorvelFrame").empty());
  });
}

TEST(WinShellStrips, ADisplayChangeReachesTheWatchThroughTheStrips) {
  ShellRun shell;
  shell.run([&](const AppHandle& app) {
    std::atomic<int> changes{0};
    std::unique_ptr<StripSet> strips = ShellRun::on_main(app, [&] {
      // The watch is set before the strips exist; the count it touches lives on the driver
      // thread's stack.
      on_displays_changed([&] { ++changes; });
      auto shown = show_strips("QuorvelFrame", {{0, 0, 100, 5}}, {0, 1, 0, 1});
      return shown ? std::move(*shown) : nullptr;
    });
    ASSERT_TRUE(strips);
    // What the system broadcasts to every top-level window after a change.
    DWORD_PTR result = 0;
    // A broadcast reaches every top-level window, the strips included; the timeout keeps a hung
    // window from blocking this send.
    SendMessageTimeoutW(HWND_BROADCAST, WM_DISPLAYCHANGE, 24, MAKELPARAM(1280, 720),
                        SMTO_ABORTIFHUNG, 5000, &result);
    // At least one change, since other windows may answer the broadcast too.
    EXPECT_TRUE(eventually([&] { return changes.load() >= 1; }));
    ShellRun::on_main(app, [&] {
      // The watch is cleared before `changes` goes out of scope, and in the same task that
      // destroys the strips.
      on_displays_changed(nullptr);
      strips.reset();
    });
  });
}

// The shell's own window, which the session's notifications reach.
HWND shell_window() { return FindWindowW(L"QuorvelShell", nullptr); }

// Posts WM_WTSSESSION_CHANGE from a process of its own, as the system would.
void post_session_change_from_another_process(WPARAM change) {
  // The poster program is expected next to this test's executable.
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::filesystem::path poster =
      std::filesystem::path(self).parent_path() / "quorvel_post_session_change.exe";
  // The path is quoted in case it has spaces, then the change number follows; CreateProcessW needs
  // a writable command line, hence line.data().
  std::wstring line = L"\"" + poster.wstring() + L"\" " + std::to_wstring(change);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(poster.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &si, &pi));
  // Waits for the poster to finish, so the message has been posted when this returns.
  WaitForSingleObject(pi.hProcess, INFINITE);
  // Starts as 1 so a failed GetExitCodeProcess does not pass as success; the poster exits 2, 3 or
  // 4 on its own failures.
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(code, 0u);
}

TEST(WinShellSession, ALockReportedToTheShellsWindowCountsAsLockedUntilTheUnlock) {
  ShellRun shell;
  shell.run([&](const AppHandle&) {
    ASSERT_NE(shell_window(), nullptr);
    // Before any report the desktop counts as unlocked.
    EXPECT_FALSE(platform::input_desktop_locked());
    post_session_change_from_another_process(7);  // WTS_SESSION_LOCK
    EXPECT_TRUE(eventually([] { return platform::input_desktop_locked(); }));
    post_session_change_from_another_process(8);  // WTS_SESSION_UNLOCK
    EXPECT_TRUE(eventually([] { return !platform::input_desktop_locked(); }));
  });
}

}  // namespace
}  // namespace quorvel::shell
