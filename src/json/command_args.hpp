// Reads a command's page arguments with the exact rejection texts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quorvel::json {

class ArgReader {
 public:
  // `payload` nullopt: the call carried a raw byte body. A payload that is
  // not an object counts as an object without keys.
  ArgReader(std::string command, std::optional<nlohmann::json> payload);

  // Every failure is the whole rejection text:
  // "invalid args `<key>` for command `<command>`: <detail>".
  Result<std::string> required_string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::uint64_t> required_u64(std::string_view key) const;
  // An argument the page declares as u128 (its rejections say so); like every
  // integer argument it holds at most u64::MAX.
  Result<std::optional<std::uint64_t>> optional_u128(std::string_view key) const;
  Result<bool> required_bool(std::string_view key) const;
  Result<std::optional<bool>> optional_bool(std::string_view key) const;

  // A record argument; `reader` gives the value or its detail text.
  template <class T>
  Result<T> required_record(std::string_view key,
                            const std::function<Result<T>(const nlohmann::json&)>& reader) const {
    auto found = lookup(key, /*required=*/true);
    if (!found) return std::move(found).take_error();
    auto value = reader(**found);
    if (!value) return err(wrap(key, value.error()));
    return std::move(value).value();
  }
  // Absent or null gives nullopt.
  template <class T>
  Result<std::optional<T>> optional_record(
      std::string_view key, const std::function<Result<T>(const nlohmann::json&)>& reader) const {
    auto found = lookup(key, /*required=*/false);
    if (!found) return std::move(found).take_error();
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    auto value = reader(**found);
    if (!value) return err(wrap(key, value.error()));
    return std::optional<T>(std::move(value).value());
  }

  std::string wrap(std::string_view key, std::string_view detail) const;
  const std::string& command() const { return command_; }

 private:
  // The value under `key`; nullptr when absent and not required.
  Result<const nlohmann::json*> lookup(std::string_view key, bool required) const;

  std::string command_;
  std::optional<nlohmann::json> payload_;
};

}  // namespace quorvel::json
