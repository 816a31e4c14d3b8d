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

}  // namespace quorvel::platform
