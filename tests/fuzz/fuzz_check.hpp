// A property failure ends the run the way a crash does, so libFuzzer keeps
// the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, what)                                                         \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "property failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace quorvel::fuzz {

// Every text reader's error ends with " at line L column C".
inline bool ends_with_position(std::string_view text) {
  auto at = text.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  auto rest = text.substr(at + 9);
  auto digits = [](std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  if (!digits(rest)) return false;
  if (rest.substr(0, 8) != " column ") return false;
  rest.remove_prefix(8);
  return digits(rest) && rest.empty();
}

}  // namespace quorvel::fuzz
