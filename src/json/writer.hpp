// Writes records as JSON objects with their members in declared order: every
// key present, an absent optional value as null. Compact: no white space at
// all. Indented (settings and job files): one member per line, two blanks,
// ": " after the key, line feeds only, no line feed after the closing brace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::json {

enum class Layout { Compact, Indented };

class ObjectWriter {
 public:
  explicit ObjectWriter(Layout layout = Layout::Compact) : layout_(layout) { out_.push_back('{'); }

  ObjectWriter& text(std::string_view key, std::string_view value);
  ObjectWriter& optional_text(std::string_view key, const std::optional<std::string>& value);
  ObjectWriter& unsigned_number(std::string_view key, std::uint64_t value);
  ObjectWriter& optional_unsigned(std::string_view key, const std::optional<std::uint64_t>& value);
  ObjectWriter& integer(std::string_view key, std::int64_t value);
  ObjectWriter& optional_integer(std::string_view key, const std::optional<std::int64_t>& value);
  ObjectWriter& boolean(std::string_view key, bool value);
  ObjectWriter& null(std::string_view key);
  // A value already written as JSON text.
  ObjectWriter& raw(std::string_view key, std::string_view json_text);

  // The finished text; the writer is spent afterwards.
  std::string finish();

 private:
  void key(std::string_view k);

  Layout layout_;
  std::string out_;
  bool empty_ = true;
};

// "[" + the values joined by "," + "]"; "[]" for none.
std::string json_array(const std::vector<std::string>& json_values);

}  // namespace quorvel::json
