// A connection of the test's own to the session bus, not GIO's shared one,
// so that a test's name, filters and teardown stay its own.
#pragma once

#include <gio/gio.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvel::testing {

// Null, with `*error` set, when the bus cannot be reached.
inline GDBusConnection* new_session_bus_connection(GError** error) {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!address) return nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  return connection;
}

// Gives the session bus of with-session a service it may start on demand:
// the bus starts nothing else. True once the bus lists it as activatable.
inline bool give_bus_service(const std::string& name, const std::string& command) {
  const char* folder = std::getenv("QUORVEL_TEST_BUS_SERVICES");
  if (!folder) return false;
  std::ofstream(std::string(folder) + "/" + name + ".service")
      << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
  GDBusConnection* bus = new_session_bus_connection(nullptr);
  if (!bus) return false;
  bool listed = false;
  GVariant* reloaded = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReloadConfig",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  GVariant* names =
      reloaded ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "ListActivatableNames",
                                             nullptr, G_VARIANT_TYPE("(as)"),
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
               : nullptr;
  if (names) {
    GVariantIter* iter = nullptr;
    const gchar* item = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &item)) listed = listed || name == item;
    g_variant_iter_free(iter);
    g_variant_unref(names);
  }
  if (reloaded) g_variant_unref(reloaded);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return listed;
}

}  // namespace quorvel::testing
