// What the start-up does for the desktop session's message bus before the
// shell and the tray take it. Free of the toolkit's headers, for the app.
#pragma once

namespace quorvel::platform {

// Linux: takes GIO's shared session-bus connection and keeps it for the
// process's life with exit-on-close off. Libraries that take the shared
// connection themselves (the tray's indicator) get this one, so a session
// bus that goes away no longer ends the process. Call once at start, before
// them. Windows has no session bus: nothing to do.
void keep_shared_session_bus();

}  // namespace quorvel::platform
