/*
 * Each ArgReader getter finds its key through lookup, checks the JSON type, and on failure wraps a
 * detail text from the describe helpers into the whole per-key rejection. Required getters fail on
 * a missing key. Optional getters treat an absent key and a JSON null alike as nullopt. Every
 * getter fails when the call carried a byte body instead of JSON.
 */
#include "json/command_args.hpp"

#include "json/describe.hpp"

namespace quorvel::json {

namespace {

using T = nlohmann::json::value_t;

// An unsigned integer argument: accepts 0..u64::MAX; larger integers reach
// us as floats, like every number with a fraction or exponent.
Result<std::uint64_t> read_unsigned(const nlohmann::json& v, std::string_view expected) {
  // Both nlohmann integer kinds are accepted, since a non-negative value may be stored as either.
  // A negative integer is a value error, e.g. -1 gives "invalid value: integer `-1`, expected
  // u64". Any other type is a type error.
  switch (v.type()) {
    case T::number_unsigned: return v.get<std::uint64_t>();
    case T::number_integer: {
      auto n = v.get<std::int64_t>();
      if (n < 0) return err(invalid_value(describe_integer(n), expected));
      return static_cast<std::uint64_t>(n);
    }
    default: return err(invalid_type(describe_value(v), expected));
  }
}

}  // namespace

ArgReader::ArgReader(std::string command, std::optional<nlohmann::json> payload)
    : command_(std::move(command)), payload_(std::move(payload)) {}

std::string ArgReader::wrap(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(detail);
}

Result<const nlohmann::json*> ArgReader::lookup(std::string_view key, bool required) const {
  // A byte body has no keys at all, so even an optional key fails here instead of reading as
  // absent.
  if (!payload_) return err(wrap(key, bytes_payload(command_, key)));
  if (payload_->is_object()) {
    auto it = payload_->find(key);
    // A payload that is not an object falls through to the missing-key handling below.
    if (it != payload_->end()) return &*it;
  }
  if (required) return err(wrap(key, missing_required_key(command_, key)));
  // Absent and optional: a null pointer, which each optional caller tests before dereferencing.
  return static_cast<const nlohmann::json*>(nullptr);
}

Result<std::string> ArgReader::required_string(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::move(found).take_error();
  const auto& v = **found;
  if (!v.is_string()) return err(wrap(key, invalid_type(describe_value(v), "a string")));
  return v.get<std::string>();
}

Result<std::optional<std::string>> ArgReader::optional_string(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return std::move(found).take_error();
  // Both the null pointer from lookup and a JSON null give an empty optional.
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::string>{};
  const auto& v = **found;
  if (!v.is_string()) return err(wrap(key, invalid_type(describe_value(v), "a string")));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::uint64_t> ArgReader::required_u64(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::move(found).take_error();
  auto n = read_unsigned(**found, "u64");
  if (!n) return err(wrap(key, n.error()));
  return *n;
}

Result<std::optional<std::uint64_t>> ArgReader::optional_u128(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return std::move(found).take_error();
  if (*found == nullptr || (*found)->is_null()) return std::optional<std::uint64_t>{};
  // Same range as u64; only the type name in the rejection text differs.
  auto n = read_unsigned(**found, "u128");
  if (!n) return err(wrap(key, n.error()));
  return std::optional<std::uint64_t>(*n);
}

Result<bool> ArgReader::required_bool(std::string_view key) const {
  auto found = lookup(key, true);
  if (!found) return std::move(found).take_error();
  const auto& v = **found;
  if (!v.is_boolean()) return err(wrap(key, invalid_type(describe_value(v), "a boolean")));
  return v.get<bool>();
}

Result<std::optional<bool>> ArgReader::optional_bool(std::string_view key) const {
  auto found = lookup(key, false);
  if (!found) return std::move(found).take_error();
  if (*found == nullptr || (*found)->is_null()) return std::optional<bool>{};
  const auto& v = **found;
  if (!v.is_boolean()) return err(wrap(key, invalid_type(describe_value(v), "a boolean")));
  return std::optional<bool>(v.get<bool>());
}

}  // namespace quorvel::json
