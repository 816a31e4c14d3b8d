// A process's or thread's /proc stat line, read by the tests that check
// what the program set on its children.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::testing {

// The fields after the command name's closing parenthesis, from the state
// on: [2] is the process group, [16] the nice value. Empty when unreadable.
inline std::vector<std::string> stat_fields(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  auto close = text.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

}  // namespace quorvel::testing
