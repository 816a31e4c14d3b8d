// What FFmpeg says of its own progress, through "-progress file:<path>":
// read by the tests and the bench that compare a stop's segment with what
// FFmpeg had captured.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quorvel::testing {

// The frames its last report counts as encoded so far; 0 before the first.
inline int frames_reported(const std::filesystem::path& progress) {
  std::ifstream in(progress);
  int frames = 0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("frame=", 0) == 0) frames = std::atoi(line.c_str() + 6);
  return frames;
}

}  // namespace quorvel::testing
