// Whether the user's session is locked. Only a positive answer of a lock
// service counts: a desktop without one is never reported locked.
#pragma once

namespace quorvel::platform {

bool input_desktop_locked();

}  // namespace quorvel::platform
