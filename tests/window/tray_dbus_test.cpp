// The tray icon as a desktop's panel sees it: the item registers with a
// StatusNotifierWatcher, its menu is read and clicked over dbusmenu, and its
// title carries the tooltip.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app/exit.hpp"
#include "app/flags.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "platform/fake_dbus_service.hpp"
#include "window/gtk_loop_backend.hpp"

namespace quorvel::app {
namespace {

using testing::FakeDbusService;
using testing::GtkLoopBackend;

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  </interface></node>)";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Polls the predicate every 10 ms, up to 300 times (about three seconds), then checks once more so
// that a condition which became true during the last sleep still passes. Tray work and D-Bus
// replies arrive asynchronously, so the tests wait with this helper rather than checking once.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// All tests share one tray, app and client connection, held in static members that SetUpTestSuite
// sets once. Each test therefore sees the state that earlier tests left behind.
class TrayOverDbus : public ::testing::Test {
 protected:
  // The watcher must own its name before the tray is created, so that the item's registration call
  // reaches it. The work sources are installed before the tray exists, so the tray's tooltip reads
  // the test's atomics from the start.
  static void SetUpTestSuite() {
    watcher = new FakeDbusService("org.kde.StatusNotifierWatcher", {"/StatusNotifierWatcher"},
                                  kWatcherXml,
                                  [](const testing::DbusCall&) { return g_variant_new("()"); });
    ASSERT_TRUE(watcher->owned());

    // Each source reads the static atomics, so a test changes the tooltip's inputs by storing into
    // status or pending. A negative pending count maps to nullopt, which means there is no upload
    // state.
    auto& sources = work_sources();
    sources.recording_status = [](const shell::AppHandle&) { return status.load(); };
    sources.is_recording_active = [](const shell::AppHandle&) { return false; };
    sources.pending_jobs = [](const shell::AppHandle&) -> std::optional<std::uint64_t> {
      long long n = pending.load();
      if (n < 0) return std::nullopt;
      return std::uint64_t(n);
    };

    // The app and backend are allocated on the heap and never freed, so they outlive every test.
    // keep holds the shared_ptr, which keeps the raw backend pointer valid.
    auto made = testing::make_gtk_app();
    app = new shell::AppHandle(made.first);
    keep = new std::shared_ptr<GtkLoopBackend>(made.second);
    backend = made.second.get();
    backend->on_ui([] { backend->add_window("main"); });
    auto created = backend->on_ui([] { return create_tray(*app).ok(); });
    ASSERT_TRUE(created);

    // The watcher records the sender's unique bus name. That name becomes item_owner, the
    // destination for every later call, and the one string argument is the item's object path.
    ASSERT_TRUE(watcher->wait_for_calls(1)) << "the item registers with the watcher";
    auto call = watcher->calls()[0];
    ASSERT_EQ(call.method, "RegisterStatusNotifierItem");
    item_owner = call.sender;
    const gchar* path = nullptr;
    // "&s" borrows the string from call.args, so it is copied into item_path at once.
    g_variant_get(call.args, "(&s)", &path);
    item_path = path;

    // A second connection to the session bus, so the tray is reached from outside its own
    // connection. The flags make it authenticate and register with the bus daemon, which gives it
    // a name of its own.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    client = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    ASSERT_NE(client, nullptr);
    // ASSERT_* returns early from this function. ready is therefore true only when every step
    // above passed.
    ready = true;
  }

  // A failed suite set-up must fail every test, not skip it.
  void SetUp() override { ASSERT_TRUE(ready) << "the tray could not be set up"; }

  // Blocking call to the item's owner with a 5000 ms timeout. A failed call adds a non-fatal
  // failure and returns null, so callers check the result before unreffing it. The caller owns the
  // reply.
  static GVariant* call(const std::string& path, const char* iface, const char* method,
                        GVariant* params) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(client, item_owner.c_str(), path.c_str(), iface,
                                                  method, params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  5000, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << method << ": " << (error ? error->message : "?");
      g_clear_error(&error);
    }
    return reply;
  }

  // Properties.Get replies with (v), and the inner value is read as a string. The function returns
  // an empty string when the call fails.
  static std::string item_property_string(const char* name) {
    GVariant* reply = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kItemInterface, name));
    if (!reply) return "";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  // The menu's top-level items: label to dbusmenu id.
  static std::map<std::string, int> menu_items() {
    std::map<std::string, int> items;
    // The item's Menu property names the dbusmenu object path. GetLayout(0, -1, []) asks for the
    // root, to any depth, with all properties. The reply is (u(ia{sv}av)): child 1 is the root
    // layout and its child 2 is the array of boxed children.
    GVariant* reply = call(item_property_string("Menu"), "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return items;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      // Items with no label are skipped. If two items share a label, the later id wins.
      if (g_variant_lookup(props, "label", "&s", &label)) items[label] = id;
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return items;
  }

  // The id is looked up by label on every click, so no id is reused across layout changes. The
  // event is "clicked" with int32 0 as its data and 0 as its timestamp.
  static void click(const std::string& label) {
    auto items = menu_items();
    ASSERT_EQ(items.count(label), 1u) << label;
    GVariant* reply = call(item_property_string("Menu"), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", items[label], "clicked",
                                         g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  }

  // Tests compare against a count taken before they act, because earlier tests may already have
  // shown the window.
  static std::size_t show_count() {
    auto ops = backend->window_ops();
    return std::count(ops.begin(), ops.end(), "show:main");
  }

  static inline bool ready = false;
  static inline FakeDbusService* watcher = nullptr;
  static inline shell::AppHandle* app = nullptr;
  static inline std::shared_ptr<GtkLoopBackend>* keep = nullptr;
  static inline GtkLoopBackend* backend = nullptr;
  static inline GDBusConnection* client = nullptr;
  static inline std::string item_owner, item_path;
  static inline std::atomic<RecordingStatus> status{RecordingStatus::Idle};
  static inline std::atomic<long long> pending{-1};
};

TEST_F(TrayOverDbus, ItemRegistersWithItsIdTitleAndTwoMenuItems) {
  EXPECT_EQ(item_path, "/org/ayatana/NotificationItem/quorvel_tray");
  EXPECT_EQ(item_property_string("Id"), "quorvel-tray");
  EXPECT_EQ(item_property_string("Title"), "Quorvel");
  auto items = menu_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.count("Open Quorvel"), 1u);
  EXPECT_EQ(items.count("Exit"), 1u);
  EXPECT_LT(items["Open Quorvel"], items["Exit"]) << "listed in this order";
}

TEST_F(TrayOverDbus, OpenAndSecondaryActivationShowTheWindow) {
  // Both flags are set first, so the expectations below prove that the click clears them.
  hidden_to_tray.exchange(true);
  exit_when_idle.exchange(true);
  auto before = show_count();
  click("Open Quorvel");
  EXPECT_TRUE(eventually([&] { return show_count() == before + 1; }));
  EXPECT_FALSE(hidden_to_tray.load());
  EXPECT_FALSE(exit_when_idle.load());

  hidden_to_tray.exchange(true);
  // SecondaryActivate at (0, 0) must also show the window, which raises the count to before + 2.
  GVariant* reply = call(item_path, kItemInterface, "SecondaryActivate", g_variant_new("(ii)", 0, 0));
  if (reply) g_variant_unref(reply);
  EXPECT_TRUE(eventually([&] { return show_count() == before + 2; }));
  EXPECT_FALSE(hidden_to_tray.load());
}

TEST_F(TrayOverDbus, TooltipFollowsRecordingAndPendingUploads) {
  struct Case {
    RecordingStatus status;
    long long pending;  // -1: no upload state
    const char* title;
  };
  // The expected titles show that Unknown counts as recording, that zero pending adds nothing, and
  // that -1 drops the upload part. For example, Idle with 3 pending gives "Quorvel — 3 upload(s)
  // pending".
  const Case cases[] = {
      {RecordingStatus::Recording, 2, "Quorvel \u2014 recording, 2 upload(s) pending"},
      {RecordingStatus::Unknown, 0, "Quorvel \u2014 recording"},
      {RecordingStatus::Idle, 3, "Quorvel \u2014 3 upload(s) pending"},
      {RecordingStatus::Recording, -1, "Quorvel \u2014 recording"},
      {RecordingStatus::Idle, -1, "Quorvel"},
  };
  for (const auto& c : cases) {
    status = c.status;
    pending = c.pending;
    refresh_tray_tooltip(*app);
    EXPECT_TRUE(eventually([&] { return item_property_string("Title") == c.title; })) << c.title;
  }

  // Hiding the window refreshes it too.
  status = RecordingStatus::Recording;
  pending = 0;
  // The close request is handled on the UI thread. The checks that follow expect the title to
  // refresh and exit_when_idle to be set.
  backend->on_ui([] {
    shell::WindowEvent close{"main", shell::WindowEvent::Kind::CloseRequested};
    handle_window_event(*app, close);
  });
  EXPECT_TRUE(eventually([] { return item_property_string("Title") == "Quorvel \u2014 recording"; }));
  EXPECT_TRUE(exit_when_idle.load());

  // The recording stops while the window is hidden, three uploads remain.
  status = RecordingStatus::Idle;
  pending = 3;
  // Three uploads are still pending, so no exit request and no quit may follow. Only the title
  // changes.
  exit_if_work_done(*app);
  EXPECT_TRUE(eventually(
      [] { return item_property_string("Title") == "Quorvel \u2014 3 upload(s) pending"; }));
  EXPECT_TRUE(backend->exit_requests().empty());
  EXPECT_FALSE(quit_requested.load());
}

// Last: the shutdown happens once per process.
TEST_F(TrayOverDbus, ExitShutsDownOnceWithCodeZero) {
  // With no uploads pending, nothing holds back the exit.
  pending = 0;
  click("Exit");
  // The second click tests that shutdown happens once. The 200 ms wait lets a late second request
  // arrive, yet exactly one exit with code 0 must be recorded.
  click("Exit");
  EXPECT_TRUE(eventually([] { return !backend->exit_requests().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(backend->exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(quit_requested.load());
  auto ops = backend->window_ops();
  EXPECT_NE(std::find(ops.begin(), ops.end(), "destroy:main"), ops.end());
}

}  // namespace
}  // namespace quorvel::app
