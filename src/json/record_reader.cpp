/*
 * Reads JSON values into typed fields, either from raw text through TextParser or from a value
 * nlohmann has already parsed. Each value is first reduced to a Found, a kind plus its payload,
 * and wrapped with its source in a ValueIn. It is then handed to a RecordSink by field index. The
 * scalar readers check kind and range and report errors through ValueIn, which adds the parser
 * position when reading text. Objects match fields by key and arrays by position. Afterwards the
 * first required field not seen is reported as missing.
 */
#include "json/record_reader.hpp"

#include <functional>
#include <limits>
#include <vector>

#include "json/describe.hpp"

namespace quorvel::json {

using Kind = Found::Kind;

// With a parser the error carries the text position; values from a parsed tree have none, so the
// bare detail is returned.
Error ValueIn::fail(std::string_view detail) const {
  if (parser) return parser->error_here(detail);
  return err(std::string(detail));
}
Error ValueIn::type_error(std::string_view expected) const {
  return fail(invalid_type(found.describe(), expected));
}
Error ValueIn::value_error(std::string_view expected) const {
  return fail(invalid_value(found.describe(), expected));
}

Status read_text(ValueIn& in, std::string& out) {
  if (in.found.kind != Kind::String) return in.type_error("a string");
  // The text is moved out of in.found, so that ValueIn's string is unspecified after this read.
  out = std::move(in.found.text);
  return {};
}

Status read_optional_text(ValueIn& in, std::optional<std::string>& out) {
  if (in.found.kind == Kind::Null) {
    out.reset();
    return {};
  }
  if (in.found.kind != Kind::String) return in.type_error("a string");
  out = std::move(in.found.text);
  return {};
}

Status read_bool(ValueIn& in, bool& out) {
  if (in.found.kind != Kind::Bool) return in.type_error("a boolean");
  out = in.found.boolean;
  return {};
}

namespace {
// A non-negative integer is always Unsigned after found_of, so the range check is one comparison.
// A Negative value, or one above max such as 300 read as u8, is a value error naming the target
// type. Floats, strings and all other kinds are type errors.
Result<std::uint64_t> unsigned_at_most(ValueIn& in, std::uint64_t max, std::string_view name) {
  switch (in.found.kind) {
    case Kind::Unsigned:
      if (in.found.unsigned_value > max) return in.value_error(name);
      return in.found.unsigned_value;
    case Kind::Negative: return in.value_error(name);
    default: return in.type_error(name);
  }
}
}  // namespace

Status read_u64(ValueIn& in, std::uint64_t& out) {
  auto v = unsigned_at_most(in, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!v) return std::move(v).take_error();
  out = *v;
  return {};
}

Status read_u32(ValueIn& in, std::uint32_t& out) {
  auto v = unsigned_at_most(in, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::move(v).take_error();
  // The cast cannot truncate: the value was checked against u32's maximum above.
  out = static_cast<std::uint32_t>(*v);
  return {};
}

Status read_u8(ValueIn& in, std::uint8_t& out) {
  auto v = unsigned_at_most(in, std::numeric_limits<std::uint8_t>::max(), "u8");
  if (!v) return std::move(v).take_error();
  out = static_cast<std::uint8_t>(*v);
  return {};
}

// Null clears the optional; any other kind goes through the u32 rules and their errors.
Status read_optional_u32(ValueIn& in, std::optional<std::uint32_t>& out) {
  if (in.found.kind == Kind::Null) {
    out.reset();
    return {};
  }
  std::uint32_t v;
  if (auto s = read_u32(in, v); !s) return s;
  out = v;
  return {};
}

Status read_optional_i64(ValueIn& in, std::optional<std::int64_t>& out) {
  switch (in.found.kind) {
    case Kind::Null: out.reset(); return {};
    case Kind::Negative: out = in.found.negative_value; return {};
    // An Unsigned value above INT64_MAX, such as 2^63, is a value error. A Negative value always
    // fits, since found_of builds it only from an int64.
    case Kind::Unsigned:
      if (in.found.unsigned_value >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return in.value_error("i64");
      out = static_cast<std::int64_t>(in.found.unsigned_value);
      return {};
    default: return in.type_error("i64");
  }
}

// Integers widen to double, which rounds above 2^53. Strings, booleans and other kinds are type
// errors.
Status read_f64(ValueIn& in, double& out) {
  switch (in.found.kind) {
    case Kind::Float: out = in.found.float_value; return {};
    case Kind::Unsigned: out = static_cast<double>(in.found.unsigned_value); return {};
    case Kind::Negative: out = static_cast<double>(in.found.negative_value); return {};
    default: return in.type_error("f64");
  }
}

// Merges nlohmann's two integer kinds: a non-negative number_integer becomes Unsigned just like
// number_unsigned, so readers see one kind per sign. Null keeps Found's default kind. Binary and
// discarded values fall through to Map along with objects.
Found found_of(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  Found f;
  switch (value.type()) {
    case T::null: break;
    case T::boolean:
      f.kind = Kind::Bool;
      f.boolean = value.get<bool>();
      break;
    case T::number_unsigned:
      f.kind = Kind::Unsigned;
      f.unsigned_value = value.get<std::uint64_t>();
      break;
    case T::number_integer: {
      auto n = value.get<std::int64_t>();
      if (n >= 0) {
        f.kind = Kind::Unsigned;
        f.unsigned_value = static_cast<std::uint64_t>(n);
      } else {
        f.kind = Kind::Negative;
        f.negative_value = n;
      }
      break;
    }
    case T::number_float:
      f.kind = Kind::Float;
      f.float_value = value.get<double>();
      break;
    case T::string:
      f.kind = Kind::String;
      f.text = value.get<std::string>();
      break;
    case T::array: f.kind = Kind::Sequence; break;
    default: f.kind = Kind::Map; break;
  }
  return f;
}

namespace detail {

namespace {

std::string struct_name(std::string_view name) { return "struct " + std::string(name); }

// Reports only the first missing required field in index order, through make, so text input gets a
// position and tree input does not.
Status required_seen(RecordSink& sink, const std::vector<bool>& seen,
                     const std::function<Error(std::string)>& make) {
  for (std::size_t i = 0; i < sink.size(); ++i)
    if (sink.required(i) && !seen[i]) return make(missing_field(sink.key(i)));
  return {};
}

// Reads one field's value at the parser's position (white space skipped).
Status read_field_text(TextParser& p, RecordSink& sink, std::size_t i) {
  p.skip_ws();
  // Taken after the white space, so the offset given to ValueIn is that of the value's first
  // character.
  const std::size_t start = p.offset();
  auto found = p.read_found();
  if (!found) return std::move(found).take_error();
  ValueIn in(std::move(*found), &p, nullptr, start);
  return sink.read(i, in);
}

// Known keys are read in place through sink.find, and the values of unknown keys are skipped. A
// known key seen twice fails with a duplicate-field error right after the key, before its value is
// read. Example: {"a":1,"a":2} fails at the second "a" when a is a field. An unknown key may
// repeat freely.
Status read_text_object(TextParser& p, RecordSink& sink) {
  p.eat();  // '{'
  std::vector<bool> seen(sink.size(), false);
  p.skip_ws();
  if (p.peek() == '}') {
    p.eat();
  } else {
    for (;;) {
      // peek gives -1 at the end of input. Each EOF check comes before the syntax check beside it,
      // so truncated text gets the EOF message.
      if (p.peek() == -1) return p.peek_error("EOF while parsing an object");
      if (p.peek() != '"') return p.peek_error("key must be a string");
      auto key = p.read_string();
      if (!key) return std::move(key).take_error();
      auto index = sink.find(*key);
      p.skip_ws();
      if (index && seen[*index]) return p.error_here(duplicate_field(*key));
      if (p.peek() == -1) return p.peek_error("EOF while parsing an object");
      if (p.peek() != ':') return p.peek_error("expected `:`");
      p.eat();
      if (index) {
        if (auto s = read_field_text(p, sink, *index); !s) return s;
        seen[*index] = true;
      } else if (auto s = p.skip_value(); !s) {
        return s;
      }
      p.skip_ws();
      if (p.peek() == '}') {
        p.eat();
        break;
      }
      if (p.peek() == -1) return p.peek_error("EOF while parsing an object");
      if (p.peek() != ',') return p.peek_error("expected `,` or `}`");
      p.eat();
      p.skip_ws();
      // A comma followed directly by '}' is rejected as a trailing comma.
      if (p.peek() == '}') return p.peek_error("trailing comma");
    }
  }
  return required_seen(sink, seen, [&](std::string_view m) { return p.error_here(m); });
}

// Fills fields by position, at most sink.size() of them. A shorter array ends early and is an
// error only below min_len. A longer one fails with "trailing characters" at the first extra
// element. Example: with 3 fields and min_len 2, [1,2] passes, [1] gives invalid length 1, and
// [1,2,3,4] fails at the 4.
Status read_text_array(TextParser& p, RecordSink& sink, std::string_view name,
                       std::size_t min_len) {
  p.eat();  // '['
  const std::size_t n = sink.size();
  std::size_t count = 0;
  p.skip_ws();
  for (; count < n; ++count) {
    p.skip_ws();
    // From the second element on, a comma must come first; a ']' here instead ends the list at the
    // check just below.
    if (count > 0) {
      if (p.peek() == ',') {
        p.eat();
        p.skip_ws();
        if (p.peek() == ']') return p.peek_error("trailing comma");
        if (p.peek() == -1) return p.peek_error("EOF while parsing a value");
      } else if (p.peek() != ']') {
        if (p.peek() == -1) return p.peek_error("EOF while parsing a list");
        return p.peek_error("expected `,` or `]`");
      }
    }
    if (p.peek() == ']') break;
    if (p.peek() == -1) return p.peek_error("EOF while parsing a list");
    if (auto s = read_field_text(p, sink, count); !s) return s;
  }
  p.skip_ws();
  if (count < n) {
    // Only the break on ']' reaches here, so the eaten character is that bracket.
    p.eat();  // ']'
    if (count < min_len)
      return p.error_here(
          invalid_length(count, struct_name(name) + " with " + std::to_string(n) + " elements"));
    return {};
  }
  switch (p.peek()) {
    case ']': p.eat(); return {};
    case -1: return p.peek_error("EOF while parsing a list");
    case ',':
      p.eat();
      p.skip_ws();
      if (p.peek() == ']') return p.peek_error("trailing comma");
      return p.peek_error("trailing characters");
    default: return p.peek_error("trailing characters");
  }
}

}  // namespace

// Entry point for raw text: the first character picks object or array reading. Any other value is
// parsed only to describe it in a type error against "struct <name>". After the record only white
// space may remain.
Status read_text_into(std::string_view text, RecordSink& sink, std::string_view name,
                      std::size_t min_array_len) {
  TextParser p(text);
  p.skip_ws();
  Status body;
  switch (p.peek()) {
    case '{': body = read_text_object(p, sink); break;
    case '[': body = read_text_array(p, sink, name, min_array_len); break;
    default: {
      auto found = p.read_found();
      if (!found) return std::move(found).take_error();
      return p.error_here(invalid_type(found->describe(), struct_name(name)));
    }
  }
  if (!body) return body;
  p.skip_ws();
  if (!p.at_end()) return p.peek_error("trailing characters");
  return {};
}

// Unknown keys are ignored. A nlohmann object holds one value per key, so unlike the text path
// there is no duplicate check.
Status read_object_into(const nlohmann::json& object, RecordSink& sink) {
  std::vector<bool> seen(sink.size(), false);
  // nlohmann keeps object members ordered by key bytes (unsigned compare).
  for (const auto& [key, value] : object.items()) {
    auto index = sink.find(key);
    if (!index) continue;
    ValueIn in(found_of(value), nullptr, &value);
    if (auto s = sink.read(*index, in); !s) return s;
    seen[*index] = true;
  }
  return required_seen(sink, seen, [](std::string m) { return err(std::move(m)); });
}

// Unlike the text path, every element up to the field count is read before the length is checked,
// so a bad element is reported before a wrong length. An array that is too long, e.g. 4 elements
// for 3 fields, gives "invalid length 4, expected fewer elements in array".
Status read_array_into(const nlohmann::json& array, RecordSink& sink, std::string_view name,
                       std::size_t min_array_len) {
  const std::size_t n = sink.size();
  const std::size_t len = array.size();
  for (std::size_t i = 0; i < len && i < n; ++i) {
    ValueIn in(found_of(array[i]), nullptr, &array[i]);
    if (auto s = sink.read(i, in); !s) return s;
  }
  if (len < min_array_len)
    return err(invalid_length(len, struct_name(name) + " with " + std::to_string(n) + " elements"));
  if (len > n) return err(invalid_length(len, "fewer elements in array"));
  return {};
}

// Objects and arrays go to their readers; any other value is a type error against "struct <name>",
// with no position.
Status read_value_into(const nlohmann::json& value, RecordSink& sink, std::string_view name,
                       std::size_t min_array_len) {
  if (value.is_object()) return read_object_into(value, sink);
  if (value.is_array()) return read_array_into(value, sink, name, min_array_len);
  return err(invalid_type(describe_value(value), struct_name(name)));
}

}  // namespace detail
}  // namespace quorvel::json
