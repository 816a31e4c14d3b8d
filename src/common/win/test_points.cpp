#include "common/test_points.hpp"

#include <cstdlib>

namespace quorvel::detail {

// Windows ends a process from outside with TerminateProcess; from inside,
// _Exit leaves it the same way for the files it wrote: no atexit handler,
// no destructor, no stream buffer flushed.
void end_as_killed() { std::_Exit(kKilledExitCode); }

}  // namespace quorvel::detail
