// The content security policy of the program's pages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::config {

// Where the back end lives.
inline constexpr std::string_view kProductSiteHost = "quorvel.com";

const std::string& content_security_policy();

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<CspDirective> parse_policy(std::string_view policy);
std::string write_policy(const std::vector<CspDirective>& directives);

}  // namespace quorvel::config
