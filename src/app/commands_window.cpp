#include "app/command_table.hpp"
#include "app/main_window.hpp"

namespace quorvel::app {

void add_window_commands(CommandList& table) {
  table.push_back({"show_app_window", CommandKind::Sync,
                   [](const CommandContext& context) -> Result<std::string> {
                     show_main_window(context.app);
                     return std::string("null");
                   }});
}

}  // namespace quorvel::app
