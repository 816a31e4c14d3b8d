// Descriptions of a JSON value found where another was expected, and the
// detail texts built from them. These texts are what the page and the job
// files' readers report, so they are fixed character for character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::json {

// "null", "boolean `true`", "integer `5`", "floating point `12.5`",
// "string \"...\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);
std::string describe_null();
std::string describe_bool(bool value);
std::string describe_integer(std::int64_t value);
std::string describe_unsigned(std::uint64_t value);
std::string describe_float(double value);
std::string describe_string(std::string_view text);
std::string describe_sequence();
std::string describe_map();

// Shortest text that reads back as the same double, always with a
// fractional part or an exponent: 12.5, 1000.0, -0.0, 1e+300.
std::string shortest_float_text(double value);

// Record-reading detail texts.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`"
std::string unknown_variant(std::string_view text, std::string_view expected);

// Command-argument detail texts.
std::string missing_required_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);

}  // namespace quorvel::json
