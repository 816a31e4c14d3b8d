// Process-wide flags of the exit rule. Writes are exchanges, reads are loads,
// all sequentially consistent; no lock guards them.
#pragma once

#include <atomic>

namespace quorvel::app {

// Set once by the shutdown path; while false every exit request of the shell is vetoed.
extern std::atomic<bool> quit_requested;
// The main window was hidden to the tray.
extern std::atomic<bool> hidden_to_tray;
// The window was hidden with work outstanding: end once that work is done.
extern std::atomic<bool> exit_when_idle;

}  // namespace quorvel::app
