/*
 * Builds one JSON object as text in out_. The constructor writes the opening brace, each typed
 * setter calls key() for the separator and quoted name, appends its value and returns the writer
 * for chaining, and finish() closes the brace and hands over the string. empty_ is the only state
 * the calls share.
 */
#include "json/writer.hpp"

#include "json/escape.hpp"

namespace quorvel::json {

void ObjectWriter::key(std::string_view k) {
  // empty_ puts a comma before every member but the first, and in Indented layout the comma comes
  // ahead of the line break: text("a","x") then boolean("b",true) gives {\n  "a": "x",\n  "b":
  // true\n}.
  if (!empty_) out_.push_back(',');
  empty_ = false;
  if (layout_ == Layout::Indented) out_.append("\n  ");
  append_json_string(out_, k);
  out_.append(layout_ == Layout::Indented ? ": " : ":");
}

ObjectWriter& ObjectWriter::text(std::string_view k, std::string_view value) {
  key(k);
  append_json_string(out_, value);
  return *this;
}

ObjectWriter& ObjectWriter::optional_text(std::string_view k,
                                          const std::optional<std::string>& value) {
  return value ? text(k, *value) : null(k);
}

ObjectWriter& ObjectWriter::unsigned_number(std::string_view k, std::uint64_t value) {
  key(k);
  out_.append(std::to_string(value));
  return *this;
}

ObjectWriter& ObjectWriter::optional_unsigned(std::string_view k,
                                              const std::optional<std::uint64_t>& value) {
  return value ? unsigned_number(k, *value) : null(k);
}

ObjectWriter& ObjectWriter::integer(std::string_view k, std::int64_t value) {
  key(k);
  out_.append(std::to_string(value));
  return *this;
}

ObjectWriter& ObjectWriter::optional_integer(std::string_view k,
                                             const std::optional<std::int64_t>& value) {
  return value ? integer(k, *value) : null(k);
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
  key(k);
  out_.append(value ? "true" : "false");
  return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view k) {
  key(k);
  out_.append("null");
  return *this;
}

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json_text) {
  key(k);
  out_.append(json_text);
  return *this;
}

std::string ObjectWriter::finish() {
  // Only an Indented object with members gets the closing line break, so an object with no members
  // is {} in both layouts.
  if (layout_ == Layout::Indented && !empty_) out_.push_back('\n');
  out_.push_back('}');
  return std::move(out_);
}

std::string json_array(const std::vector<std::string>& json_values) {
  // Two bytes for the brackets and one per value for a comma: values "1" and "22" give 2+2+3 = 7,
  // enough for the 6 bytes of [1,22].
  std::size_t size = 2;
  for (const auto& v : json_values) size += v.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < json_values.size(); ++i) {
    if (i) out.push_back(',');
    out.append(json_values[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace quorvel::json
