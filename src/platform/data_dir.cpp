/*
 * absolute_env gates both lookups. A variable that is unset, empty or not starting with '/' yields
 * nothing, so user_data_dir falls through to the next source and finally to the error.
 */
#include "platform/data_dir.hpp"

#include <cstdlib>
#include <optional>

namespace quorvel::platform {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

Result<std::filesystem::path> user_data_dir() {
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return *data_home;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share";
  return err("unknown path");
}

}  // namespace quorvel::platform
