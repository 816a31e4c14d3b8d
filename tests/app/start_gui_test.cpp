// The real program under a private X display and session bus: start-up,
// single instance and the exit veto, observed from outside through X.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "support/desktop_probe.hpp"
#include "support/private_bus.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ChildProcess;

constexpr auto kStartLimit = 60s;
constexpr auto kRestoreLimit = 20s;

std::uint16_t free_port() { return testing::free_loopback_port(); }

// The test's own connection to the display the program runs on.
class XView {
 public:
  // Windows of the program come and go while the test looks at them; a
  // request on one that just went must not end the test.
  XView() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XView() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  // Top-level windows of process `pid` that are on screen.
  std::vector<Window> shown_windows(pid_t pid) { return testing::mapped_windows_of(display_, pid); }

  bool wait_shown(pid_t pid, bool shown, std::chrono::milliseconds limit = kStartLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (shown_windows(pid).empty() != shown) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // A window of the test's own, mapped above everything and focused.
  Window cover() {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1280, 720, 0, 0, 0);
    XMapRaised(display_, w);
    XSync(display_, False);
    XSetInputFocus(display_, w, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
    return w;
  }

  // Whether `ours` is stacked above `other` and holds the keyboard focus.
  bool in_front(Window ours, Window other) {
    XSync(display_, False);
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count);
    int ours_at = -1, other_at = -1;
    for (unsigned i = 0; i < count; ++i) {  // bottom to top
      if (children[i] == ours) ours_at = int(i);
      if (children[i] == other) other_at = int(i);
    }
    if (children) XFree(children);
    Window focus;
    int revert;
    XGetInputFocus(display_, &focus, &revert);
    // The focus may sit on a child of the top-level window.
    for (Window w = focus; w != 0 && w != PointerRoot && w != DefaultRootWindow(display_);) {
      if (w == ours) return ours_at > other_at;
      Window* kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(display_, w, &root_return, &parent, &kids, &n)) break;
      if (kids) XFree(kids);
      w = parent;
    }
    return false;
  }

  bool wait_in_front(Window ours, Window other, std::chrono::milliseconds limit = kRestoreLimit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (in_front(ours, other)) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Takes the window off the screen behind the program's back, as another
  // program or the desktop might.
  void unmap(Window w) {
    XUnmapWindow(display_, w);
    XSync(display_, False);
  }

  // Width and height of a window, and of the screen, in device pixels.
  std::pair<int, int> size(Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(display_, w, &a)) return {0, 0};
    return {a.width, a.height};
  }
  std::pair<int, int> screen_size() {
    return {DisplayWidth(display_, DefaultScreen(display_)),
            DisplayHeight(display_, DefaultScreen(display_))};
  }

  // The window manager's close button: WM_DELETE_WINDOW.
  void request_close(Window w) { testing::request_window_close(display_, w); }

 private:
  Display* display_;
};

class StartGui : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-start-gui-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    env_ = {{"QUORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_port())},
            {"XDG_DATA_HOME", (root_ / "data").string()}};
    ASSERT_TRUE(x_.ok()) << "no display";
  }
  // The web view's helper processes may still be writing their storage as
  // the program goes: the folder is removed again until they are done, and
  // a failure never fails the test.
  void TearDown() override {
    for (int attempt = 0; attempt < 30; ++attempt) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
      if (!fs::exists(root_, ignored)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  std::unique_ptr<ChildProcess> launch() {
    return std::make_unique<ChildProcess>(QUORVEL_PROGRAM, std::vector<std::string>{}, env_);
  }
  fs::path data_dir() const { return root_ / "data" / "com.venno.quorvel-desktop"; }

  // Starts the first instance and waits until its guard holds the port.
  std::unique_ptr<ChildProcess> start_first() {
    auto first = launch();
    EXPECT_TRUE(x_.wait_shown(first->pid(), true)) << first->output();
    // The data folder is made right after the guard is taken.
    auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!fs::is_directory(data_dir()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::is_directory(data_dir()));
    return first;
  }

  void second_launch_exits_zero(ChildProcess& first) {
    auto second = launch();
    EXPECT_EQ(second->wait_exit(kStartLimit), 0) << second->output();
    EXPECT_EQ(first.wait_exit(0ms), std::nullopt) << "the first instance ended";
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  XView x_;
};

// At 200 % scaling the test's 1280 x 720 screen is 640 x 360 units, less than the
// window's 780 x 520 and its 720 x 480 minimum: the window must still fit on it.
TEST_F(StartGui, AtTwiceTheScaleTheWindowOpensNoLargerThanTheScreen) {
  env_["GDK_SCALE"] = "2";
  auto program = launch();
  ASSERT_TRUE(x_.wait_shown(program->pid(), true)) << program->output();
  const auto [screen_width, screen_height] = x_.screen_size();
  for (Window w : x_.shown_windows(program->pid())) {
    const auto [width, height] = x_.size(w);
    EXPECT_GT(width, 0);
    EXPECT_LE(width, screen_width);
    EXPECT_LE(height, screen_height);
  }
}

TEST_F(StartGui, SecondLaunchExitsZeroAndBringsTheWindowBack) {
  auto first = start_first();
  auto shown = x_.shown_windows(first->pid());
  ASSERT_EQ(shown.size(), 1u);
  const Window main_window = shown.front();

  // Behind another window and without focus: the launch raises and focuses it.
  Window other = x_.cover();
  ASSERT_FALSE(x_.in_front(main_window, other));
  second_launch_exits_zero(*first);
  EXPECT_TRUE(x_.wait_in_front(main_window, other));

  // Unmapped by someone else, as a window manager minimises: the next launch brings it back.
  for (auto w : x_.shown_windows(first->pid())) x_.unmap(w);
  ASSERT_TRUE(x_.wait_shown(first->pid(), false));
  second_launch_exits_zero(*first);
  EXPECT_TRUE(x_.wait_shown(first->pid(), true, kRestoreLimit)) << first->output();
}

TEST_F(StartGui, AWindowClosedToTheTrayComesBackOnTheNextLaunch) {
  auto first = start_first();
  auto shown = x_.shown_windows(first->pid());
  ASSERT_FALSE(shown.empty());
  x_.request_close(shown.front());
  ASSERT_TRUE(x_.wait_shown(first->pid(), false));
  // Closing ends nothing.
  EXPECT_EQ(first->wait_exit(2s), std::nullopt) << first->output();
  second_launch_exits_zero(*first);
  EXPECT_TRUE(x_.wait_shown(first->pid(), true, kRestoreLimit)) << first->output();
}

// The session bus goes away and a new one comes up at the same address, as
// when the desktop's bus restarts: the program lives on.
TEST_F(StartGui, TheProgramOutlivesARestartOfItsSessionBus) {
  const std::string socket = (root_ / "bus").string();
  auto bus = std::make_unique<testing::PrivateBus>(socket);
  ASSERT_TRUE(bus->running());
  env_["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  auto first = start_first();
  bus->stop();
  bus = std::make_unique<testing::PrivateBus>(socket);
  ASSERT_TRUE(bus->running());
  // The window comes back through the first instance's main loop, which by
  // then has long handled the closing of its connections to the old bus.
  for (auto w : x_.shown_windows(first->pid())) x_.unmap(w);
  ASSERT_TRUE(x_.wait_shown(first->pid(), false));
  second_launch_exits_zero(*first);
  EXPECT_TRUE(x_.wait_shown(first->pid(), true, kRestoreLimit)) << first->output();
}

TEST_F(StartGui, DataFolderThatCannotBeMadeEndsStartUp) {
  fs::create_directories(root_ / "data");
  std::ofstream(data_dir()) << "not a folder";
  auto program = launch();
  EXPECT_EQ(program->wait_exit(kStartLimit), 101);
  EXPECT_NE(
      program->output().find(
          "Failed to setup app: error encountered during setup hook: File exists (os error 17)"),
      std::string::npos)
      << program->output();
}

// A relative XDG_DATA_HOME counts for nothing, for the program and for its
// web view alike: the page's storage lies beside the queue and the settings,
// not under the folder the program was launched from.
TEST_F(StartGui, TheWebViewKeepsItsDataInTheProgramsDataFolder) {
  const auto home = root_ / "home", launched_in = root_ / "launched-in";
  fs::create_directories(home);
  fs::create_directories(launched_in);
  env_["XDG_DATA_HOME"] = "relative/dir";
  env_["HOME"] = home.string();
  env_["XDG_CACHE_HOME"] = (home / ".cache").string();
  const auto data = home / ".local" / "share" / "com.venno.quorvel-desktop";
  // An earlier run's cache, left open to others.
  const auto cache = home / ".cache" / "com.venno.quorvel-desktop" / "webview";
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const auto before = fs::current_path();
  fs::current_path(launched_in);  // the program starts in the test's cwd
  auto program = launch();
  fs::current_path(before);
  EXPECT_TRUE(x_.wait_shown(program->pid(), true)) << program->output();
  auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (!fs::is_directory(data / "pending") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::is_directory(data / "pending")) << program->output();
  EXPECT_TRUE(fs::is_directory(data / "webview")) << program->output();
  EXPECT_FALSE(fs::exists(launched_in / "relative")) << program->output();
  // The web view's folders are as private as the data folder.
  for (const auto& dir : {data / "webview", cache})
    EXPECT_EQ(fs::status(dir).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << dir;
}

}  // namespace
}  // namespace quorvel::app
