// Names of the shell's built-in operations: "shell:<family>|<operation>".
#pragma once

#include <optional>
#include <string_view>

namespace quorvel::shell {

inline constexpr std::string_view kServicePrefix = "shell:";

struct ServiceName {
  std::string_view family;
  std::string_view operation;
};

// nullopt: not in the service form, so one of the program's own commands.
inline std::optional<ServiceName> parse_service_name(std::string_view name) {
  if (name.substr(0, kServicePrefix.size()) != kServicePrefix) return std::nullopt;
  auto rest = name.substr(kServicePrefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) return std::nullopt;
  return ServiceName{rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace quorvel::shell
