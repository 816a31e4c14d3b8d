// Text handling for what FFmpeg writes and what the environment holds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::recorder {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences become U+FFFD, each maximal invalid part once.
std::string utf8_lossy(std::string_view bytes);
// Trims Unicode white space at both ends of valid UTF-8 text.
std::string trim_unicode(std::string_view text);
// Appends `chunk` and keeps at most `limit` bytes, cutting at a character
// boundary so that no partial character remains at the front.
void append_bounded(std::string& tail, std::string_view chunk, std::size_t limit);

}  // namespace quorvel::recorder
