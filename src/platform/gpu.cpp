/*
 * Answers whether /dev/dri holds a renderD entry that this process may both read and write.
 */
#include "platform/gpu.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

namespace quorvel::platform {

bool gpu_render_node_present() {
  std::error_code ec;
  // With ec passed, a missing or unreadable folder gives an empty loop, so the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("renderD", 0) == 0 && ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return true;
  }
  return false;
}

}  // namespace quorvel::platform
