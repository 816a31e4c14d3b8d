// The content security policy of the program's pages.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::config {

// Where the back end lives.
inline constexpr std::string_view kProductSiteHost = "quorvel.com";

// The development back end's loopback port, fixed at build time
// (QUORVEL_DEV_BACKEND_PORT); the page names the same one.
int dev_backend_port();

// The policy of this build's pages: content_security_policy_for(dev_backend_port()).
const std::string& content_security_policy();
std::string content_security_policy_for(int dev_backend_port);

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<CspDirective> parse_policy(std::string_view policy);
std::string write_policy(const std::vector<CspDirective>& directives);

}  // namespace quorvel::config
