#include "app/flags.hpp"

namespace quorvel::app {

std::atomic<bool> quit_requested{false};
std::atomic<bool> hidden_to_tray{false};
std::atomic<bool> exit_when_idle{false};

}  // namespace quorvel::app
