/*
 * Writes a string as a quoted JSON literal, copying each run of unescaped bytes with one append.
 */
#include "json/escape.hpp"

namespace quorvel::json {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes at or above 0x20 other than the quote and the backslash, UTF-8 bytes included, stay in
    // the pending run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the run before the escape, so output order matches input order.
    out.append(text, run, i - run);
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '\b': out.push_back('b'); break;
      case '\t': out.push_back('t'); break;
      case '\n': out.push_back('n'); break;
      case '\f': out.push_back('f'); break;
      case '\r': out.push_back('r'); break;
      default:
        out.append("u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

}  // namespace quorvel::json
