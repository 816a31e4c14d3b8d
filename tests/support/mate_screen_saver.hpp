// The desktop's own screen saver for lock tests: Debian's mate-screensaver,
// run on the test's private X display and session bus, locked through its
// own command, and a bus monitor that counts the lock queries it receives.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/session_bus.hpp"

namespace quorvel::testing {

constexpr const char* kMateScreenSaver = "/usr/bin/mate-screensaver";
constexpr const char* kMateScreenSaverCommand = "/usr/bin/mate-screensaver-command";

// Empty when the saver can run here, otherwise why not (for GTEST_SKIP).
inline std::string mate_screen_saver_missing() {
  // Both the daemon and its command must be executable; either missing gives the skip reason.
  if (::access(kMateScreenSaver, X_OK) != 0 || ::access(kMateScreenSaverCommand, X_OK) != 0)
    return "mate-screensaver is not installed (scripts/install-deps installs it)";
  return "";
}

// Checks `done` before every sleep and never after the deadline, polling every 20 ms. A condition
// already true returns without sleeping.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Method calls of one member of one interface seen on the session bus.
class BusCallCounter {
 public:
  // Uses a connection of its own, since a monitoring connection can no longer send. The filter is
  // added before BecomeMonitor, so no forwarded call is missed.
  BusCallCounter(const std::string& interface, const std::string& member) {
    GError* error = nullptr;
    connection_ = testing::new_session_bus_connection(&error);
    if (!connection_) {
      ADD_FAILURE() << "no session bus: " << (error ? error->message : "");
      g_clear_error(&error);
      return;
    }
    // A monitor must never send: the filter swallows the calls it watches,
    // so GDBus does not answer them.
    filter_ = g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming,
           gpointer self) -> GDBusMessage* {
          if (!incoming ||
              g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
            return message;
          // GDBus runs filters on its worker thread, hence the atomic. Every incoming method call
          // counts here; the match rule decides which ones the bus forwards.
          static_cast<BusCallCounter*>(self)->count_.fetch_add(1);
          // A filter that returns null drops the message and must release it itself.
          g_object_unref(message);
          return nullptr;
        },
        this, nullptr);
    // e.g. interface "org.mate.ScreenSaver" and member "Lock" give
    // "type='method_call',interface='org.mate.ScreenSaver',member='Lock'".
    const std::string rule =
        "type='method_call',interface='" + interface + "',member='" + member + "'";
    const gchar* rules[] = {rule.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    // On failure the test is marked failed, but the object stays usable and counts nothing.
    if (reply)
      g_variant_unref(reply);
    else
      ADD_FAILURE() << "BecomeMonitor: " << (error ? error->message : "");
    g_clear_error(&error);
  }
  BusCallCounter(const BusCallCounter&) = delete;
  BusCallCounter& operator=(const BusCallCounter&) = delete;
  ~BusCallCounter() {
    if (!connection_) return;
    // The filter is removed before the connection closes, so the callback stops using this object
    // before it goes away.
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

  int count() const { return count_.load(); }

 private:
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
  std::atomic<int> count_{0};
};

// Opens the session bus on each call; no bus or a failed call counts as not owned.
inline bool session_name_has_owner(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// mate-screensaver in the foreground, stopped by its id at the end.
class MateScreenSaver {
 public:
  MateScreenSaver() {
    platform::SpawnOptions options;
    // Its error output is piped so failure_text can show why it died.
    options.err = platform::StdStream::Pipe;
    auto child = platform::spawn_process(kMateScreenSaver, {"--no-daemon"}, options);
    if (!child) {
      ADD_FAILURE() << "cannot start mate-screensaver: " << child.error();
      return;
    }
    child_ = std::move(*child);
    // Also stops once the child exits, so a saver that crashes fails the test without waiting out
    // the 30 seconds.
    const bool up =
        wait_until([&] { return session_name_has_owner("org.mate.ScreenSaver") || exited(); },
                   std::chrono::seconds(30));
    // exited() is checked again because the name could be owned while this child has already died.
    if (!up || exited()) {
      ADD_FAILURE() << "mate-screensaver did not take its bus name: " << failure_text();
      return;
    }
    // Set only after both checks pass. Any earlier failure leaves it false, yet the destructor
    // still stops a child that was started.
    running_ = true;
  }
  MateScreenSaver(const MateScreenSaver&) = delete;
  MateScreenSaver& operator=(const MateScreenSaver&) = delete;
  ~MateScreenSaver() {
    if (!child_ || exited()) return;
    ::kill(child_->pid(), SIGTERM);
    // When the wait gives no status or a false one, kill_tree is used instead.
    if (auto status = child_->wait_for(10000); !status || !*status) child_->kill_tree();
  }

  bool running() const { return running_; }

  // Locks through the saver's own command and waits until it says so.
  void lock() {
    auto out = platform::run_to_completion(kMateScreenSaverCommand, {"--lock"}, {});
    // A failed ASSERT returns only from lock(), not from the test, so callers should check for a
    // fatal failure before going on.
    ASSERT_TRUE(out && out->status.success()) << "mate-screensaver-command --lock failed";
    ASSERT_TRUE(wait_until([] { return get_active(); }, std::chrono::seconds(30)))
        << "mate-screensaver never reported itself active: " << failure_text();
  }

  static bool get_active() {
    // Input discarded and output piped, so the query's reply can be searched for the active
    // message.
    auto out = platform::run_to_completion(kMateScreenSaverCommand, {"--query"},
                                           {platform::StdStream::Null, platform::StdStream::Pipe});
    return out && out->out.find("The screensaver is active") != std::string::npos;
  }

 private:
  bool exited() {
    if (!child_) return true;
    auto status = child_->try_wait();
    // A failed try_wait counts as exited, so the destructor then sends no signal.
    return !status || status->has_value();
  }
  std::string failure_text() {
    if (!exited()) return "still running";
    auto err = child_->take_stderr();
    return "it exited; its error output: " + (err ? platform::read_all(err) : std::string());
  }

  std::optional<platform::ChildProcess> child_;
  bool running_ = false;
};

}  // namespace quorvel::testing
