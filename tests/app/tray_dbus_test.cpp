// The tray icon as a desktop's panel sees it: the item registers with a
// StatusNotifierWatcher, its menu is read and clicked over dbusmenu, and its
// title carries the tooltip.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app/exit.hpp"
#include "app/flags.hpp"
#include "app/gtk_loop_backend.hpp"
#include "app/sni_client.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"
#include "platform/fake_dbus_service.hpp"

namespace quorvel::app {
namespace {

using testing::FakeDbusService;
using testing::GtkLoopBackend;

using testing::kWatcherXml;

// Checks `pred` up to 300 times, 10 ms apart, which is about three seconds. It then checks once
// more after the last sleep, so a condition that turns true at the very end still counts.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 300; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The fake watcher, the app, the tray and the client are built once for the whole suite and kept
// in static members that are never freed. Each test therefore sees the flags, window operations
// and exit requests that earlier tests left behind, and the exit test has to run last.
class TrayOverDbus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The fake watcher records every method call and answers each one with an empty tuple. That
    // record is how the item's registration is read back below.
    watcher = new FakeDbusService("org.kde.StatusNotifierWatcher", {"/StatusNotifierWatcher"},
                                  kWatcherXml,
                                  [](const testing::DbusCall&) { return g_variant_new("()"); });
    ASSERT_TRUE(watcher->owned());

    // The tray reads the recording status and the pending uploads through these hooks. They load
    // the static atomics, so a test changes what the tooltip shows by storing into `status` and
    // `pending`. A negative `pending` becomes nullopt, meaning no upload state.
    auto& sources = work_sources();
    sources.recording_status = [](const shell::AppHandle&) { return status.load(); };
    sources.is_recording_active = [](const shell::AppHandle&) { return false; };
    sources.pending_jobs = [](const shell::AppHandle&) -> std::optional<std::uint64_t> {
      long long n = pending.load();
      if (n < 0) return std::nullopt;
      return std::uint64_t(n);
    };

    // `keep` holds a heap copy of the shared_ptr so the backend lives as long as the process.
    // `backend` is the raw pointer that the static helpers use.
    auto made = testing::make_gtk_app();
    app = new shell::AppHandle(made.first);
    keep = new std::shared_ptr<GtkLoopBackend>(made.second);
    backend = made.second.get();
    // Adds the "main" window and then creates the tray, each on the UI thread through `on_ui`. The
    // second call carries the tray's `ok()` back to this thread.
    backend->on_ui([] { backend->add_window("main"); });
    auto created = backend->on_ui([] { return create_tray(*app).ok(); });
    ASSERT_TRUE(created);

    // The first recorded call has to be the registration. Its sender is the item's bus name and
    // its one string argument is the object path; both are needed to reach the item as a panel
    // would.
    ASSERT_TRUE(watcher->wait_for_calls(1)) << "the item registers with the watcher";
    auto call = watcher->calls()[0];
    ASSERT_EQ(call.method, "RegisterStatusNotifierItem");
    item_owner = call.sender;
    const gchar* path = nullptr;
    g_variant_get(call.args, "(&s)", &path);
    item_path = path;

    // `ready` is set only after the client connects and the menu is exported. So any failed
    // assertion above leaves it false, and `SetUp` then fails every test.
    sni = new testing::SniClient(item_owner, item_path);
    ASSERT_TRUE(sni->ok());
    ASSERT_TRUE(sni->wait_for_menu()) << "the item exports its menu";
    ready = true;
  }

  // A failed suite set-up must fail every test, not skip it.
  void SetUp() override { ASSERT_TRUE(ready) << "the tray could not be set up"; }

  static std::string item_property_string(const char* name) { return sni->property(name); }
  static std::map<std::string, int> menu_items() { return sni->menu_items(); }
  static void click(const std::string& label) { sni->click(label); }

  // Counts the "show:main" entries in the backend's log of window operations. Tests compare the
  // count with a value taken before acting, because earlier tests may already have shown the
  // window.
  static std::size_t show_count() {
    auto ops = backend->window_ops();
    return std::count(ops.begin(), ops.end(), "show:main");
  }

  static inline bool ready = false;
  static inline FakeDbusService* watcher = nullptr;
  static inline shell::AppHandle* app = nullptr;
  static inline std::shared_ptr<GtkLoopBackend>* keep = nullptr;
  static inline GtkLoopBackend* backend = nullptr;
  static inline testing::SniClient* sni = nullptr;
  static inline std::string item_owner, item_path;
  // These are atomic so the hooks can read them while a test stores new values. `pending` starts
  // at -1, which means no upload state.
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
  // `menu_items` maps each label to a number that orders it in the menu, so "Open Quorvel" must
  // come before "Exit".
  EXPECT_LT(items["Open Quorvel"], items["Exit"]) << "listed in this order";
}

TEST_F(TrayOverDbus, OpenAndSecondaryActivationShowTheWindow) {
  // Both flags are set first so that the click can be seen clearing them. The window stops
  // counting as hidden, and no exit is waiting for idle any more.
  hidden_to_tray.exchange(true);
  exit_when_idle.exchange(true);
  auto before = show_count();
  click("Open Quorvel");
  EXPECT_TRUE(eventually([&] { return show_count() == before + 1; }));
  EXPECT_FALSE(hidden_to_tray.load());
  EXPECT_FALSE(exit_when_idle.load());

  hidden_to_tray.exchange(true);
  // The second show is counted against the same baseline, so this activation must add exactly one
  // more show.
  sni->secondary_activate();
  EXPECT_TRUE(eventually([&] { return show_count() == before + 2; }));
  EXPECT_FALSE(hidden_to_tray.load());
}

TEST_F(TrayOverDbus, TooltipFollowsRecordingAndPendingUploads) {
  struct Case {
    RecordingStatus status;
    long long pending;  // -1: no upload state
    const char* title;
  };
  // Each row traces the title rule. Recording or Unknown adds "recording". A pending count above
  // zero adds "N upload(s) pending". Both parts are joined with a comma, and when neither applies
  // only the name remains. For example, Idle with 3 gives "Quorvel — 3 upload(s) pending", while
  // Unknown with 0 gives just "recording".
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
    // The new values are pulled through the hooks, but the title reaches D-Bus later, hence the
    // polling.
    refresh_tray_tooltip(*app);
    EXPECT_TRUE(eventually([&] { return item_property_string("Title") == c.title; })) << c.title;
  }

  // Hiding the window refreshes it too.
  status = RecordingStatus::Recording;
  pending = 0;
  // The close request is handled on the UI thread, as the window system would deliver it. It hides
  // the window to the tray, sets `exit_when_idle`, and refreshes the title with the current
  // values.
  backend->on_ui([] {
    shell::WindowEvent close{"main", shell::WindowEvent::Kind::CloseRequested};
    handle_window_event(*app, close);
  });
  EXPECT_TRUE(
      eventually([] { return item_property_string("Title") == "Quorvel \u2014 recording"; }));
  EXPECT_TRUE(exit_when_idle.load());

  // The recording stops while the window is hidden, three uploads remain.
  status = RecordingStatus::Idle;
  pending = 3;
  // Uploads are still pending, so no exit may follow. The only visible effect is the new title.
  exit_if_work_done(*app);
  EXPECT_TRUE(eventually(
      [] { return item_property_string("Title") == "Quorvel \u2014 3 upload(s) pending"; }));
  EXPECT_TRUE(backend->exit_requests().empty());
  EXPECT_FALSE(quit_requested.load());
}

// Last: the shutdown happens once per process.
TEST_F(TrayOverDbus, ExitShutsDownOnceWithCodeZero) {
  pending = 0;
  // Clicking twice, then waiting 200 ms after the first request appears, gives a second exit
  // request time to show up. The list must still hold a single code, 0.
  click("Exit");
  click("Exit");
  EXPECT_TRUE(eventually([] { return !backend->exit_requests().empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(backend->exit_requests(), std::vector<int>{0});
  EXPECT_TRUE(quit_requested.load());
  auto ops = backend->window_ops();
  // The shutdown also destroys the main window.
  EXPECT_NE(std::find(ops.begin(), ops.end(), "destroy:main"), ops.end());
}

}  // namespace
}  // namespace quorvel::app
