#include "common/test_points.hpp"

#include <csignal>
#include <cstdlib>

namespace quorvel::detail {

void end_as_killed() {
  std::raise(SIGKILL);
  std::_Exit(kKilledExitCode);  // not reached: SIGKILL cannot be caught
}

}  // namespace quorvel::detail
