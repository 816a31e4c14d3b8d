// Whether the user's session is locked. On Linux only a positive answer of a
// lock service counts: a desktop without one is never reported locked. On
// Windows the input desktop that cannot be opened counts as locked, and so
// does a lock the session reported (platform/win/session_events.hpp, fed by
// the shell's window).
#pragma once

namespace quorvel::platform {

bool input_desktop_locked();

}  // namespace quorvel::platform
