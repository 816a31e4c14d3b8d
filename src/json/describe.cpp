/*
 * Builds the fixed texts that describe a value found where another was expected, and the argument
 * and record error details built from them. describe_value picks the describer for the value's
 * nlohmann type. The invalid_* and field helpers wrap such descriptions into details like "invalid
 * type: string \"x\", expected a boolean".
 */
#include "json/describe.hpp"

#include <charconv>
#include <cmath>

#include "json/escape.hpp"

namespace quorvel::json {

std::string describe_null() { return "null"; }
std::string describe_bool(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
// Signed and unsigned integers print the same way, so 5 reads "integer `5`" whichever kind holds
// it.
std::string describe_integer(std::int64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string describe_unsigned(std::uint64_t value) {
  return "integer `" + std::to_string(value) + "`";
}
std::string describe_float(double value) {
  return "floating point `" + shortest_float_text(value) + "`";
}
// The string is quoted and escaped by the shared JSON writer, so control characters appear as
// escapes.
std::string describe_string(std::string_view text) { return "string " + json_string(text); }
std::string describe_sequence() { return "sequence"; }
std::string describe_map() { return "map"; }

// std::to_chars without a format gives the shortest text that reads back as the same double. For
// integral values that text has no '.' or 'e', so ".0" is added: 1000 becomes "1000.0", while
// 1e300 prints "1e+300" and is left alone. NaN and the infinities are spelled out before to_chars
// is called.
std::string shortest_float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string describe_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null: return describe_null();
    case T::boolean: return describe_bool(value.get<bool>());
    case T::number_integer: return describe_integer(value.get<std::int64_t>());
    case T::number_unsigned: return describe_unsigned(value.get<std::uint64_t>());
    case T::number_float: return describe_float(value.get<double>());
    case T::string: return describe_string(value.get_ref<const std::string&>());
    case T::array: return describe_sequence();
    case T::object: return describe_map();
    // binary and discarded values get fixed words here, with no per-kind describer.
    case T::binary: return "byte array";
    case T::discarded: return "discarded";
  }
  // Reached only for a type value outside the listed cases.
  return "unknown";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string duplicate_field(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}
std::string unknown_variant(std::string_view text, std::string_view expected) {
  return "unknown variant `" + std::string(text) + "`, expected " + std::string(expected);
}

// Example: command "greet" and key "name" give "command greet missing required key name".
std::string missing_required_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}
std::string bytes_payload(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

}  // namespace quorvel::json
