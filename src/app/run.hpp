// The process entry's work: build the shell, its context and the application,
// then run the event loop until the program decides to end.
#pragma once

#include <cstdlib>
#include <string_view>

#include "common/log.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

namespace quorvel::app {

// Ends the process with the event loop's exit code once the loop is over.
[[noreturn]] void run(int argc, char** argv);

// Vetoes every exit request of the shell until the shutdown path has set
// `quit_requested`.
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

// `--automation` among the arguments allows WebDriver automation.
bool automation_requested(int argc, char** argv);

// A start-up failure the program cannot go on from: one line on standard
// error and exit code 101, without running destructors other threads may need.
[[noreturn]] inline void fatal_exit(std::string_view message) {
  log::error(message);
  std::_Exit(101);
}

}  // namespace quorvel::app
