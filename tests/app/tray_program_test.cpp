// The real program's tray, driven as a panel would drive it: the window
// closed to the tray comes back through "Open Quorvel", and "Exit" ends the
// program with code 0 without destroying what its threads use.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/child_process.hpp"
#include "app/sni_client.hpp"
#include "platform/fake_dbus_service.hpp"
#include "support/desktop_probe.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quorvel::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartLimit = 60s;

std::uint16_t free_port() { return testing::free_loopback_port(); }

std::vector<Window> shown_windows(Display* display, pid_t pid) {
  return testing::mapped_windows_of(display, pid);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

TEST(TrayProgram, OpenBringsTheHiddenWindowBackAndExitEndsWithCodeZero) {
  testing::FakeDbusService watcher("org.kde.StatusNotifierWatcher", {"/StatusNotifierWatcher"},
                                   testing::kWatcherXml,
                                   [](const testing::DbusCall&) { return g_variant_new("()"); });
  ASSERT_TRUE(watcher.owned());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  char pattern[] = "/tmp/quorvel-tray-program-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path root = pattern;
  // The probe tells whether the exit tore down static objects (hook tables,
  // the tray registry) that detached threads may still be calling.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  testing::ChildProcess program(QUORVEL_PROGRAM, {},
                                {{"QUORVEL_SINGLE_INSTANCE_PORT", std::to_string(free_port())},
                                 {"XDG_DATA_HOME", (root / "data").string()},
                                 {"LD_PRELOAD", EXIT_PROBE},
                                 {"ASAN_OPTIONS", asan_options}});

  ASSERT_TRUE(watcher.wait_for_calls(1, kStartLimit)) << program.output();
  auto registration = watcher.calls()[0];
  const gchar* item_path = nullptr;
  g_variant_get(registration.args, "(&s)", &item_path);
  testing::SniClient tray(registration.sender, item_path);
  ASSERT_TRUE(tray.ok());
  EXPECT_EQ(tray.property("Id"), "quorvel-tray");
  EXPECT_EQ(tray.property("Title"), "Quorvel");
  // The program's window icon, as a PNG the panel can load by name.
  auto icon = tray.property("IconName");
  EXPECT_FALSE(icon.empty());
  EXPECT_TRUE(fs::is_regular_file(fs::path(tray.property("IconThemePath")) / (icon + ".png")));

  ASSERT_TRUE(
      eventually([&] { return !shown_windows(display, program.pid()).empty(); }, kStartLimit))
      << program.output();
  testing::request_window_close(display, shown_windows(display, program.pid()).front());
  ASSERT_TRUE(eventually([&] { return shown_windows(display, program.pid()).empty(); }));
  EXPECT_EQ(program.wait_exit(1s), std::nullopt) << "closing the window ends nothing";

  tray.click("Open Quorvel");
  EXPECT_TRUE(eventually([&] { return !shown_windows(display, program.pid()).empty(); }))
      << program.output();

  tray.click("Exit");
  EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
  EXPECT_EQ(program.output().find("exit-probe"), std::string::npos) << program.output();
  XCloseDisplay(display);
  // The web view's helper processes may still be writing their storage as
  // the program goes: the folder is removed until they are done.
  EXPECT_TRUE(eventually([&] {
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return !fs::exists(root, ignored);
  }));
}

}  // namespace
}  // namespace quorvel::app
