#include "platform/session_bus.hpp"

#include <gio/gio.h>

namespace quorvel::platform {

void keep_shared_session_bus() {
  // Never released: GIO hands the shared connection to the next caller only
  // while someone holds it, and a fresh one would end the process again.
  static GDBusConnection* const kept = [] {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
  }();
  (void)kept;
}

}  // namespace quorvel::platform
