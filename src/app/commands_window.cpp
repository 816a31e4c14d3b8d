#include "app/command_table.hpp"

namespace quorvel::app {

void add_window_commands(CommandList& table) { (void)table; }

}  // namespace quorvel::app
