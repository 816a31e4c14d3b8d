// Connections to the session and system buses that outlive a restart of
// the bus.
#pragma once

#include <gio/gio.h>

namespace quorvel::platform {

// A connection of our own to the bus, kept between calls and made anew once
// the bus went away and came back. Not GIO's shared connection: that one
// ends the process when its bus goes (exit-on-close), and once closed it is
// handed out again as it is for as long as anyone holds it. Null when the bus
// cannot be reached now; the caller owns one reference.
GDBusConnection* bus_connection(GBusType type);

// Takes GIO's shared session-bus connection and keeps it for the process's
// life with exit-on-close off. Libraries that take the shared connection
// themselves (the tray's indicator) get this one, so a session bus that goes
// away no longer ends the process. Call once at start, before them.
void keep_shared_session_bus();

}  // namespace quorvel::platform
