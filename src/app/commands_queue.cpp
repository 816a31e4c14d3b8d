#include "app/command_table.hpp"

namespace quorvel::app {

void add_queue_commands(CommandList& table) { (void)table; }

}  // namespace quorvel::app
