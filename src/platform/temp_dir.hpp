// The user's temporary folder: $TMPDIR, else /tmp.
#pragma once

#include <filesystem>

namespace quorvel::platform {

std::filesystem::path temp_dir();

}  // namespace quorvel::platform
