// The set-up hook the shell calls once, on the main thread, after it has
// created the main window.
#pragma once

#include "common/result.hpp"
#include "shell/app_handle.hpp"

namespace quorvel::app {

// Ends the process with code 0 when another instance runs. An error text ends
// start-up through the shell ("Failed to setup app: ...", exit code 101).
Status setup_app(const shell::AppHandle& app);

}  // namespace quorvel::app
