// Table-driven strict readers of records with declared field order.
//
// A record type R describes its fields once:
//
//   constexpr json::Field<Preset> kPresetFields[] = {
//       {"width", true, +[](Preset& p, json::ValueIn& v) { return json::read_u32(v, p.width); }},
//       {"fps", true, +[](Preset& p, json::ValueIn& v) { return json::read_f64(v, p.fps); }},
//   };
//   constexpr json::RecordSpec<Preset> kPreset{"RecordingPresetInput", kPresetFields, 2};
//
// and then reads it from JSON text (a file) or from an already parsed value
// (a command argument):
//
//   json::read_record_text(text, kPreset)    object or array form, positions
//   json::read_record_value(value, kPreset)  object or array form of a parsed value
//   json::read_record_object / read_record_array  one form of a parsed value
//
// Rules shared by all of them: keys match exactly; keys that name no field
// are skipped whatever their value; the first error ends the reading; at the
// end of an object the first required field (declared order) not seen gives
// "missing field `k`"; the array form holds the values by position and may
// stop after `min_array_len` values (the rest keep R's defaults); other JSON
// types give "invalid type: X, expected struct <name>".
//
// Text form: members are taken in text order, a repeated key gives
// "duplicate field `k`", an array with more than all fields gives "trailing
// characters", only white space may follow the value, and every error ends
// with " at line {} column {}".
//
// Parsed form: members are visited in ascending byte order of their keys
// (duplicates cannot occur), an array shorter than `min_array_len` gives
// "invalid length n, expected struct <name> with N elements" and a longer
// one "invalid length n, expected fewer elements in array".
//
// Optional fields are initialised by R's default constructor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/text_parser.hpp"

namespace quorvel::json {

// The value of one member or element, handed to a field rule.
class ValueIn {
 public:
  ValueIn(Found found, TextParser* parser, const nlohmann::json* tree, std::size_t start = 0)
      : found(std::move(found)), parser(parser), tree(tree), start(start) {}

  Found found;                 // rules may move `found.text` out
  TextParser* parser;          // text form: positioned at an unread array/object
  const nlohmann::json* tree;  // parsed form: the value itself
  std::size_t start;           // text form: offset of the value's first byte

  // `detail`, positioned where the text reader stopped (text form only).
  Error fail(std::string_view detail) const;
  Error type_error(std::string_view expected) const;   // "invalid type: X, expected E"
  Error value_error(std::string_view expected) const;  // "invalid value: X, expected E"
};

// Field rules. Null reads as none for the optional ones; integers beyond the
// unsigned 64-bit range arrive as floats, as in every JSON reader.
Status read_text(ValueIn& in, std::string& out);
Status read_optional_text(ValueIn& in, std::optional<std::string>& out);
Status read_bool(ValueIn& in, bool& out);
Status read_u64(ValueIn& in, std::uint64_t& out);
Status read_u32(ValueIn& in, std::uint32_t& out);
Status read_u8(ValueIn& in, std::uint8_t& out);
Status read_optional_u32(ValueIn& in, std::optional<std::uint32_t>& out);
Status read_optional_i64(ValueIn& in, std::optional<std::int64_t>& out);
Status read_f64(ValueIn& in, double& out);

template <class R>
struct Field {
  std::string_view key;
  bool required;
  Status (*read)(R&, ValueIn&);
};

template <class R>
struct RecordSpec {
  std::string_view name;  // "UploadJob" -> "struct UploadJob"
  std::span<const Field<R>> fields;
  std::size_t min_array_len;
};

// The reader's view of one record being filled; implemented below for R.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  virtual std::size_t size() const = 0;
  virtual std::string_view key(std::size_t i) const = 0;
  virtual bool required(std::size_t i) const = 0;
  virtual Status read(std::size_t i, ValueIn& in) = 0;
  // The field `key` names, or none (exact bytes, so letter case matters).
  std::optional<std::size_t> find(std::string_view k) const {
    for (std::size_t i = 0; i < size(); ++i)
      if (key(i) == k) return i;
    return std::nullopt;
  }
};

namespace detail {
Status read_text_into(std::string_view text, RecordSink& sink, std::string_view name,
                      std::size_t min_array_len);
Status read_object_into(const nlohmann::json& object, RecordSink& sink);
Status read_array_into(const nlohmann::json& array, RecordSink& sink, std::string_view name,
                       std::size_t min_array_len);
Status read_value_into(const nlohmann::json& value, RecordSink& sink, std::string_view name,
                       std::size_t min_array_len);

template <class R>
class Sink final : public RecordSink {
 public:
  Sink(const RecordSpec<R>& spec, R& record) : spec_(spec), record_(record) {}
  std::size_t size() const override { return spec_.fields.size(); }
  std::string_view key(std::size_t i) const override { return spec_.fields[i].key; }
  bool required(std::size_t i) const override { return spec_.fields[i].required; }
  Status read(std::size_t i, ValueIn& in) override { return spec_.fields[i].read(record_, in); }

 private:
  const RecordSpec<R>& spec_;
  R& record_;
};
}  // namespace detail

// The 1-based number of the field `key` names, or none.
template <class R>
std::optional<std::size_t> field_number(const RecordSpec<R>& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].key == key) return i + 1;
  return std::nullopt;
}

template <class R>
Result<R> read_record_text(std::string_view text, const RecordSpec<R>& spec) {
  R record{};
  detail::Sink<R> sink(spec, record);
  if (auto s = detail::read_text_into(text, sink, spec.name, spec.min_array_len); !s)
    return std::move(s).take_error();
  return record;
}

template <class R>
Result<R> read_record_value(const nlohmann::json& value, const RecordSpec<R>& spec) {
  R record{};
  detail::Sink<R> sink(spec, record);
  if (auto s = detail::read_value_into(value, sink, spec.name, spec.min_array_len); !s)
    return std::move(s).take_error();
  return record;
}

template <class R>
Result<R> read_record_object(const nlohmann::json& object, const RecordSpec<R>& spec) {
  R record{};
  detail::Sink<R> sink(spec, record);
  if (auto s = detail::read_object_into(object, sink); !s) return std::move(s).take_error();
  return record;
}

template <class R>
Result<R> read_record_array(const nlohmann::json& array, const RecordSpec<R>& spec) {
  R record{};
  detail::Sink<R> sink(spec, record);
  if (auto s = detail::read_array_into(array, sink, spec.name, spec.min_array_len); !s)
    return std::move(s).take_error();
  return record;
}

// A parsed value as a field rule sees it (strings are copied).
Found found_of(const nlohmann::json& value);

}  // namespace quorvel::json
