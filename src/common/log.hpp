// Diagnostics: one line each on standard error. The texts are the program's
// own and are read as they stand, so a line is printed bare, whatever its
// level; the level says how grave it is to the reader of the code.
#pragma once

#include <string_view>

namespace quorvel::log {

enum class Level { Error, Warning, Info };

// Writes `line` and a line break in one piece, flushed, so lines of several
// threads never interleave.
void write(Level level, std::string_view line);

inline void error(std::string_view line) { write(Level::Error, line); }
inline void warning(std::string_view line) { write(Level::Warning, line); }
inline void info(std::string_view line) { write(Level::Info, line); }

}  // namespace quorvel::log
