#include "platform/session_lock.hpp"

#include <windows.h>

#include <atomic>

#include "platform/win/session_events.hpp"

namespace quorvel::platform {

namespace {

std::atomic<bool>& reported_locked() {
  static std::atomic<bool> locked{false};
  return locked;
}

}  // namespace

void report_session_lock(bool locked) { reported_locked().store(locked); }

bool input_desktop_locked() {
  if (reported_locked().load()) return true;
  // The locked workstation's input desktop is the secure one, which a user's
  // program cannot open; any failure to open it counts as locked.
  HDESK desktop = ::OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!desktop) return true;
  ::CloseDesktop(desktop);
  return false;
}

}  // namespace quorvel::platform
