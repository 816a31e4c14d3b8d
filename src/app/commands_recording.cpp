#include "app/command_table.hpp"

namespace quorvel::app {

void add_recording_commands(CommandList& table) { (void)table; }

}  // namespace quorvel::app
