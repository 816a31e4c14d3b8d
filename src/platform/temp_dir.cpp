#include "platform/temp_dir.hpp"

#include <cstdlib>

namespace quorvel::platform {

std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

}  // namespace quorvel::platform
