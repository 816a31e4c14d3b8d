/*
 * Talks to the freedesktop notification service over the session D-Bus with blocking calls.
 * show_notification sends one Notify with no actions, hints or icon and lets the server choose the
 * expiry. notifications_available asks the bus daemon whether the service's name is owned now, or
 * else whether the bus can start it. Each public function wraps the connection it gets from
 * bus_connection in an ObjectHandle for the length of the call.
 */
#include "platform/notifications.hpp"

#include <gio/gio.h>

#include "platform/bus_connection.hpp"
#include "platform/glib_handle.hpp"

namespace quorvel::platform {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// A notification service may be started on demand, which takes a moment.
constexpr int kNotifyTimeoutMs = 5000;
constexpr int kQueryTimeoutMs = 1000;

Result<GDBusConnection*> session_bus() {
  GDBusConnection* bus = bus_connection(G_BUS_TYPE_SESSION);
  if (!bus) return err("no session bus");
  return bus;
}

// Reads the daemon's reply either as one boolean (NameHasOwner) or as a list of names
// (ListActivatableNames), which counts as true when it holds kName. A failed call or any other
// reply shape gives false.
bool bus_call_says_true(GDBusConnection* bus, const char* method, GVariant* params) {
  GError* error = nullptr;
  const VariantHandle reply{g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, params,
      nullptr, G_DBUS_CALL_FLAGS_NONE, kQueryTimeoutMs, nullptr, &error)};
  const ErrorHandle failure{error};
  if (!reply) return false;
  bool yes = false;
  if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(b)"))) {
    g_variant_get(reply.get(), "(b)", &yes);
  } else if (g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(as)"))) {
    GVariantIter* items = nullptr;
    const gchar* item = nullptr;
    g_variant_get(reply.get(), "(as)", &items);
    const VariantIterHandle iter{items};
    while (g_variant_iter_loop(iter.get(), "&s", &item)) {
      if (g_strcmp0(item, kName) == 0) yes = true;
    }
  }
  return yes;
}

}  // namespace

Status show_notification(const std::string& app_name, const std::string& title,
                         const std::string& body) {
  auto bus = session_bus();
  if (!bus) return err(bus.error());
  const ObjectHandle<GDBusConnection> owned_bus{*bus};
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  const VariantHandle reply{g_dbus_connection_call_sync(
      *bus, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(),
                    &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &error)};
  const ErrorHandle failure{error};
  if (!reply) return err(failure ? failure->message : "notification failed");
  return {};
}

bool notifications_available() {
  auto bus = session_bus();
  if (!bus) return false;
  const ObjectHandle<GDBusConnection> owned_bus{*bus};
  // An owned name means the service is running; otherwise an activatable name can still be started
  // by the first Notify.
  return bus_call_says_true(*bus, "NameHasOwner", g_variant_new("(s)", kName)) ||
         bus_call_says_true(*bus, "ListActivatableNames", nullptr);
}

}  // namespace quorvel::platform
