// A session bus that goes away and comes back at the same address, under a
// running lock poll: the process lives on and the poll sees the lock again.
// A process of its own with a bus of its own, since the poll keeps its bus
// connections.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/fake_dbus_service.hpp"
#include "platform/notifications.hpp"
#include "platform/session_lock.hpp"
#include "support/eventually.hpp"
#include "support/private_bus.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

using testing::FakeDbusService;

constexpr const char* kSaver = "org.freedesktop.ScreenSaver";

std::unique_ptr<FakeDbusService> locked_screen_saver() {
  return std::make_unique<FakeDbusService>(
      kSaver, std::vector<std::string>{"/org/freedesktop/ScreenSaver"},
      "<node><interface name='org.freedesktop.ScreenSaver'><method name='GetActive'>"
      "<arg type='b' direction='out'/></method></interface></node>",
      FakeDbusService::PlainHandler([](const std::string&, const std::string&, GVariant*)
                                        -> GVariant* { return g_variant_new("(b)", TRUE); }));
}

std::unique_ptr<FakeDbusService> notification_service() {
  return std::make_unique<FakeDbusService>(
      "org.freedesktop.Notifications", std::vector<std::string>{"/org/freedesktop/Notifications"},
      R"(<node><interface name="org.freedesktop.Notifications">
      <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="i" direction="in"/><arg type="u" direction="out"/></method></interface></node>)",
      FakeDbusService::PlainHandler([](const std::string&, const std::string&, GVariant*)
                                        -> GVariant* { return g_variant_new("(u)", 1u); }));
}

// What GIO schedules on the default main context runs, as under the
// program's main loop: the closing of a connection whose bus went among it.
class DefaultLoop {
 public:
  DefaultLoop()
      : loop_(g_main_loop_new(nullptr, FALSE)), thread_([this] { g_main_loop_run(loop_); }) {}
  DefaultLoop(const DefaultLoop&) = delete;
  DefaultLoop& operator=(const DefaultLoop&) = delete;
  ~DefaultLoop() {
    g_main_context_invoke(
        nullptr,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_main_loop_unref(loop_);
  }

 private:
  GMainLoop* loop_;
  std::thread thread_;
};

TEST(SessionLock, ALockIsSeenAgainAfterTheSessionBusRestarts) {
  const testing::TempDir folder("/tmp");
  ASSERT_TRUE(folder.ok());
  const std::filesystem::path& dir = folder.path();
  const std::string socket = (dir / "bus").string();
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  // No system bus: the host's logind stays out of the answers.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
  DefaultLoop loop;

  auto bus = std::make_unique<testing::PrivateBus>(socket);
  ASSERT_TRUE(bus->running());
  auto saver = locked_screen_saver();
  ASSERT_TRUE(saver->owned());
  ASSERT_TRUE(testing::eventually([] { return input_desktop_locked(); }));
  {
    auto notifications = notification_service();
    ASSERT_TRUE(notifications->owned());
    EXPECT_TRUE(show_notification("Quorvel", "t", "b").ok());
  }

  bus->stop();
  EXPECT_FALSE(input_desktop_locked()) << "no bus: nothing says locked";
  EXPECT_FALSE(show_notification("Quorvel", "t", "b").ok());
  saver.reset();

  bus = std::make_unique<testing::PrivateBus>(socket);
  ASSERT_TRUE(bus->running());
  saver = locked_screen_saver();
  ASSERT_TRUE(saver->owned());
  EXPECT_TRUE(testing::eventually([] { return input_desktop_locked(); }))
      << "the poll stayed on the bus that went";
  auto notifications = notification_service();
  ASSERT_TRUE(notifications->owned());
  EXPECT_TRUE(show_notification("Quorvel", "t", "b").ok()) << "notifications stayed on the old bus";

  notifications.reset();
  saver.reset();
  bus.reset();
}

}  // namespace
}  // namespace quorvel::platform
