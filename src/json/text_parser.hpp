// A strict JSON text tokenizer over bytes with the reader's exact syntax
// messages and " at line {} column {}" positions. Record readers drive it
// member by member, so the first error in text order is the one reported and
// duplicate keys are seen (a parsed tree would have merged them).
//
// Positions: line from 1, column = bytes of that line consumed when the
// reader stopped. A "peek" error counts the offending byte as consumed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quorvel::json {

// One JSON value as a field rule sees it. Scalars are fully read; for an
// array or object only the kind is known and the text stays unread.
struct Found {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Sequence, Map };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Unsigned: 0..u64 max
  std::int64_t negative_value = 0;   // Negative: i64 min..-1
  double float_value = 0;            // Float: fraction, exponent, -0 or out of integer range
  std::string text;                  // String

  // "null", "boolean `true`", "integer `5`", ... (see describe.hpp)
  std::string describe() const;
};

class TextParser {
 public:
  explicit TextParser(std::string_view input) : in_(input) {}

  // Skips blanks, tabs, line feeds and carriage returns.
  void skip_ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= in_.size(); }
  // The next byte, or -1 at the end.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(in_[pos_]); }
  void eat() { ++pos_; }
  std::size_t offset() const { return pos_; }

  // The value starting here (after skip_ws): a scalar is consumed; for "["
  // and "{" nothing is consumed.
  Result<Found> read_found();
  // Consumes any well-formed value (for members that name no field).
  Status skip_value();
  // At a '"': consumes the string and gives its unescaped text.
  Result<std::string> read_string();

  // `message` positioned where the reader stopped (bytes consumed so far).
  Error error_here(std::string_view message) const { return error_at(pos_, message); }
  // `message` positioned on the next byte (counted as consumed).
  Error peek_error(std::string_view message) const {
    return error_at(at_end() ? pos_ : pos_ + 1, message);
  }
  Error error_at(std::size_t stop, std::string_view message) const;

 private:
  Status skip_value_at_depth(int depth);
  Status read_ident(std::string_view rest);  // after the first letter
  Result<Found> read_number();
  Status read_hex4(std::uint32_t& out);

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace quorvel::json
