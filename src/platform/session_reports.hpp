// What the session itself reports about its lock, beside what the lock check
// finds by looking: on Windows the shell's window receives the session's lock
// and unlock notifications and stores them here, and the lock check counts a
// reported lock as locked.
#pragma once

namespace quorvel::platform {

// Any thread.
void report_session_locked(bool locked);
// False until the first report.
bool session_reported_locked();

}  // namespace quorvel::platform
