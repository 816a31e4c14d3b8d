// JSON string escaping shared by every writer and by the found-value texts:
// only the quotation mark, the backslash and characters below U+0020 are
// escaped; everything else (solidus, U+007F, non-ASCII) goes out unchanged.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::json {

// Appends `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

inline std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace quorvel::json
