// What the Windows session reports to the lock and display state, apart from
// what the idle watcher asks itself: the shell's window that receives
// WM_WTSSESSION_CHANGE passes the lock on here, and the power-setting callback
// is here so that tests can drive it (Wine never calls it).
#pragma once

#include <cstdint>

namespace quorvel::platform {

// The session was locked (true) or unlocked (false), as WTS_SESSION_LOCK and
// WTS_SESSION_UNLOCK say. input_desktop_locked() counts it beside the input
// desktop check.
void report_session_lock(bool locked);

// The body of the power-setting notification for GUID_CONSOLE_DISPLAY_STATE,
// with the system's arguments: `context` is the address of
// console_display_state(), `setting` a POWERBROADCAST_SETTING or null.
// Stores the first 32-bit value of the setting's data, then marks the state
// known, when `type` is PBT_POWERSETTINGCHANGE, neither pointer is null and the
// data holds at least 4 bytes; otherwise does nothing. Always 0.
unsigned long on_display_state_change(void* context, unsigned long type, void* setting);

}  // namespace quorvel::platform
