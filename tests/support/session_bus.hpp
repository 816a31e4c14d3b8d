// A connection of the test's own to the session bus, not GIO's shared one,
// so that a test's name, filters and teardown stay its own.
#pragma once

#include <gio/gio.h>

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

}  // namespace quorvel::testing
