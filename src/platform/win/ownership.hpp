// Whether what a handle opens belongs to the program's user.
#pragma once

#include <windows.h>

namespace quorvel::platform::win {

// The owner is the program's user, or the owner the user's new files get
// (the Administrators group for an elevated program).
bool owned_by_this_user(HANDLE handle);

}  // namespace quorvel::platform::win
