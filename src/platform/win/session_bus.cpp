#include "platform/session_bus.hpp"

namespace quorvel::platform {

// Windows has no session bus to keep.
void keep_shared_session_bus() {}

}  // namespace quorvel::platform
