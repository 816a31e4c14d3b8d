/*
 * Implements the tokenizer's reading steps: strings with escapes and UTF-8 checks, numbers sorted
 * into unsigned, negative or float kinds, the words null/true/false, and skipping of whole values.
 * Each step advances pos_ over in_ and reports through error_here or peek_error, which differ only
 * in whether the byte that stopped the reader counts as consumed; error_at turns that stop offset
 * into a line and column. read_found leaves "[" and "{" unconsumed so the record reader can walk
 * members itself, while skip_value consumes nested containers on its own, up to kMaxDepth levels.
 */
#include "json/text_parser.hpp"

#include <charconv>
#include <cmath>
#include <vector>

#include "common/text.hpp"
#include "json/describe.hpp"

namespace quorvel::json {

namespace {
// Nesting limit for skip_value only: a container opened at depth 127 is still allowed (127 + 1 =
// 128), one at depth 128 gives "recursion limit exceeded".
constexpr int kMaxDepth = 128;

// Appends code point `cp` as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp) {
  // Example: cp 0xE9 is below 0x800, so two bytes: 0xC0 | (0xE9 >> 6) = 0xC3, then 0x80 | 0x29 =
  // 0xA9. Surrogate pairs reach at most 0x10FFFF here.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string Found::describe() const {
  switch (kind) {
    case Kind::Null: return describe_null();
    case Kind::Bool: return describe_bool(boolean);
    case Kind::Unsigned: return describe_unsigned(unsigned_value);
    case Kind::Negative: return describe_integer(negative_value);
    case Kind::Float: return describe_float(float_value);
    case Kind::String: return describe_string(text);
    case Kind::Sequence: return describe_sequence();
    case Kind::Map: return describe_map();
  }
  // Reached only if `kind` holds a value outside the enum.
  return {};
}

Error TextParser::error_at(std::size_t stop, std::string_view message) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < stop && i < in_.size(); ++i) {
    if (in_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return err(std::string(message) + " at line " + std::to_string(line) + " column " +
             std::to_string(stop - line_start));
}

Status TextParser::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return error_here("EOF while parsing a value");
    // The mismatching byte is consumed first, so the column points at it.
    char c = in_[pos_++];
    if (c != expected) return error_here("expected ident");
  }
  return {};
}

Status TextParser::read_hex4(std::uint32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (at_end()) return error_here("EOF while parsing a string");
    char c = in_[pos_++];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return error_here("invalid escape");
    // Digits accumulate most significant first: "00e9" gives 0xE9; either letter case is accepted.
    out = out * 16 + static_cast<std::uint32_t>(d);
  }
  return {};
}

Result<std::string> TextParser::read_string() {
  ++pos_;  // opening quote
  std::string out;
  // `run` marks the start of unescaped bytes, copied in one append when a quote or backslash ends
  // the span.
  std::size_t run = pos_;
  for (;;) {
    if (at_end()) return error_here("EOF while parsing a string");
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      out.append(in_, run, pos_ - run);
      ++pos_;
      return out;
    }
    // A raw control byte counts as consumed before the error, so the column includes it.
    if (c < 0x20) {
      ++pos_;
      return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // Valid multi-byte sequences stay inside the current run unchanged; sequence_length gives 0
      // for an invalid one.
      std::size_t n = text::sequence_length(in_, pos_);
      if (n == 0) {
        ++pos_;
        return error_here("invalid unicode code point");
      }
      pos_ += n;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    out.append(in_, run, pos_ - run);
    ++pos_;
    if (at_end()) return error_here("EOF while parsing a string");
    char e = in_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp;
        if (auto s = read_hex4(cp); !s) return std::move(s).take_error();
        // A low surrogate with no high one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (at_end() || in_[pos_] != '\\') {
            if (!at_end()) ++pos_;
            return error_here("unexpected end of hex escape");
          }
          ++pos_;
          if (at_end() || in_[pos_] != 'u') {
            if (!at_end()) ++pos_;
            return error_here("unexpected end of hex escape");
          }
          ++pos_;
          std::uint32_t low;
          if (auto s = read_hex4(low); !s) return std::move(s).take_error();
          if (low < 0xDC00 || low > 0xDFFF)
            return error_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: return error_here("invalid escape");
    }
    // The next literal span starts after the escape just decoded.
    run = pos_;
  }
}

// Grammar: optional minus, no leading zero before another digit ("01" fails on the 1), and a
// fraction or exponent must hold at least one digit.
Result<Found> TextParser::read_number() {
  std::size_t start = pos_;
  bool negative = false;
  if (in_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [&] { return !at_end() && in_[pos_] >= '0' && in_[pos_] <= '9'; };
  if (at_end()) return error_here("EOF while parsing a value");
  if (in_[pos_] == '0') {
    ++pos_;
    if (digit()) return peek_error("invalid number");
  } else if (digit()) {
    while (digit()) ++pos_;
  } else {
    ++pos_;
    return error_here("invalid number");
  }
  bool is_float = false;
  if (!at_end() && in_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit())
      return at_end() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
    while (digit()) ++pos_;
  }
  if (!at_end() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (!digit())
      return at_end() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
    while (digit()) ++pos_;
  }
  std::string_view text = in_.substr(start, pos_ - start);
  Found f;
  // Plain integers try u64, then i64 for negatives; one that fits neither, such as
  // 18446744073709551616, falls through to a Float.
  if (!is_float) {
    if (!negative) {
      std::uint64_t u;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
      if (ec == std::errc() && p == text.data() + text.size()) {
        f.kind = Found::Kind::Unsigned;
        f.unsigned_value = u;
        return f;
      }
    } else if (text != "-0") {
      std::int64_t i;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && p == text.data() + text.size()) {
        f.kind = Found::Kind::Negative;
        f.negative_value = i;
        return f;
      }
    }
  }
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // Out of range with a negative exponent is underflow: "1e-400" reads as 0.0 (or -0.0), while
  // "1e400" is an error.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow has no double.
    bool tiny = false;
    if (auto e = text.find_first_of("eE"); e != std::string_view::npos)
      tiny = text.size() > e + 1 && text[e + 1] == '-';
    if (!tiny) return error_here("number out of range");
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || std::isinf(d)) {
    return error_here("number out of range");
  }
  f.kind = Found::Kind::Float;
  f.float_value = d;
  return f;
}

Result<Found> TextParser::read_found() {
  Found f;
  // Dispatches on the first byte; null keeps the default Found (Kind::Null) and false keeps
  // boolean false.
  switch (peek()) {
    case -1: return error_here("EOF while parsing a value");
    case 'n':
      ++pos_;
      if (auto s = read_ident("ull"); !s) return std::move(s).take_error();
      return f;
    case 't':
      ++pos_;
      if (auto s = read_ident("rue"); !s) return std::move(s).take_error();
      f.kind = Found::Kind::Bool;
      f.boolean = true;
      return f;
    case 'f':
      ++pos_;
      if (auto s = read_ident("alse"); !s) return std::move(s).take_error();
      f.kind = Found::Kind::Bool;
      return f;
    case '"': {
      auto s = read_string();
      if (!s) return std::move(s).take_error();
      f.kind = Found::Kind::String;
      f.text = std::move(*s);
      return f;
    }
    // Containers are only identified; their text is left for the caller to read member by member.
    case '[': f.kind = Found::Kind::Sequence; return f;
    case '{': f.kind = Found::Kind::Map; return f;
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return read_number();
      return peek_error("expected value");
  }
}

Status TextParser::skip_value() { return skip_value_at_depth(0); }

Status TextParser::skip_value_at_depth(int depth) {
  skip_ws();
  int c = peek();
  if (c == '[' || c == '{') {
    if (depth + 1 > kMaxDepth) return error_here("recursion limit exceeded");
    ++pos_;
    const bool object = c == '{';
    const char close = object ? '}' : ']';
    const char* eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
    skip_ws();
    if (peek() == close) {
      ++pos_;
      return {};
    }
    // Messages depend on where the text ends: before the first element it is the container's EOF,
    // after a comma in an array it is a value's EOF.
    for (bool first = true;; first = false) {
      if (!first) {
        skip_ws();
        if (peek() == close) {
          ++pos_;
          return {};
        }
        if (peek() == -1) return peek_error(eof);
        if (peek() != ',')
          return peek_error(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        skip_ws();
        // A comma followed directly by the closing bracket is refused rather than ignored.
        if (peek() == close) return peek_error("trailing comma");
      }
      if (object) {
        skip_ws();
        if (peek() == -1) return peek_error(eof);
        if (peek() != '"') return peek_error("key must be a string");
        // Keys are fully unescaped and checked, then discarded.
        if (auto k = read_string(); !k) return std::move(k).take_error();
        skip_ws();
        if (peek() == -1) return peek_error(eof);
        if (peek() != ':') return peek_error("expected `:`");
        ++pos_;
      } else if (peek() == -1) {
        return peek_error(first ? eof : "EOF while parsing a value");
      }
      if (auto s = skip_value_at_depth(depth + 1); !s) return s;
    }
  }
  // Scalars are checked by reading them in full, so an unknown member with a bad number or string
  // still fails.
  auto f = read_found();
  if (!f) return std::move(f).take_error();
  return {};
}

}  // namespace quorvel::json
