// The command handler the shell calls for every command call of the page.
#pragma once

#include "app/command_table.hpp"
#include "shell/command.hpp"

namespace quorvel::app {

// The table of every subsystem's commands, built once.
const CommandList& command_table();

// True when the name is a command of the table: the call is answered later,
// from the serial command thread (sync) or the task pool (async). False makes
// the shell reject the call with "Command {} not found".
bool dispatch_command(shell::CommandCall& call);

// The same against any table.
bool dispatch_with_table(const CommandList& table, shell::CommandCall& call);

}  // namespace quorvel::app
