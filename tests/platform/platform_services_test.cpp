// Lock state, display state and notifications against fakes on the private
// session bus and the private X server.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/display_state.hpp"
#include "platform/fake_dbus_service.hpp"
#include "platform/notifications.hpp"
#include "platform/session_lock.hpp"
#include "support/eventually.hpp"
#include "support/mate_screen_saver.hpp"

namespace quorvel::platform {
namespace {

using testing::FakeDbusService;

// The GetActive interface each screen saver serves, under its own name.
std::string screen_saver_xml(const std::string& interface) {
  return "<node><interface name='" + interface +
         "'><method name='GetActive'><arg type='b' direction='out'/></method></interface></node>";
}

constexpr const char* kPropertiesXml = R"(<node><interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
  <arg type="v" direction="out"/></method></interface></node>)";

constexpr const char* kNotificationsXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
  <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
  <arg type="u" direction="out"/></method></interface></node>)";

// The logind lookup goes to the system bus; pointing it at the private
// session bus lets a fake stand in for logind, and keeps the host's out.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(session, nullptr) << "run under with-session";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", session, 1);
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// The poll learns of savers from their owner changes, which the bus sends on
// the process's shared connection. A round trip on that connection after the
// fake took its name brings the change in before the test polls.
bool owner_change_seen(const char* name) { return testing::session_name_has_owner(name); }

TEST(SessionLock, OnlyAPositiveAnswerCountsAsLocked) {
  EXPECT_FALSE(input_desktop_locked()) << "no lock service at all";

  struct Case {
    const char* name;  // bus name and interface
    const char* path;
    std::optional<bool> answer;  // nullopt: an error reply
    bool locked;
  };
  const Case cases[] = {
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", true, true},
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", false, false},
      {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", std::nullopt, false},
      {"org.freedesktop.ScreenSaver", "/ScreenSaver", true, true},
      {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", true, true},
      {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", std::nullopt, false},
      {"org.mate.ScreenSaver", "/org/mate/ScreenSaver", false, false},
      {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", true, true},
      {"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", false, false},
      {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", true, true},
      {"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.name) + " at " + c.path + " answering " +
                             (c.answer ? (*c.answer ? "true" : "false") : "an error");
    FakeDbusService fake(c.name, {c.path}, screen_saver_xml(c.name),
                         [&](const testing::DbusCall&) -> GVariant* {
                           if (!c.answer) return nullptr;
                           return g_variant_new("(b)", *c.answer);
                         });
    ASSERT_TRUE(fake.owned()) << what;
    ASSERT_TRUE(owner_change_seen(c.name)) << what;
    EXPECT_EQ(input_desktop_locked(), c.locked) << what;
  }
}

// With no saver on the bus a poll asks the bus nothing: the names are
// watched, and only the first poll lists them. A saver that comes later is
// asked, one that went is not.
TEST(SessionLock, PollsWatchNamesInsteadOfListingThem) {
  EXPECT_FALSE(input_desktop_locked());
  testing::BusCallCounter lists("org.freedesktop.DBus", "ListNames");
  testing::BusCallCounter asks("org.gnome.ScreenSaver", "GetActive");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(input_desktop_locked());
  {
    FakeDbusService gnome(
        "org.gnome.ScreenSaver", {"/org/gnome/ScreenSaver"},
        screen_saver_xml("org.gnome.ScreenSaver"),
        [](const testing::DbusCall&) -> GVariant* { return g_variant_new("(b)", true); });
    ASSERT_TRUE(gnome.owned());
    ASSERT_TRUE(owner_change_seen("org.gnome.ScreenSaver"));
    EXPECT_TRUE(input_desktop_locked()) << "a saver that came later";
  }
  ASSERT_FALSE(owner_change_seen("org.gnome.ScreenSaver"));
  EXPECT_FALSE(input_desktop_locked()) << "a saver that went";
  // A listing of the test's own after the polls: once the monitor has seen
  // it, it has seen every one the polls sent before it.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* names = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (names) g_variant_unref(names);
  g_object_unref(bus);
  ASSERT_TRUE(testing::wait_until([&] { return lists.count() >= 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(lists.count(), 1) << "the polls listed the bus names";
  EXPECT_EQ(asks.count(), 1) << "only the poll while the saver was there asks it";
}

// The savers are asked side by side within one time limit: one that is slow
// to answer neither hides another's answer nor holds up the poll for long.
TEST(SessionLock, SaversAreAskedTogether) {
  FakeDbusService* mate_ptr = nullptr;
  FakeDbusService gnome("org.gnome.ScreenSaver", {"/org/gnome/ScreenSaver"},
                        screen_saver_xml("org.gnome.ScreenSaver"),
                        [&](const testing::DbusCall&) -> GVariant* {
                          // Answers only once the other saver has been asked too.
                          mate_ptr->wait_for_calls(1, std::chrono::seconds(5));
                          return g_variant_new("(b)", true);
                        });
  FakeDbusService mate(
      "org.mate.ScreenSaver", {"/org/mate/ScreenSaver"}, screen_saver_xml("org.mate.ScreenSaver"),
      [&](const testing::DbusCall&) -> GVariant* { return g_variant_new("(b)", false); });
  mate_ptr = &mate;
  ASSERT_TRUE(gnome.owned());
  ASSERT_TRUE(mate.owned());
  ASSERT_TRUE(owner_change_seen("org.gnome.ScreenSaver"));
  ASSERT_TRUE(owner_change_seen("org.mate.ScreenSaver"));
  EXPECT_TRUE(input_desktop_locked());
}

// Only savers that are on the bus are asked: none is started for the
// question, though the real one here could be started on demand.
TEST(SessionLock, RealMateScreenSaver) {
  if (auto missing = testing::mate_screen_saver_missing(); !missing.empty())
    GTEST_SKIP() << missing;
  ASSERT_TRUE(testing::give_bus_service("org.mate.ScreenSaver",
                                        std::string(testing::kMateScreenSaver) + " --no-daemon"));
  EXPECT_FALSE(input_desktop_locked());
  EXPECT_FALSE(testing::session_name_has_owner("org.mate.ScreenSaver"))
      << "the poll started the screen saver";
  testing::MateScreenSaver saver;
  ASSERT_TRUE(saver.running());
  EXPECT_FALSE(input_desktop_locked()) << "running, not locked";
  saver.lock();
  // The saver may take a while to tell its bus clients after its command did.
  EXPECT_TRUE(testing::eventually([] { return input_desktop_locked(); })) << "locked";
}

TEST(SessionLock, LogindLockedHintOfTheOwnSession) {
  bool hint = true;
  FakeDbusService logind("org.freedesktop.login1", {"/org/freedesktop/login1/session/auto"},
                         kPropertiesXml, [&](const testing::DbusCall& call) -> GVariant* {
                           const gchar* iface = nullptr;
                           const gchar* property = nullptr;
                           g_variant_get(call.args, "(&s&s)", &iface, &property);
                           if (call.method != "Get" ||
                               std::string(iface) != "org.freedesktop.login1.Session" ||
                               std::string(property) != "LockedHint") {
                             return nullptr;
                           }
                           return g_variant_new("(v)", g_variant_new_boolean(hint));
                         });
  ASSERT_TRUE(logind.owned());
  EXPECT_TRUE(input_desktop_locked());
  hint = false;
  EXPECT_FALSE(input_desktop_locked());
}

TEST(Notifications, NotifySendsTitleAndBody) {
  EXPECT_FALSE(notifications_available());
  EXPECT_FALSE(show_notification("Quorvel", "t", "b").ok()) << "no service answers";

  bool refuse = false;
  FakeDbusService service("org.freedesktop.Notifications", {"/org/freedesktop/Notifications"},
                          kNotificationsXml, [&](const testing::DbusCall&) -> GVariant* {
                            return refuse ? nullptr : g_variant_new("(u)", 7u);
                          });
  ASSERT_TRUE(service.owned());
  EXPECT_TRUE(notifications_available());

  const std::string body =
      "Screen locked \u2014 you appear idle. Your recording was saved and queued for upload.";
  ASSERT_TRUE(show_notification("Quorvel", "Recording stopped", body).ok());
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "Notify");
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *text = nullptr;
  guint32 replaces = 99;
  g_variant_get_child(calls[0].args, 0, "&s", &app);
  g_variant_get_child(calls[0].args, 1, "u", &replaces);
  g_variant_get_child(calls[0].args, 2, "&s", &icon);
  g_variant_get_child(calls[0].args, 3, "&s", &summary);
  g_variant_get_child(calls[0].args, 4, "&s", &text);
  EXPECT_STREQ(app, "Quorvel");
  EXPECT_EQ(replaces, 0u);
  EXPECT_STREQ(summary, "Recording stopped");
  EXPECT_EQ(std::string(text), body);

  refuse = true;
  auto refused = show_notification("Quorvel", "t", "b");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("fake refused"), std::string::npos) << refused.error();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

void xset(const char* args) {
  std::string command = std::string("xset ") + args;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(DisplayState, FollowsTheScreenSaverOfTheXServer) {
  EXPECT_FALSE(display_state_known().load());
  EXPECT_EQ(console_display_state().load(), 1u);

  xset("s reset");
  register_display_notifications();
  register_display_notifications();  // a second registration changes nothing
  ASSERT_TRUE(wait_until([] { return display_state_known().load(); }, std::chrono::seconds(60)));
  EXPECT_EQ(console_display_state().load(), 1u);

  xset("s activate");
  EXPECT_TRUE(
      wait_until([] { return console_display_state().load() == 0; }, std::chrono::seconds(60)));
  xset("s reset");
  EXPECT_TRUE(
      wait_until([] { return console_display_state().load() == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(display_state_known().load());
}

// The display's power level is read only while a recording holds the gate:
// before the first recording, between recordings and after the last one the
// poller is parked and reads nothing.
TEST(DisplayPollGate, ReadsOnlyWhileHeld) {
  PollGate gate;
  std::atomic<int> reads{0};
  std::thread poller([&] {
    while (gate.next_read(std::chrono::milliseconds(1))) ++reads;
  });
  ASSERT_TRUE(wait_until([&] { return gate.parked(); }, std::chrono::seconds(60)));
  EXPECT_EQ(reads.load(), 0);

  for (int recording = 0; recording < 2; ++recording) {
    gate.hold();
    const int before = reads.load();
    ASSERT_TRUE(wait_until([&] { return reads.load() >= before + 3; }, std::chrono::seconds(60)));
    gate.release();
    ASSERT_TRUE(wait_until([&] { return gate.parked(); }, std::chrono::seconds(60)));
    const int parked_at = reads.load();
    EXPECT_EQ(static_cast<std::uint64_t>(parked_at), gate.reads());
    // Parked means waiting for a holder: no further read is granted meanwhile.
    EXPECT_TRUE(gate.parked());
    EXPECT_EQ(gate.reads(), static_cast<std::uint64_t>(parked_at));
  }
  gate.stop();
  poller.join();
}

}  // namespace
}  // namespace quorvel::platform
